// How fast the speaker renders what voxbeep's routines write, and how much
// memory a long render takes, and the WAV file's own share.
//
//   speaker_bench [seconds of sound per run, default 60] [cycles per step, default 20]
//                 [output dir, default /tmp]
//
// The writes are those of voxbeep's routines on the 8088 at 4.77 MHz: `bits`
// writes per sample, one every step (MOV AL,reg and OUT DX,AL with their
// fetch: about 20 cycles), and SampleCycles more per sample for the player's
// loop, the routine's header and its far return. The sample values are a speech-like
// mix of tones and noise. CPU time is this process's, on one core.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sstream>
#include <vector>

#include "audio/speaker_renderer.h"
#include "devices/speaker.h"

namespace {

constexpr uint64_t Clock = 4772727;
unsigned StepCycles = 20;
constexpr unsigned SampleCycles = 140;
constexpr uint8_t Off = 0x48, On = 0x4A;

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

long peakKiB() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 64 Ki sample values, played in a loop.
std::vector<uint8_t> speechLikeValues() {
    std::vector<uint8_t> values(1 << 16);
    uint32_t noise = 12345;
    for (size_t i = 0; i < values.size(); ++i) {
        const double t = double(i) / 5000;
        noise = noise * 1664525u + 1013904223u;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        const double v = envelope * (50 * std::sin(2 * M_PI * 180 * t) + 30 * std::sin(2 * M_PI * 720 * t) +
                                     20 * std::sin(2 * M_PI * 2300 * t)) +
                         double(noise >> 24) / 8 - 16;
        values[i] = uint8_t(std::lround(std::fmax(0, std::fmin(255, 128 + v))));
    }
    return values;
}

struct Result {
    double soundSeconds, cpu;
    uint64_t writes, edges;
};

Result run(const std::string& output, unsigned bits, double soundSeconds) {
    // Each value's writes, as the routine generator lays them out.
    std::vector<std::vector<uint8_t>> routines(256);
    for (unsigned v = 0; v < 256; ++v) {
        unsigned accumulator = 0;
        for (unsigned k = 0; k < bits; ++k) {
            accumulator += v;
            const bool on = accumulator >= 255;
            if (on) accumulator -= 255;
            routines[v].push_back(on ? On : Off);
        }
    }
    static const std::vector<uint8_t> values = speechLikeValues();

    const double start = cpuSeconds();
    uint64_t cycle = 0, writes = 0;
    const uint64_t end = uint64_t(soundSeconds * Clock);
    std::ostringstream diagnostics;
    // "memory": rendered into a sink that only counts, no file written.
    uint64_t counted = 0;
    sim::Speaker s = output == "memory"
        ? sim::Speaker([&counted](const int16_t*, size_t count) { counted += count; }, Clock, Off, sim::makeSpeakerRenderer)
        : sim::Speaker(output, Clock, Off, sim::makeSpeakerRenderer, diagnostics);
    for (size_t i = 0; cycle < end; i = (i + 1) & (values.size() - 1)) {
        cycle += SampleCycles;
        for (uint8_t value : routines[values[i]]) s.port61Written(cycle += StepCycles, value);
        writes += bits;
    }
    s.finish(cycle);
    const double cpu = cpuSeconds() - start;
    if (!diagnostics.str().empty()) std::fprintf(stderr, "%s", diagnostics.str().c_str());
    return {double(cycle) / Clock, cpu, writes, s.statistics().edges};
}

// The WAV file alone: `seconds` of 48 kHz samples (a tone, so that none
// is left out as quiet) written through the speaker's WAV writer; CPU s.
double wavAlone(const std::string& path, double seconds) {
    std::vector<int16_t> block(4800);
    for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    const double start = cpuSeconds();
    std::ostringstream diagnostics;
    std::string error;
    std::unique_ptr<sim::AudioOutput> out = sim::openWavFile(path, sim::Speaker::SampleRate, diagnostics, &error);
    if (!out) return 0;
    for (double done = 0; done < seconds; done += 0.1) out->write(block.data(), block.size());
    out->drain();
    return cpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    if (argc > 2) StepCycles = unsigned(std::atoi(argv[2]));
    const std::string dir = argc > 3 ? argv[3] : "/tmp";
    const std::string wav = dir + "/speaker_bench." + std::to_string(getpid()) + ".wav";

    std::printf("%u cycles a step, %u more a sample: %.0f samples/s at 40 bits\n", StepCycles, SampleCycles,
                double(Clock) / (40 * StepCycles + SampleCycles));
    std::printf("%-6s %-5s %10s %10s %12s %12s %14s\n", "output", "bits", "sound s", "cpu s", "sound s/s",
                "writes/s", "edges/s");
    for (const char* output : {"wav", "memory", "none"}) {
        // 0 bits: no edges at all, the output chain alone (integration,
        // resampling, the speaker's filters; a WAV file keeps none of the
        // quiet).
        for (unsigned bits : {0u, 40u, 120u, 400u}) {
            // The best of three: the machine is shared.
            const std::string target = output == std::string("wav") ? wav : output;
            Result r = run(target, bits, seconds);
            for (int again = 0; again < 2; ++again) {
                const Result next = run(target, bits, seconds);
                if (next.cpu < r.cpu) r = next;
            }
            std::printf("%-6s %-5u %10.1f %10.3f %12.0f %12.3g %14.3g\n", output, bits, r.soundSeconds, r.cpu,
                        r.soundSeconds / r.cpu, double(r.writes) / r.cpu, double(r.edges) / r.cpu);
        }
    }
    double alone = wavAlone(wav, seconds);
    for (int again = 0; again < 2; ++again) alone = std::min(alone, wavAlone(wav, seconds));
    std::printf("the WAV file alone: %.1f s of samples written in %.4f s (%.3f ms a second of sound)\n", seconds, alone,
                1000 * alone / seconds);
    // A long render, to show that memory does not grow with the length.
    const long before = peakKiB();
    const Result r = run(wav, 40, 20 * seconds);
    std::printf("long render: %.0f s of sound in %.1f s; peak RSS %ld KiB before, %ld KiB after\n", r.soundSeconds,
                r.cpu, before, peakKiB());
    unlink(wav.c_str());
    return 0;
}
