#include "audio/staging_speaker.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "audio/speaker_response.h"

// What DOSBox Staging 0.82 does with port 61h (src/hardware/pcspeaker_impulse
// and the mixer), learnt from its source and checked against its recordings
// (tests/dos/voxbeep_staging_speech.py):
// - a write reads the time as the share of the emulated millisecond gone by,
//   in single precision, and places the step on the grid below it;
// - a step up adds the impulse times +16383, a step down times -16383, into
//   the stream of the current millisecond and the 100 samples after it; once
//   a millisecond its 32 samples are summed into the running level;
// - the mixer resamples the 32 kHz stream to 48 kHz (a windowed-sinc
//   resampler: libsoxr here) and filters it there.
// The level after the filters is scaled by OutputGain, measured: a square
// wave of bytes 255 and 0 at 240 Hz peaks at 10,872 in Staging's recording.

namespace sim {

namespace {

constexpr unsigned StreamPerMillisecond = StagingSpeaker::StreamRate / 1000;
constexpr unsigned OutputPerMillisecond = EdgeRenderer::OutputRate / 1000;
constexpr unsigned Window = StagingSpeaker::ImpulseSamples + StreamPerMillisecond;
constexpr double OutputGain = 0.5139;

// The impulse of a step at phase p (0 to GridPerSample - 1: the step that
// many grid points before a stream sample) at stream sample i after it, at
// p + i * GridPerSample: a raised-cosine windowed sinc, 100 samples long,
// cut off at 32 kHz / 2.2.
const std::array<float, StagingSpeaker::ImpulseSamples * StagingSpeaker::GridPerSample>& impulseTable() {
    static const auto table = [] {
        std::array<float, StagingSpeaker::ImpulseSamples * StagingSpeaker::GridPerSample> t{};
        const double fs = StagingSpeaker::StreamRate, fc = fs / 2.2, q = StagingSpeaker::ImpulseSamples;
        for (size_t j = 0; j < t.size(); ++j) {
            const double time = double(j) / (fs * StagingSpeaker::GridPerSample);
            if (time <= 0 || time * fs >= q) continue;
            const double window = 1 + std::cos(2 * M_PI * (q / 2 - time * fs) / q);
            const double x = 2 * M_PI * fc * (time - q / (2 * fs));
            t[j] = float(window * (x == 0 ? 1.0 : std::sin(x) / x) / 2);
        }
        return t;
    }();
    return table;
}

}  // namespace

struct StagingSpeaker::Impl {
    Impl(uint32_t cycles, bool initial, Sink s) : cyclesPerMs(cycles), level(initial), sink(std::move(s)) {
        wave.assign(Window, 0.0f);
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler = soxr_create(StreamRate, OutputRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr) fail(error);
        resampled.resize(4 * OutputPerMillisecond + 256);
        pcm.resize(resampled.size());
        speakerResponse(OutputRate, response);
    }
    ~Impl() {
        if (resampler != nullptr) soxr_delete(resampler);
    }

    // Ends the current millisecond: its stream samples summed into the level.
    void playMillisecond() {
        float stream[StreamPerMillisecond];
        for (unsigned k = 0; k < StreamPerMillisecond; ++k) {
            running += wave[k];
            stream[k] = running;
            running *= Leak;
        }
        std::copy(wave.begin() + StreamPerMillisecond, wave.end(), wave.begin());
        std::fill(wave.end() - StreamPerMillisecond, wave.end(), 0.0f);
        ++millisecond;
        resample(stream, StreamPerMillisecond);
    }

    void resample(const float* input, size_t length) {
        while (failure.empty()) {
            size_t used = 0, made = 0;
            soxr_error_t error = soxr_process(resampler, input, length, &used, resampled.data(), resampled.size(), &made);
            if (error != nullptr) {
                fail(error);
                break;
            }
            emit(resampled.data(), made);
            if (input == nullptr ? made == 0 : used == length) break;
            if (input != nullptr) input += used, length -= used;
        }
    }

    void emit(const float* samples, size_t count) {
        count = size_t(std::min<uint64_t>(count, limit - emitted));
        for (size_t k = 0; k < count; ++k) {
            double y = response[2].run(response[1].run(response[0].run(samples[k]))) * OutputGain;
            if (y > 32767.0 || y < -32768.0) ++clipped, y = std::clamp(y, -32768.0, 32767.0);
            pcm[k] = int16_t(std::lrint(y));
        }
        if (count > 0) sink(pcm.data(), count);
        emitted += count;
    }

    void playUntil(uint64_t ms) {
        while (millisecond < ms && failure.empty()) playMillisecond();
    }

    void add(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        lastCycle = cycle;
        playUntil(cycle / cyclesPerMs);
        level = !level;
        ++edgeCount;
        const float index = float(double(cycle - millisecond * cyclesPerMs) / double(cyclesPerMs));
        const float samples = index * float(StreamPerMillisecond);
        unsigned phase = unsigned(int(samples * float(GridPerSample)) % int(GridPerSample));
        unsigned offset = unsigned(samples);
        if (phase != 0) {
            ++offset;
            phase = GridPerSample - phase;
        }
        const float height = level ? StepHeight : -StepHeight;
        const auto& table = impulseTable();
        for (unsigned i = 0; i < ImpulseSamples; ++i) wave[offset + i] += height * table[phase + i * GridPerSample];
    }

    void finish(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        limit = (cycle * OutputPerMillisecond + cyclesPerMs / 2) / cyclesPerMs;
        // Until the last sample wanted has left the resampler, then what it holds.
        playUntil(cycle / cyclesPerMs + 2);
        if (failure.empty()) resample(nullptr, 0);
        std::fill(pcm.begin(), pcm.end(), int16_t(0));
        while (failure.empty() && emitted < limit) {
            const size_t count = size_t(std::min<uint64_t>(pcm.size(), limit - emitted));
            sink(pcm.data(), count);
            emitted += count;
        }
    }

    void fail(const char* error) {
        if (failure.empty()) failure = std::string("soxr: ") + error;
    }

    const uint64_t cyclesPerMs;
    bool level;
    Sink sink;
    std::vector<float> wave;  // the current millisecond's stream and the impulses' tails after it
    float running = 0;
    uint64_t millisecond = 0, lastCycle = 0;
    soxr_t resampler = nullptr;
    std::vector<float> resampled;
    std::vector<int16_t> pcm;
    Section response[3];
    uint64_t limit = UINT64_MAX, emitted = 0, edgeCount = 0, clipped = 0;
    std::string failure;
};

StagingSpeaker::StagingSpeaker(uint32_t cyclesPerMillisecond, bool initialLevel, Sink sink)
    : impl_(new Impl(cyclesPerMillisecond, initialLevel, std::move(sink))) {}

StagingSpeaker::~StagingSpeaker() = default;

void StagingSpeaker::addEdges(const uint64_t* cycles, size_t count) {
    for (size_t e = 0; e < count; ++e) impl_->add(cycles[e]);
}

void StagingSpeaker::renderBefore(uint64_t cycle) {
    impl_->playUntil(std::max(cycle, impl_->lastCycle) / impl_->cyclesPerMs);
}

void StagingSpeaker::finish(uint64_t cycle) { impl_->finish(cycle); }
uint64_t StagingSpeaker::edges() const { return impl_->edgeCount; }
uint64_t StagingSpeaker::samplesEmitted() const { return impl_->emitted; }
uint64_t StagingSpeaker::clippedSamples() const { return impl_->clipped; }
const std::string& StagingSpeaker::failure() const { return impl_->failure; }

}  // namespace sim
