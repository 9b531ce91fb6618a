// voxmake: turns an audio file into a voice file for voxbeep.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "converter.h"
#include "encoder.h"
#include "integrating_encoder.h"
#include "host_process.h"
#include "ordered_work.h"
#include "player_timing.h"
#include "replacing_file.h"
#include "run_files.h"
#include "signal_cleanup.h"
#include "voice_format.h"
#include "voice_layout.h"

namespace {
// -O plays the file on the simulated PC: at 590 steps voxbeep's 256
// routines no longer fit its 640 KiB beside the program and its buffer, on
// every model (it runs out of memory at value 254).
const unsigned long MaxOptimisedBits = 589;
}  // namespace

namespace {

const char Usage[] =
    "usage: voxmake [options] IN OUT\n"
    "Turns any audio file that libsndfile reads (WAV, FLAC, Ogg, MP3, AIFF, ...) into a voice file for voxbeep.\n"
    "IN or OUT '-' is standard input or output. Without -P or -p the bytes are chosen for voxbeep on its\n"
    "default machine, the simulated IBM PC's 8088 at the count its calibration finds (as -O 8088 does).\n"
    "  -r, --rate N      samples per second in the voice file (default: the rate the machine plays at;\n"
    "                    with -P, 8000, the rate voxbeep's calibration aims at)\n"
    "  -k, --keep-level  keep the recording's level (default: the loudest sample at full scale)\n"
    "  -P, --plain       round each sample to the nearest of 256 even levels, for no machine in particular\n"
    "  -d, --dither      add TPDF dither before rounding to 8 bits (with -P or -p)\n"
    "      --raw         write the raw form: no block list, blocks of 65000 samples\n"
    "  -p, --player CPU[:BITS]\n"
    "                    round each sample to the value whose real level is nearest when voxbeep plays it on\n"
    "                    the simulated PC model CPU (8088, 286, ...) at BITS steps a sample (default: the count\n"
    "                    its calibration finds); without -r the file then takes that playback rate\n"
    "  -O, --optimise CPU[:BITS]\n"
    "                    choose the bytes whose sound, as voxbeep plays them on that model at that count\n"
    "                    (default: the calibration's), is closest to the recording over the speaker's band;\n"
    "                    without BITS also tuned for the counts 1 and 2 either side, which the calibration\n"
    "                    may find instead on the machine that plays the file; on a dosbox or staging model\n"
    "                    without BITS, the count its files play best at (71 at 3000; at 6000, 66 for dosbox,\n"
    "                    127 for staging), to give voxbeep\n"
    "  -j, --threads N   encode on N threads, 1 to 256 (default: one for each processor voxmake may run on);\n"
    "                    the file is the same whatever N\n"
    "  -h, --help        show this text\n"
    "      --version     show the version\n";

// A bad command line: one line and where to learn more, status 2.
int usageError(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "voxmake: %s\n", message.c_str());
    std::fputs("Try 'voxmake --help' for more information.\n", stderr);
    return 2;
}

// Whether a progress line (without its line end) is on the terminal now,
// for the signal handler.
volatile std::sig_atomic_t progressLineOpen = 0;

void endProgressLineOnSignal() {
    if (!progressLineOpen) return;
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

// A percentage on the terminal for inputs that take a while to convert.
struct ProgressLine {
    bool shown = isatty(STDERR_FILENO) == 1;
    bool open = false;
    int lastPercent = -1;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
} progressLine;

void showProgress(const char* step, double share) {
    if (!progressLine.shown) return;
    int percent = int(share * 100);
    if (percent == progressLine.lastPercent) return;
    if (std::chrono::steady_clock::now() - progressLine.start < std::chrono::milliseconds(500)) return;
    progressLine.lastPercent = percent;
    // Open before it shows: a signal in between ends the line all the same.
    progressLine.open = true;
    progressLineOpen = 1;
    std::fprintf(stderr, "\rvoxmake: %s %3d%%", step, percent);
    std::fflush(stderr);
}

void clearProgress() {
    if (!progressLine.open) return;
    std::fprintf(stderr, "\r%*s\r", 22, "");
    std::fflush(stderr);
    progressLine.open = false;
    progressLine.lastPercent = -1;
    progressLineOpen = 0;
}

int fail(const std::string& message) {
    clearProgress();
    std::fprintf(stderr, "voxmake: %s\n", message.c_str());
    return 1;
}

// --help or --version shown: -1 to end with 0, or 1 when the text could
// not be written, said.
int shownOnStandardOutput() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return -1;
    std::fprintf(stderr, "voxmake: cannot write to standard output: %s\n", std::strerror(errno));
    return 1;
}

// An option's CPU[:BITS].
struct ModelAndCount {
    std::string cpu;
    bool counted = false;   // a colon and BITS follow
    std::string bitsText;   // BITS as given
    bool number = false;    // BITS is a whole decimal number
    unsigned long bits = 0;
};

ModelAndCount splitModelAndCount(const std::string& argument) {
    ModelAndCount result;
    const size_t colon = argument.find(':');
    result.cpu = argument.substr(0, colon);
    if (colon == std::string::npos) return result;
    result.counted = true;
    result.bitsText = argument.substr(colon + 1);
    char* end = nullptr;
    result.bits = std::strtoul(result.bitsText.c_str(), &end, 10);
    result.number = end != result.bitsText.c_str() && *end == '\0';
    return result;
}

// How the samples become bytes.
enum class Mode {
    Plain,        // -P, or -d alone: 256 even levels
    Levels,       // -p: each sample the value whose level voxbeep plays nearest to it
    Optimised,    // -O, and without any of these: the search over the player's waveforms
    Integrating,  // -p or -O on a model whose speaker integrates (DOSBox): the integrating encoder
};

struct Conversion {
    unsigned rate = vox::NominalRate;
    bool keepLevel = false, dither = false, raw = false;
    Mode mode = Mode::Optimised;
    std::string cpu;             // the model of -p or -O CPU[:BITS]
    unsigned bits = 0;           // its BITS, 0 where not given
    vox::PlayerLevels levels;    // Levels: the levels voxbeep really plays
    vox::PreparedEncoder encoder;  // Optimised: the search over the player's waveforms
    vox::PlayerWaveforms target;   // Optimised: the model and count it is made for
    vox::IntegratingPlayback integrator;  // Integrating: the playback it is made for
    unsigned threads = std::min(vox::availableThreads(), vox::MaxThreads);  // blocks encoded side by side
};

// Where the voice file goes: a file written safely beside its name (never
// the input, a link, or anything but a regular file), or standard output.
class VoiceOutput {
public:
    bool open(const std::string& path, const struct stat& input, std::string* error) {
        run_.addOpenedInput(input, "the input file");
        if (path == "-") {
            stream_ = true;
            name_ = "standard output";
            if (isatty(STDOUT_FILENO) == 1) {
                *error = "standard output is a terminal: a voice file is binary; redirect it (> OUT.vxb) or name a file";
                return false;
            }
            return run_.checkStandardOutput("the voice file", error);
        }
        name_ = path;
        hostfiles::ReplacingFile::Options options;
        options.isInput = run_.inputCheck();
        if (S_ISREG(input.st_mode)) options.sourceMode = int(input.st_mode & 07777);
        if (file_.open(path, options, error)) return true;
        const std::string quoted = "'" + path + "'";
        switch (file_.refusal()) {
        case hostfiles::Refusal::Input: *error = quoted + " is the input file: give the voice file another name"; break;
        case hostfiles::Refusal::SymbolicLink:
            *error = quoted + " is a symbolic link: give the file it points to, or another name";
            break;
        case hostfiles::Refusal::Directory:
        case hostfiles::Refusal::NotRegular:
            *error = quoted + " is not a regular file (a device, FIFO, socket or directory): it is never replaced; "
                              "give another name";
            break;
        default: *error = "cannot create " + quoted + ": " + *error; break;
        }
        return false;
    }

    bool write(const uint8_t* bytes, size_t count, std::string* error) {
        if (stream_ ? hostfiles::writeFully(STDOUT_FILENO, bytes, count) : file_.write(bytes, count, error)) return true;
        *error = failure(stream_ ? std::strerror(errno) : *error);
        return false;
    }

    // The file given its name, or what went to standard output on the
    // medium where it is a file.
    bool commit(std::string* error) {
        if (!stream_) {
            if (file_.commit(error)) return true;
            *error = failure(*error);
            return false;
        }
        struct stat out;
        if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && fsync(STDOUT_FILENO) != 0) {
            *error = failure(std::strerror(errno));
            return false;
        }
        return true;
    }

    void abandon() { file_.abandon(); }
    // For messages: the path, or "standard output".
    const std::string& name() const { return name_; }
    bool toStandardOutput() const { return stream_; }

private:
    std::string failure(const std::string& why) const {
        return (stream_ ? "cannot write the voice file to standard output: " : "cannot write '" + name_ + "': ") + why;
    }

    hostfiles::RunFiles run_;  // what the file may not replace
    hostfiles::ReplacingFile file_;
    bool stream_ = false;
    std::string name_;
};

// What the first pass learnt of the sound.
struct SoundRead {
    uint64_t samples = 0;
    float peak = 0;
    vox::LoudnessFrames loudness;  // LIST form only
};

// Buffered writes of floats to the scratch file.
struct ScratchWriter {
    int descriptor;
    std::vector<float> pending;
};

bool flushScratch(ScratchWriter* writer, std::string* error) {
    if (!hostfiles::writeFully(writer->descriptor, writer->pending.data(), writer->pending.size() * sizeof(float))) {
        *error = std::string("cannot write the scratch file in the temporary directory: ") + std::strerror(errno);
        return false;
    }
    writer->pending.clear();
    return true;
}

// The first pass: the input read and resampled into the scratch file, its
// peak and (for the LIST form) its loudness measured on the way, and the
// LIST form's limit checked as the sound comes.
bool readSound(int input, const std::string& name, const Conversion& conversion, int scratch, SoundRead* sound,
               std::string* error) {
    sound->loudness = vox::startLoudness(conversion.rate);
    ScratchWriter writer{scratch, {}};
    writer.pending.reserve(65536);
    const uint64_t listLimit = uint64_t(vox::MaxListedBlocks) * vox::MaxBlockBytes;
    auto keep = [&](const float* piece, size_t count, std::string* failure) {
        if (!conversion.raw) {
            if (sound->samples + count > listLimit) {
                *failure = vox::tooLongForList();
                return false;
            }
            vox::addLoudness(&sound->loudness, piece, count);
        }
        float peak = sound->peak;
        for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(piece[i]));
        sound->peak = peak;
        for (size_t done = 0; done < count;) {
            const size_t part = std::min(count - done, writer.pending.capacity() - writer.pending.size());
            writer.pending.insert(writer.pending.end(), piece + done, piece + done + part);
            done += part;
            if (writer.pending.size() == writer.pending.capacity() && !flushScratch(&writer, failure)) return false;
        }
        sound->samples += count;
        return true;
    };
    std::string warning;
    if (!vox::streamMono(input, name, conversion.rate, keep, &warning, error,
                         [](double share) { showProgress("reading", share); }, conversion.threads > 1))
        return false;
    if (!flushScratch(&writer, error)) return false;
    if (!warning.empty()) {
        clearProgress();
        std::fprintf(stderr, "voxmake: warning: %s\n", warning.c_str());
    }
    return true;
}

// The bytes of one block from its samples (already scaled): the plain
// rounding, with --player the values whose real levels are nearest, with
// --optimise the search's choice. Each block has its own dither seed, so a
// block's bytes depend on it alone. `progress` follows the search through
// the block.
std::vector<uint8_t> encodeBlock(const std::vector<float>& samples, uint64_t blockIndex, const Conversion& conversion,
                                 uint64_t* clipped, const std::function<void(double)>& progress) {
    const uint32_t seed = uint32_t(1 + blockIndex);
    switch (conversion.mode) {
    case Mode::Plain: return vox::quantise(samples, conversion.dither, clipped, seed);
    case Mode::Levels: return vox::quantiseToLevels(samples, conversion.levels.levelOf, conversion.dither, clipped, seed);
    case Mode::Optimised:
        for (float x : samples) *clipped += std::fabs(x) > 1.0f;
        return vox::encodeBlock(samples.data(), samples.size(), conversion.encoder, progress);
    case Mode::Integrating:
        for (float x : samples) *clipped += std::fabs(x) > 1.0f;
        return vox::encodeIntegratingBlock(samples.data(), samples.size(), conversion.integrator);
    }
    return {};
}

// One block's bytes and how many of its samples were clipped.
struct EncodedBlock {
    std::vector<uint8_t> bytes;
    uint64_t clipped = 0;
};

// The second pass: the header, then block by block the scratch file's
// samples scaled and encoded on the worker threads, appended to the output
// in order. Twice the threads' blocks at most are read ahead, so memory
// stays bounded whatever the length.
bool writeVoiceFile(int scratch, const SoundRead& sound, const std::vector<uint32_t>& blocks,
                    const Conversion& conversion, VoiceOutput* output, uint64_t* clipped, std::string* error) {
    std::vector<uint8_t> header = conversion.raw ? vox::encodeRawFile({}) : vox::encodeListFile({}, blocks);
    if (!output->write(header.data(), header.size(), error)) return false;
    if (lseek(scratch, 0, SEEK_SET) != 0) {
        *error = std::string("cannot read the scratch file back: ") + std::strerror(errno);
        return false;
    }
    const float peak = conversion.keepLevel || sound.peak == 0 ? 1.0f : sound.peak;
    const char* step = conversion.mode == Mode::Optimised ? "encoding" : "writing";
    std::unique_ptr<vox::OrderedWork<EncodedBlock>> work;
    try {
        work.reset(new vox::OrderedWork<EncodedBlock>(conversion.threads));
    } catch (const std::system_error& failure) {
        *error = std::string("cannot start a thread to encode on: ") + failure.what();
        return false;
    }
    uint64_t read = 0, done = 0;
    for (uint64_t index = 0; done < sound.samples;) {
        if (read < sound.samples && work->pending() < 2 * size_t(work->threads())) {
            // The raw form has no list: its blocks are the player's 65000.
            size_t size = conversion.raw ? size_t(std::min<uint64_t>(vox::MaxBlockBytes, sound.samples - read))
                                         : blocks[size_t(index)];
            std::vector<float> samples(size);
            errno = 0;
            if (hostfiles::readFully(scratch, samples.data(), size * sizeof(float)) != long(size * sizeof(float))) {
                *error = std::string("cannot read the scratch file back: ") +
                         (errno != 0 ? std::strerror(errno) : "it is shorter than written");
                return false;
            }
            for (float& s : samples) s /= peak;
            work->add(
                [samples = std::move(samples), index, &conversion](std::atomic<double>* share) {
                    EncodedBlock block;
                    block.bytes = encodeBlock(samples, index, conversion, &block.clipped,
                                              [share](double part) { share->store(part); });
                    return block;
                },
                double(size));
            read += size;
            ++index;
            continue;
        }
        EncodedBlock block =
            work->takeOldest([&](double pending) { showProgress(step, (double(done) + pending) / double(sound.samples)); });
        *clipped += block.clipped;
        if (!output->write(block.bytes.data(), block.bytes.size(), error)) return false;
        done += block.bytes.size();
        showProgress(step, double(done) / double(sound.samples));
    }
    return true;
}

// From the options on: the player's levels where asked for, both passes and
// the renaming; false with a message, the old output as it was.
bool convert(int input, const std::string& inputName, Conversion* conversion, bool rateGiven,
             VoiceOutput* output, std::string* summary, std::string* error) {
    // DOSBox's speaker integrates: a byte sets a change of level, so -p's
    // nearest level means nothing there, and both take the integrating
    // encoder's choice.
    const std::string& cpu = conversion->cpu;
    if (conversion->mode != Mode::Plain && vox::integratingModel(cpu)) conversion->mode = Mode::Integrating;
    if (conversion->mode == Mode::Integrating) {
        if (!vox::measureIntegratingPlayback(cpu, conversion->bits, &conversion->integrator, error)) return false;
        if (!rateGiven) conversion->rate = unsigned(std::lround(conversion->integrator.samplesPerSecond));
    } else if (conversion->mode == Mode::Levels) {
        if (!vox::measurePlayerLevels(cpu, conversion->bits, &conversion->levels, error)) return false;
        double playedRate = conversion->levels.samplesPerSecond;
        if (!rateGiven && (playedRate < 100 || playedRate > 192000)) {
            *error = "voxbeep plays " + std::to_string(std::lround(playedRate)) + " samples/s on the " + cpu + " at " +
                     std::to_string(conversion->levels.bits) + " bits: give the rate with -r";
            return false;
        }
        if (!rateGiven) conversion->rate = unsigned(std::lround(playedRate));
    }
    if (conversion->mode == Mode::Optimised) {
        // An emulator plays at the count it is given, never at one its
        // calibration finds: without one, the count its files play best at.
        if (conversion->bits == 0) conversion->bits = vox::playStepsOf(cpu);
        if (!vox::prepareEncoderFor(cpu, conversion->bits, &conversion->encoder, &conversion->target, error,
                                    conversion->threads))
            return false;
        if (!rateGiven) conversion->rate = unsigned(std::lround(conversion->target.samplesPerSecond));
    }
    int scratch = hostfiles::openScratchFile(error);
    if (scratch < 0) return false;
    SoundRead sound;
    std::vector<uint32_t> blocks;
    uint64_t clipped = 0;
    bool ok = readSound(input, inputName, *conversion, scratch, &sound, error);
    if (ok && !conversion->raw) {
        double gain = conversion->keepLevel || sound.peak == 0 ? 1.0 : 1.0 / sound.peak;
        ok = vox::planBlocks(sound.loudness, gain, &blocks, error);
        sound.loudness = vox::LoudnessFrames();  // its memory is not needed again
    }
    ok = ok && writeVoiceFile(scratch, sound, blocks, *conversion, output, &clipped, error);
    close(scratch);
    clearProgress();
    if (!ok) return false;
    if (!output->commit(error)) return false;
    if (clipped > 0)
        std::fprintf(stderr, "voxmake: warning: %llu samples beyond full scale were clipped\n",
                     (unsigned long long)clipped);
    std::string form = conversion->raw ? "raw form"
                                       : "LIST form, " + std::to_string(blocks.size()) +
                                             (blocks.size() == 1 ? " block" : " blocks");
    if (conversion->mode == Mode::Integrating)
        form += ", for voxbeep at " + std::to_string(conversion->integrator.bits) + " bits on the " + cpu +
                " (DOSBox's integrating speaker, " +
                std::to_string(std::lround(conversion->integrator.samplesPerSecond)) +
                " samples/s: give voxbeep the count " + std::to_string(conversion->integrator.bits) + ")";
    else if (conversion->mode == Mode::Optimised)
        form += ", optimised for voxbeep at " + std::to_string(conversion->target.bits) + " bits on the " +
                conversion->target.cpu + " (" + std::to_string(std::lround(conversion->target.samplesPerSecond)) +
                " samples/s" +
                (vox::playStepsOf(conversion->target.cpu) != 0
                     ? ": give voxbeep the count " + std::to_string(conversion->target.bits) + ")"
                     : ")");
    else if (conversion->mode == Mode::Levels)
        form += ", for voxbeep at " + std::to_string(conversion->levels.bits) + " bits on the " + cpu + " (" +
                std::to_string(std::lround(conversion->levels.samplesPerSecond)) + " samples/s)";
    char line[160];
    std::snprintf(line, sizeof line, ": %llu samples, %.2f s at %u samples/s, ", (unsigned long long)sound.samples,
                  double(sound.samples) / conversion->rate, conversion->rate);
    *summary = output->name() + line + form;
    return true;
}

// The command line read into `conversion`; 0 to go on, or the status to
// end with (a usage error, or --help).
int readCommandLine(int argc, char** argv, Conversion* conversion, bool* rateGiven, std::string* input,
                    std::string* output) {
    bool plain = false;
    std::string player, optimise;  // -p's and -O's CPU[:BITS]
    argv[0] = const_cast<char*>("voxmake");  // getopt's own messages name the program, not its path
    const option options[] = {{"rate", required_argument, nullptr, 'r'},     {"keep-level", no_argument, nullptr, 'k'},
                              {"dither", no_argument, nullptr, 'd'},         {"raw", no_argument, nullptr, 'R'},
                              {"player", required_argument, nullptr, 'p'},   {"help", no_argument, nullptr, 'h'},
                              {"optimise", required_argument, nullptr, 'O'}, {"plain", no_argument, nullptr, 'P'},
                              {"threads", required_argument, nullptr, 'j'},
                              {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:kdp:O:Pj:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'r': {
            char* end = nullptr;
            unsigned long value = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || value < 100 || value > 192000)
                return usageError("the rate must be a whole number of samples per second from 100 to 192000, not '" +
                                  std::string(optarg) + "'");
            conversion->rate = unsigned(value);
            *rateGiven = true;
            break;
        }
        case 'j': {
            char* end = nullptr;
            unsigned long value = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || value < 1 || value > vox::MaxThreads)
                return usageError("the threads must be a whole number from 1 to " + std::to_string(vox::MaxThreads) +
                                  ", not '" + std::string(optarg) + "'");
            conversion->threads = unsigned(value);
            break;
        }
        case 'k': conversion->keepLevel = true; break;
        case 'd': conversion->dither = true; break;
        case 'R': conversion->raw = true; break;
        case 'p': player = optarg; break;
        case 'O': optimise = optarg; break;
        case 'P': plain = true; break;
        case 'h': std::fputs(Usage, stdout); return shownOnStandardOutput();
        case 'V': std::puts("voxmake (voxbeep-trackcopy) " PACKAGE_VERSION); return shownOnStandardOutput();
        default: return usageError("");  // getopt has said what is wrong
        }
    }
    if (argc - optind != 2)
        return usageError(argc - optind < 2 ? "give an input and an output (IN OUT)"
                                            : "too many arguments: one input and one output (IN OUT)");
    if (argv[optind][0] == '\0' || argv[optind + 1][0] == '\0')
        return usageError(std::string("the ") + (argv[optind][0] == '\0' ? "input" : "output") +
                          " name is empty ('-' is the standard stream)");
    if (!optimise.empty() && (!player.empty() || conversion->dither || plain))
        return usageError("--optimise chooses every byte itself: not with --player, --plain or --dither");
    if (plain && !player.empty()) return usageError("--plain and --player round to different levels: give one");
    // The default: the bytes that sound best on voxbeep's default machine.
    if (!player.empty()) conversion->mode = Mode::Levels;
    else if (plain || conversion->dither) conversion->mode = Mode::Plain;
    else if (optimise.empty()) optimise = vox::defaultCpuModel();
    *input = argv[optind];
    *output = argv[optind + 1];
    if (conversion->mode == Mode::Plain) return 0;

    // The one model, -p's or -O's.
    const bool levels = conversion->mode == Mode::Levels;
    ModelAndCount model = splitModelAndCount(levels ? player : optimise);
    std::string unknown;
    if (!vox::knownCpuModel(model.cpu, &unknown)) return usageError(unknown);
    conversion->cpu = model.cpu;
    if (model.counted) {
        if (!model.number || model.bits < 1 || model.bits > (levels ? MaxBitsPerSample : MaxOptimisedBits))
            return usageError(levels ? "the bits in --player CPU:BITS must be 1 to " + std::to_string(MaxBitsPerSample) +
                                           ", not '" + model.bitsText + "'"
                                     : "the bits in --optimise CPU:BITS must be 1 to " +
                                           std::to_string(MaxOptimisedBits) +
                                           " (the most whose 256 routines fit the simulated PC's memory beside "
                                           "voxbeep), not '" + model.bitsText + "'");
        conversion->bits = unsigned(model.bits);
    }
    return 0;
}

int runVoxmake(int argc, char** argv) {
    Conversion conversion;
    bool rateGiven = false;
    std::string inputName, outputName;
    if (int status = readCommandLine(argc, argv, &conversion, &rateGiven, &inputName, &outputName))
        return status < 0 ? 0 : status;

    const bool fromStandardInput = inputName == "-";
    const std::string inputShown = fromStandardInput ? "standard input" : inputName;
    int input = fromStandardInput ? STDIN_FILENO : open(inputName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat inputFile;
    if (input < 0 || fstat(input, &inputFile) != 0)
        return fail("cannot read '" + inputShown + "': " + std::strerror(errno));
    if (S_ISDIR(inputFile.st_mode)) return fail("cannot read '" + inputShown + "': it is a directory");
    // A terminal holds no sound file; what is typed there is not one.
    if (fromStandardInput && isatty(STDIN_FILENO) == 1)
        return fail("standard input is a terminal: pipe a sound file in (sox IN -t wav - | voxmake - OUT) or name it");
    hostfiles::runOnEndingSignal(endProgressLineOnSignal);
    VoiceOutput output;
    std::string error, summary;
    if (!output.open(outputName, inputFile, &error)) return fail(error);
    if (!convert(input, inputShown, &conversion, rateGiven, &output, &summary, &error)) {
        output.abandon();
        return fail(error);
    }
    // With the voice file on standard output, the summary goes to the error stream.
    std::FILE* report = output.toStandardOutput() ? stderr : stdout;
    std::fprintf(report, "%s\n", summary.c_str());
    if (std::fflush(report) != 0 || std::ferror(report))
        return fail(output.name() + " is made, but its summary could not be written to standard output: " +
                    std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!hostfiles::prepareHostProcess()) return 125;  // no standard stream to say it on
    // Whatever goes wrong ends with a message and status 1: the output's
    // file goes with the unwinding, the old one stays.
    try {
        return runVoxmake(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& unexpected) {
        return fail(std::string("unexpected failure: ") + unexpected.what());
    }
}
