// voxmake: turns an audio file into a voice file for voxbeep.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "converter.h"
#include "encoder.h"
#include "player_timing.h"
#include "sample_routines.h"
#include "voice_layout.h"

namespace {

const char Usage[] =
    "usage: voxmake [options] IN OUT\n"
    "Turns any audio file that libsndfile reads (WAV, FLAC, Ogg, AIFF, ...) into a voice file for voxbeep.\n"
    "  -r, --rate N      samples per second in the voice file (default 8000, the calibrated playback rate)\n"
    "  -k, --keep-level  keep the recording's level (default: the loudest sample at full scale)\n"
    "  -d, --dither      add TPDF dither before rounding to 8 bits\n"
    "      --raw         write the raw form: no block list, blocks of 65000 samples\n"
    "  -p, --player CPU[:BITS]\n"
    "                    round each sample to the value whose real level is nearest when voxbeep plays it on\n"
    "                    the simulated PC model CPU (8088, 286, ...) at BITS steps a sample (default: the count\n"
    "                    its calibration finds); without -r the file then takes that playback rate\n"
    "  -O, --optimise CPU[:BITS]\n"
    "                    choose the bytes whose sound, as voxbeep plays them on that model at that count\n"
    "                    (default: the calibration's), is closest to the recording over the speaker's band;\n"
    "                    without BITS also tuned for the counts 2 either side, which the calibration\n"
    "                    may find instead on the machine that plays the file\n"
    "  -h, --help        show this text\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "voxmake: %s\n", message.c_str());
    return 1;
}

// A percentage on the terminal for inputs that take a while to read.
class Progress {
public:
    explicit Progress(const char* doing = "reading")
        : shown_(isatty(STDERR_FILENO) == 1), doing_(doing), start_(std::chrono::steady_clock::now()) {}
    void update(double share) {
        if (!shown_) return;
        int percent = int(share * 100);
        if (percent == lastPercent_) return;
        if (std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(500)) return;
        lastPercent_ = percent;
        std::fprintf(stderr, "\rvoxmake: %s %3d%%", doing_, percent);
        std::fflush(stderr);
        written_ = true;
    }
    ~Progress() {
        if (written_) std::fprintf(stderr, "\r%*s\r", 24, "");
    }

private:
    bool shown_, written_ = false;
    const char* doing_;
    int lastPercent_ = -1;
    std::chrono::steady_clock::time_point start_;
};

// --optimise CPU[:BITS]: the encoder for that model and count. 0, or the exit status.
int prepareOptimiser(const std::string& argument, vox::PreparedEncoder* encoder, vox::PlayerWaveforms* target) {
    const size_t colon = argument.find(':');
    const std::string cpu = argument.substr(0, colon);
    unsigned long bits = 0;
    if (colon != std::string::npos) {
        const char* text = argument.c_str() + colon + 1;
        char* end = nullptr;
        bits = std::strtoul(text, &end, 10);
        if (end == text || *end != '\0') {
            std::fprintf(stderr, "voxmake: the bits in --optimise CPU:BITS must be a number, not '%s'\n", text);
            return 2;
        }
        if (bits < 1 || bits > MaxBitsPerSample)
            return fail("voxbeep cannot build routines of " + std::string(text) + " bits (1 to " +
                        std::to_string(MaxBitsPerSample) + " fit)");
    }
    std::string error;
    if (!vox::prepareEncoderFor(cpu, unsigned(bits), encoder, target, &error)) return fail(error);
    return 0;
}

// The optimiser's bytes, block by block (`blocks` empty: the raw form's 65000s).
std::vector<uint8_t> optimiseBlocks(const std::vector<float>& samples, const std::vector<uint32_t>& blocks,
                                    const vox::PreparedEncoder& encoder, uint64_t* clipped) {
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size());
    *clipped = 0;
    for (float x : samples) *clipped += std::fabs(x) > 1.0f;
    Progress progress("encoding");
    for (size_t start = 0, index = 0; start < samples.size() && (blocks.empty() || index < blocks.size()); ++index) {
        size_t size = std::min<size_t>(blocks.empty() ? vox::MaxBlockBytes : blocks[index], samples.size() - start);
        std::vector<uint8_t> block = vox::encodeBlock(samples.data() + start, size, encoder, [&](double share) {
            progress.update((double(start) + share * double(size)) / double(samples.size()));
        });
        bytes.insert(bytes.end(), block.begin(), block.end());
        start += size;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned rate = vox::NominalRate;
    bool keepLevel = false, dither = false, raw = false, rateGiven = false;
    std::string player, optimise;
    const option options[] = {{"rate", required_argument, nullptr, 'r'}, {"keep-level", no_argument, nullptr, 'k'},
                              {"dither", no_argument, nullptr, 'd'},     {"raw", no_argument, nullptr, 'R'},
                              {"player", required_argument, nullptr, 'p'}, {"help", no_argument, nullptr, 'h'},
                              {"optimise", required_argument, nullptr, 'O'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:kdp:O:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'r': {
            char* end = nullptr;
            unsigned long value = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || value < 100 || value > 192000) {
                std::fprintf(stderr, "voxmake: the rate must be a whole number of samples per second from 100 to "
                                     "192000, not '%s'\n", optarg);
                return 2;
            }
            rate = unsigned(value);
            rateGiven = true;
            break;
        }
        case 'k': keepLevel = true; break;
        case 'd': dither = true; break;
        case 'R': raw = true; break;
        case 'p': player = optarg; break;
        case 'O': optimise = optarg; break;
        case 'h': std::fputs(Usage, stdout); return 0;
        default: std::fputs(Usage, stderr); return 2;
        }
    }
    if (argc - optind != 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (!optimise.empty() && (!player.empty() || dither)) {
        std::fputs("voxmake: --optimise chooses every byte itself: not with --player or --dither\n", stderr);
        return 2;
    }
    const std::string input = argv[optind], output = argv[optind + 1];

    std::string error;
    vox::PlayerLevels levels;
    if (!player.empty()) {
        std::string cpu = player.substr(0, player.find(':'));
        unsigned long bits = 0;
        if (player.find(':') != std::string::npos) {
            const char* text = player.c_str() + player.find(':') + 1;
            char* end = nullptr;
            bits = std::strtoul(text, &end, 10);
            if (end == text || *end != '\0' || bits < 1 || bits > MaxBitsPerSample) {
                std::fprintf(stderr, "voxmake: the bits in --player CPU:BITS must be 1 to %u, not '%s'\n",
                             unsigned(MaxBitsPerSample), text);
                return 2;
            }
        }
        if (!vox::measurePlayerLevels(cpu, unsigned(bits), &levels, &error)) return fail(error);
        if (!rateGiven && (levels.samplesPerSecond < 100 || levels.samplesPerSecond > 192000))
            return fail("voxbeep plays " + std::to_string(std::lround(levels.samplesPerSecond)) +
                        " samples/s on the " + cpu + " at " + std::to_string(levels.bits) + " bits: give the rate with -r");
        if (!rateGiven) rate = unsigned(std::lround(levels.samplesPerSecond));
    }
    vox::PreparedEncoder encoder;
    vox::PlayerWaveforms target;
    if (!optimise.empty()) {
        int status = prepareOptimiser(optimise, &encoder, &target);
        if (status != 0) return status;
        if (!rateGiven) rate = unsigned(std::lround(target.samplesPerSecond));
    }

    std::vector<float> samples;
    {
        Progress progress;
        if (!vox::loadMono(input, rate, &samples, &error, [&](double share) { progress.update(share); }))
            return fail(error);
    }
    if (!keepLevel) vox::normalisePeak(&samples);
    std::vector<uint32_t> blocks;
    if (!raw && !vox::planBlocks(samples, rate, &blocks, &error)) return fail(error);
    uint64_t clipped = 0;
    std::vector<uint8_t> bytes;
    if (!optimise.empty()) {
        bytes = optimiseBlocks(samples, raw ? std::vector<uint32_t>() : blocks, encoder, &clipped);
    } else {
        bytes = player.empty() ? vox::quantise(samples, dither, &clipped)
                               : vox::quantiseToLevels(samples, levels.levelOf, dither, &clipped);
    }
    if (clipped > 0)
        std::fprintf(stderr, "voxmake: warning: %llu samples beyond full scale were clipped\n",
                     (unsigned long long)clipped);
    std::vector<uint8_t> file = raw ? vox::encodeRawFile(bytes) : vox::encodeListFile(bytes, blocks);
    if (!vox::writeFileWhole(output, file, &error)) return fail(error);
    std::string form = raw ? "raw form" : "LIST form, " + std::to_string(blocks.size()) +
                                              (blocks.size() == 1 ? " block" : " blocks");
    if (!optimise.empty())
        form += ", optimised for voxbeep at " + std::to_string(target.bits) + " bits on the " + target.cpu + " (" +
                std::to_string(std::lround(target.samplesPerSecond)) + " samples/s)";
    if (!player.empty())
        form += ", for voxbeep at " + std::to_string(levels.bits) + " bits on the " + player.substr(0, player.find(':')) +
                " (" + std::to_string(std::lround(levels.samplesPerSecond)) + " samples/s)";
    std::printf("%s: %zu samples, %.2f s at %u samples/s, %s\n", output.c_str(), bytes.size(),
                double(bytes.size()) / rate, rate, form.c_str());
    return 0;
}
