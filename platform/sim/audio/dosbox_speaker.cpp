#include "audio/dosbox_speaker.h"

#include <algorithm>
#include <cmath>
#include <vector>

// DOSBox 0.74 (src/hardware/pcspeaker.cpp, keyboard.cpp's port 61h handler,
// pic.h's PIC_TickIndex): the speed is (5000 * 2) / 0.070 in float, an
// entry's index float(cycles gone by in the millisecond) / float(cycles a
// millisecond), and the output sample span 1.0001 / samples a millisecond, in
// float; each sample is the double sum of the level's pieces divided by the
// span and truncated to 16 bits. Bits 0 and 1 of the port both clear give
// -5000, bit 1 alone +5000, which are the two states voxbeep writes.

namespace sim {

namespace {

const float Speed = float((DosboxSpeaker::Rail * 2) / 0.070f);
constexpr unsigned SamplesPerMillisecond = EdgeRenderer::OutputRate / 1000;
static_assert(EdgeRenderer::OutputRate % 1000 == 0, "whole samples a millisecond");

}  // namespace

struct DosboxSpeaker::Impl {
    Impl(uint32_t cycles, bool initial, Sink s) : cyclesPerMs(cycles), level(initial), sink(std::move(s)) {
        indices.resize(EntriesPerMillisecond);
        volumes.resize(EntriesPerMillisecond);
        pcm.resize(SamplesPerMillisecond);
    }

    // Plays the entries of millisecond `millisecond` into its samples.
    void playMillisecond() {
        // Each entry's index the share of the millisecond gone by, divided
        // here for all of them at once (vector division rounds as scalar does).
        const float divisor = float(cyclesPerMs);
        for (size_t i = 0; i < entryCount; ++i) indices[i] = indices[i] / divisor;
        const float span = 1.0001f / float(SamplesPerMillisecond);
        float base = 0;
        size_t next = 0;
        for (unsigned k = 0; k < SamplesPerMillisecond; ++k) {
            float index = base;
            base += span;
            const float end = base;
            double value = 0;
            while (index < end) {
                if (next < entryCount && indices[next] <= index) {
                    wanted = volumes[next++];
                    continue;
                }
                const float pieceEnd = next < entryCount && indices[next] < end ? indices[next] : end;
                const float length = pieceEnd - index;
                const float difference = wanted - current;
                if (difference == 0) {
                    value += current * length;
                    index += length;
                    continue;
                }
                // The division only where the level may reach its rail in the
                // piece: where |difference| passes Speed·length by more than
                // rounding can make up, time > length for certain.
                const float time = std::fabs(difference) > Speed * length * (1 + 0x1p-20f)
                                       ? length + 1
                                       : std::fabs(difference) / Speed;
                if (time <= length) {
                    // The level reaches its rail inside the piece.
                    value += time * current;
                    value += time * difference / 2;
                    index += time;
                    current = wanted;
                } else {
                    value += current * length;
                    if (difference < 0) {
                        value -= (Speed * length * length) / 2;
                        current -= Speed * length;
                    } else {
                        value += (Speed * length * length) / 2;
                        current += Speed * length;
                    }
                    index += length;
                }
            }
            pcm[k] = int16_t(value / span);
            if (current == Rail || current == -Rail) ++railSamples;
        }
        entryCount = 0;
        ++millisecond;
    }

    void emit(size_t count) {
        count = size_t(std::min<uint64_t>(count, limit - emitted));
        if (count > 0) sink(pcm.data(), count);
        emitted += count;
    }

    void playUntil(uint64_t ms) {
        while (millisecond < ms) {
            playMillisecond();
            emit(SamplesPerMillisecond);
        }
        millisecondEnd = (millisecond + 1) * cyclesPerMs;
    }

    void add(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        lastCycle = cycle;
        if (cycle >= millisecondEnd) playUntil(cycle / cyclesPerMs);  // (no division while in it)
        level = !level;
        ++edgeCount;
        if (entryCount == EntriesPerMillisecond) {
            ++dropped;
            return;
        }
        const uint64_t into = cycle - millisecond * cyclesPerMs;
        // The cycles gone by, divided when the millisecond is played.
        indices[entryCount] = float(int64_t(into));
        volumes[entryCount++] = level ? Rail : -Rail;
    }

    const uint64_t cyclesPerMs;
    bool level;
    Sink sink;
    // The current millisecond's entries, the first entryCount.
    std::vector<float> indices, volumes;
    size_t entryCount = 0;
    std::vector<int16_t> pcm;
    uint64_t millisecond = 0;
    uint64_t millisecondEnd = cyclesPerMs;  // the first cycle after the current millisecond
    uint64_t lastCycle = 0;
    float wanted = 0, current = 0;
    uint64_t limit = UINT64_MAX;
    uint64_t emitted = 0, edgeCount = 0, dropped = 0, railSamples = 0;
};

DosboxSpeaker::DosboxSpeaker(uint32_t cyclesPerMillisecond, bool initialLevel, Sink sink)
    : impl_(new Impl(cyclesPerMillisecond, initialLevel, std::move(sink))) {}

DosboxSpeaker::~DosboxSpeaker() = default;

void DosboxSpeaker::addEdges(const uint64_t* cycles, size_t count) {
    for (size_t e = 0; e < count; ++e) impl_->add(cycles[e]);
}

void DosboxSpeaker::renderBefore(uint64_t cycle) {
    impl_->playUntil(std::max(cycle, impl_->lastCycle) / impl_->cyclesPerMs);
}

void DosboxSpeaker::finish(uint64_t cycle) {
    cycle = std::max(cycle, impl_->lastCycle);
    impl_->limit = (cycle * SamplesPerMillisecond + impl_->cyclesPerMs / 2) / impl_->cyclesPerMs;
    // The millisecond the sound ends in is played whole, and cut.
    impl_->playUntil(cycle / impl_->cyclesPerMs + 1);
}

uint64_t DosboxSpeaker::edges() const { return impl_->edgeCount; }
uint64_t DosboxSpeaker::samplesEmitted() const { return impl_->emitted; }
uint64_t DosboxSpeaker::clippedSamples() const { return impl_->railSamples; }
const std::string& DosboxSpeaker::failure() const {
    static const std::string none;
    return none;
}
uint64_t DosboxSpeaker::droppedEdges() const { return impl_->dropped; }

}  // namespace sim
