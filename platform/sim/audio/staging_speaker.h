// DOSBox Staging 0.82's PC speaker, its "impulse" model, as it turns port
// 61h into sound: a linear instrument, unlike DOSBox 0.74's. Every change of
// the speaker bit is a band-limited step of the same height, placed at its
// time rounded down to a grid of 1/32 of a sample of the speaker's 32 kHz
// stream (0.98 us); the stream is a running sum of the steps' impulses that
// leaks a thousandth a sample; the mixer takes it to 48 kHz and applies the
// same 3rd-order Butterworth high-pass at 120 Hz and low-pass at 4.3 kHz as
// the simulated PC's own speaker (speaker_facts.h).
#pragma once

#include <memory>

#include "audio/edge_renderer.h"

namespace sim {

class StagingSpeaker : public EdgeRenderer {
public:
    static constexpr unsigned StreamRate = 32000;  // the speaker's own stream, samples a second
    static constexpr unsigned GridPerSample = 32;  // step positions a stream sample
    static constexpr unsigned ImpulseSamples = 100;
    static constexpr float Leak = 0.999f;          // the running sum kept from one sample to the next
    static constexpr float StepHeight = 16383.0f;  // half of 16-bit full scale

    // `cyclesPerMillisecond`: Staging's cpu_cycles setting, the emulated
    // millisecond starting at cycle 0. `initialLevel`: the speaker bit
    // before the first edge.
    StagingSpeaker(uint32_t cyclesPerMillisecond, bool initialLevel, Sink sink);
    ~StagingSpeaker() override;

    void addEdges(const uint64_t* cycles, size_t count) override;
    void renderBefore(uint64_t cycle) override;
    void finish(uint64_t cycle) override;
    uint64_t edges() const override;
    uint64_t samplesEmitted() const override;
    uint64_t clippedSamples() const override;
    const std::string& failure() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
