// The simulated PC speaker: the sound that port 61h writes make.
#include <SDL2/SDL.h>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host_audio/sound_device.h"
#include "audio/speaker_renderer.h"
#include "devices/speaker.h"
#include "support/test_support.h"

namespace {

using sim::Speaker;

constexpr uint64_t Clock = 4772727;  // the IBM PC's 8088
constexpr double Rate = Speaker::SampleRate;
constexpr uint8_t Off = 0x48, On = 0x4A;

uint64_t cyclesFor(double seconds) { return uint64_t(std::llround(seconds * Clock)); }

using testsupport::TempDirectory;

struct Wav {
    SF_INFO info{};
    std::vector<double> samples;  // full scale = 1
};

// Renders what `play` writes, every sample from the simulated time 0 (a WAV
// file starts with the sound, wav_output_test.cpp; the renderer is measured
// here).
template <typename Play>
Wav render(const TempDirectory&, uint8_t initialPort61, Play play) {
    Wav wav;
    {
        Speaker speaker(
            [&wav](const int16_t* samples, size_t count) {
                for (size_t i = 0; i < count; ++i) wav.samples.push_back(samples[i] / 32768.0);
            },
            Clock, initialPort61, sim::makeSpeakerRenderer);
        play(speaker);
    }
    wav.info.frames = sf_count_t(wav.samples.size());
    wav.info.samplerate = int(Speaker::SampleRate);
    wav.info.channels = 1;
    return wav;
}

// A square wave of `hz` from cycle 0 for `seconds`, edges on whole cycles.
void squareWave(Speaker& speaker, double hz, double seconds) {
    const double halfPeriod = Clock / (2 * hz);
    uint64_t k = 0;
    for (double t = 0; t < seconds * Clock; t = ++k * halfPeriod)
        speaker.port61Written(uint64_t(std::llround(t)), (k & 1) ? Off : On);
    speaker.finish(cyclesFor(seconds));
}

// What voxbeep's routines write: for each sample value, `bits` port writes
// `stepCycles` apart, ⌊k·v/255⌋ of them setting the speaker bit, and a call
// overhead between samples. Returns the cycle after the last sample.
uint64_t playSamples(Speaker& speaker, const std::vector<int>& values, unsigned bits, unsigned stepCycles,
                     unsigned overheadCycles, uint64_t cycle = 0) {
    for (int v : values) {
        cycle += overheadCycles;
        unsigned accumulator = 0;
        for (unsigned k = 0; k < bits; ++k) {
            accumulator += unsigned(v);
            const bool on = accumulator >= 255;
            if (on) accumulator -= 255;
            cycle += stepCycles;
            speaker.port61Written(cycle, on ? On : Off);
        }
    }
    return cycle;
}

// The component of `samples[from, from + count)` at `hz`: its amplitude.
double amplitudeAt(const std::vector<double>& samples, size_t from, size_t count, double hz) {
    std::complex<double> sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += samples[from + i] * std::polar(1.0, -2 * M_PI * hz * double(i) / Rate);
    return 2 * std::abs(sum) / double(count);
}

// Power spectrum of `count` samples from `from`, Blackman-Harris windowed
// (sidelobes below -92 dB); bin k stands for k·Rate/count Hz.
std::vector<double> powerSpectrum(const std::vector<double>& samples, size_t from, size_t count) {
    std::vector<double> windowed(count);
    for (size_t i = 0; i < count; ++i) {
        const double p = 2 * M_PI * double(i) / double(count);
        const double window = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        windowed[i] = samples[from + i] * window;
    }
    std::vector<fftw_complex> spectrum(count / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(count), windowed.data(), spectrum.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> power(count / 2);
    for (size_t k = 0; k < power.size(); ++k) power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    return power;
}

double mean(const std::vector<double>& samples, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) sum += samples[i];
    return sum / double(count);
}

TEST(SpeakerTest, SquareWaveComesOutAtItsFrequencyAndLevel) {
    TempDirectory dir;
    // The fundamental of a full-travel square wave is 2/π of the travel; the
    // output gives a full travel OutputGain of full scale; the speaker's
    // 3rd-order Butterworth response at 120 Hz and 4.3 kHz shapes it.
    struct Case {
        double hz;
    } cases[] = {{250}, {1000}, {3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        Wav wav = render(dir, Off, [&](Speaker& s) { squareWave(s, c.hz, 1.0); });
        ASSERT_EQ(wav.samples.size(), size_t(Rate));
        const double response = 1 / std::sqrt(1 + std::pow(120 / c.hz, 6)) / std::sqrt(1 + std::pow(c.hz / 4300, 6));
        const double expected = 2 / M_PI * sim::SpeakerSound::OutputGain * response;
        // Half a second, after the filters have settled, whole periods.
        const size_t from = size_t(Rate / 4), count = size_t(Rate / 2);
        EXPECT_NEAR(amplitudeAt(wav.samples, from, count, c.hz), expected, 0.05 * expected);
        // The strongest component is that tone, to within a bin (0.73 Hz).
        const size_t bins = 1 << 15;
        const std::vector<double> power = powerSpectrum(wav.samples, from, bins);
        const size_t peak = size_t(std::max_element(power.begin(), power.end()) - power.begin());
        EXPECT_NEAR(double(peak) * Rate / bins, c.hz, Rate / bins);
    }
}

// The loudest the cone can play, a full-travel square wave near the
// response's peak (180 Hz), comes near full scale and does not clip; so does
// a single full step.
TEST(SpeakerTest, AFullSwingComesNearFullScaleWithoutClipping) {
    TempDirectory dir;
    const struct {
        const char* what;
        double hz;  // 0: a single step
        double lowest, highest;  // the peak, full scale 1
    } cases[] = {{"a 180 Hz square wave", 180, 0.85, 0.95}, {"a single step", 0, 0.62, 0.72}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t clipped = 0;
        Wav wav = render(dir, Off, [&](Speaker& s) {
            if (c.hz > 0) {
                squareWave(s, c.hz, 1.0);
            } else {
                s.port61Written(cyclesFor(0.1), On);
                s.finish(cyclesFor(1.0));
            }
            clipped = s.statistics().clippedSamples;
        });
        double peak = 0;
        for (double v : wav.samples) peak = std::max(peak, std::fabs(v));
        EXPECT_EQ(clipped, 0u);
        EXPECT_GT(peak, c.lowest);
        EXPECT_LT(peak, c.highest);
    }
}

TEST(SpeakerTest, FastPulsePatternFoldsNothingIntoTheAudioBand) {
    TempDirectory dir;
    // voxbeep at 40 bits per sample on the 8088: a step every 20 cycles, a
    // sample every 880 (5423 samples a second, 217 000 steps), the values a
    // sine of 16 samples' period. The pattern repeats every 16 samples, so
    // all its own sound lies on multiples of f0 = 338.9 Hz; folded content
    // would lie between them (192 kHz / f0 = 566.5).
    const unsigned bits = 40, step = 20, overhead = 80, period = 16;
    const double f0 = double(Clock) / (period * (bits * step + overhead));
    std::vector<int> values;
    for (unsigned i = 0; i < period; ++i) values.push_back(int(std::lround(128 + 100 * std::sin(2 * M_PI * i / period))));
    std::vector<int> stream;
    const size_t count = 1 << 16;
    while (stream.size() * (bits * step + overhead) < (count + Rate / 2) * Clock / Rate)
        stream.insert(stream.end(), values.begin(), values.end());

    Wav wav = render(dir, Off, [&](Speaker& s) { s.finish(playSamples(s, stream, bits, step, overhead)); });
    ASSERT_GE(wav.samples.size(), size_t(Rate / 4) + count);
    const std::vector<double> power = powerSpectrum(wav.samples, size_t(Rate / 4), count);

    const double binHz = Rate / count;
    double harmonic = 0, inharmonic = 0;
    for (size_t k = size_t(20 / binHz); k < size_t(20000 / binHz); ++k) {
        const double hz = double(k) * binHz;
        const double offset = std::abs(hz - f0 * std::round(hz / f0)) / binHz;
        (offset <= 6 ? harmonic : inharmonic) += power[k];
    }
    const double inharmonicDb = 10 * std::log10(inharmonic / harmonic);
    RecordProperty("inharmonic_db", std::to_string(inharmonicDb));
    EXPECT_LT(inharmonicDb, -75) << "energy off the pattern's harmonics";
    // The tone itself is there, and loud: the duty's sine of ±100/255.
    EXPECT_NEAR(amplitudeAt(wav.samples, size_t(Rate / 4), size_t(std::round(150 * Rate / f0)), f0),
                sim::SpeakerSound::OutputGain * 100.0 / 255 * 0.98, 0.03);
    EXPECT_NEAR(mean(wav.samples, size_t(Rate / 4), count), 0.0, 1e-3);
}

TEST(SpeakerTest, ConeHeldOutLeavesNoOffset) {
    TempDirectory dir;
    // Pushed out at 0.1 s and held there: a click that dies away to exactly
    // nothing, and a 75 % duty pattern, whose average is no offset either.
    Wav held = render(dir, Off, [](Speaker& s) {
        s.port61Written(cyclesFor(0.1), On);
        s.finish(cyclesFor(1.0));
    });
    ASSERT_EQ(held.samples.size(), size_t(Rate));
    const double click = *std::max_element(held.samples.begin(), held.samples.end());
    EXPECT_GT(click, 0.3);
    for (size_t i = size_t(Rate * 0.6); i < held.samples.size(); ++i) ASSERT_EQ(held.samples[i], 0.0) << i;

    Wav duty = render(dir, Off, [](Speaker& s) { s.finish(playSamples(s, std::vector<int>(6000, 191), 40, 20, 80)); });
    EXPECT_NEAR(mean(duty.samples, size_t(Rate / 4), size_t(Rate / 2)), 0.0, 2.0 / 32768);
}

TEST(SpeakerTest, WritesThatDoNotMoveTheConeAreSilent) {
    TempDirectory dir;
    // The cone follows bit 1 only while the timer 2 gate (bit 0) is clear;
    // timer 2 is not modelled, so with the gate set it stays at rest.
    struct Case {
        const char* what;
        uint8_t initial;
        std::vector<uint8_t> writes;
    } cases[] = {
        {"no writes", Off, {}},
        {"no writes, cone out from the start", On, {}},
        {"the same value again", On, {On, On, 0xFE, On}},
        {"other bits only", Off, {0x00, 0xFC, 0x4C, Off}},
        {"data bit with the gate set", 0x4D, {0x4B, 0x49, 0x4B, 0x03, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wav wav = render(dir, c.initial, [&](Speaker& s) {
            uint64_t cycle = 0;
            for (int repeat = 0; repeat < 2000; ++repeat)
                for (uint8_t value : c.writes) s.port61Written(cycle += 1193, value);
            s.finish(cyclesFor(0.5));
        });
        ASSERT_EQ(wav.samples.size(), size_t(Rate / 2));
        EXPECT_EQ(*std::max_element(wav.samples.begin(), wav.samples.end()), 0.0);
        EXPECT_EQ(*std::min_element(wav.samples.begin(), wav.samples.end()), 0.0);
    }
}

TEST(SpeakerTest, RenderLastsTheSimulatedTime) {
    TempDirectory dir;
    struct Case {
        uint64_t cycles;
        sf_count_t frames;
    } cases[] = {
        {0, 0},
        {49, 0},                      // under half a sample
        {50, 1},                      // 99.4 cycles a sample
        {Clock / 4, 12000},
        {cyclesFor(1.7), 81600},
        {Clock * 3 + 12345, 144124},  // 3 s and 124.1 samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        Wav wav = render(dir, Off, [&](Speaker& s) {
            for (uint64_t cycle = 0; cycle < c.cycles; cycle += 997) s.port61Written(cycle, (cycle / 997) & 1 ? On : Off);
            s.finish(c.cycles);
        });
        EXPECT_EQ(wav.info.frames, c.frames);
    }
}

TEST(SpeakerTest, ValidOutputs) {
    struct Case {
        const char* output;
        bool valid;
    } cases[] = {
        {"", true},          {"audio", true},     {"none", true},      {"out.wav", true},
        {"dir/a b.wav", true}, {"/tmp/x.wav", true}, {".wav", false},   {"out.mp3", false},
        {"out.wav.txt", false}, {"Audio", false},  {"NONE", false},    {"wav", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Speaker::validOutput(c.output, &error), c.valid) << c.output;
        if (c.valid) EXPECT_EQ(error, "") << c.output;
        else EXPECT_NE(error.find(c.output), std::string::npos) << error;
    }
}

// Sets an environment variable for the length of a scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
        setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        if (hadOld_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

// SDL finding no device, or a program built without one (trackcopy).
TEST(SpeakerTest, NoSoundDeviceIsSaidOnceAndTheProgramGoesOn) {
    ScopedEnvironment driver("SDL_AUDIODRIVER", "no-such-driver");
    const struct {
        sim::SoundDeviceOpener opener;
        const char* start;
    } cases[] = {{sim::openSoundDevice, "no sound device ("},
                 {nullptr, "no sound device (this program has no sound output)"}};
    for (const auto& c : cases) {
        for (const char* output : {"", "audio"}) {
            std::ostringstream report;
            {
                Speaker speaker(output, Clock, Off, sim::makeSpeakerRenderer, report, nullptr, c.opener);
                squareWave(speaker, 1000, 0.5);
                speaker.finish(cyclesFor(0.6));
            }
            const std::string text = report.str();
            EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
            EXPECT_NE(text.find("PC_SPEAKER=file.wav"), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        }
    }
}

TEST(SpeakerTest, UncreatableFileIsSaidOnceAndTheProgramGoesOn) {
    TempDirectory dir;
    const std::string path = dir / "missing/out.wav";
    std::ostringstream report;
    {
        Speaker speaker(path, Clock, Off, sim::makeSpeakerRenderer, report);
        squareWave(speaker, 1000, 0.5);
    }
    const std::string text = report.str();
    EXPECT_EQ(text.rfind("cannot create sound file " + path + " (", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(SpeakerTest, SoundDeviceIsPacedToRealTime) {
    // SDL's dummy driver consumes the queue at the real rate.
    ScopedEnvironment driver("SDL_AUDIODRIVER", "dummy");
    std::ostringstream report;
    Speaker speaker("audio", Clock, Off, sim::makeSpeakerRenderer, report, nullptr, sim::openSoundDevice);
    ASSERT_EQ(report.str(), "");
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double length = 0.6;
    const double halfPeriod = Clock / 2000.0;
    for (uint64_t k = 0; k * halfPeriod < length * Clock; ++k)
        speaker.port61Written(uint64_t(k * halfPeriod), (k & 1) ? Off : On);
    // Held back while more than a bounded amount is queued ahead...
    EXPECT_GT(seconds(), length - 0.3);
    // ... and finished only once it has played out.
    speaker.finish(cyclesFor(length));
    EXPECT_GT(seconds(), length - 0.03);
    EXPECT_EQ(speaker.statistics().samples, uint64_t(length * Rate));
    EXPECT_EQ(report.str(), "");
}

}  // namespace
