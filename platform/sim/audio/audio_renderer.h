// Turns the speaker cone's movements, stamped with CPU cycles, into 16-bit
// PCM: band-limited, through a model of a PC speaker's response, streamed in
// small blocks; a routine call's movements at once (audio_renderer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/edge_renderer.h"
#include "speaker_facts.h"

namespace sim {

class AudioRenderer : public EdgeRenderer {
public:
    // The rate (EdgeRenderer::OutputRate) and the speaker's response are in
    // speaker_facts.h.

    // `cpuClockHz` must exceed OutputRate; `initialLevel` is the cone's
    // position before the first edge (true: pushed out by port 61h bit 1).
    AudioRenderer(uint64_t cpuClockHz, bool initialLevel, Sink sink);
    ~AudioRenderer() override;
    AudioRenderer(const AudioRenderer&) = delete;
    AudioRenderer& operator=(const AudioRenderer&) = delete;

    // `count` edges in time order; each one moves the cone to the other
    // position. A cycle earlier than one already seen counts as that one.
    void addEdges(const uint64_t* cycles, size_t count) override;
    // One routine call's edges, at base + offsets[i]. The same offsets again
    // (the same key, or what they hold) are the same call, rendered from a
    // table after its first two.
    void addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t key) override;
    // No edge will come before `cycle`: renders what is final by then.
    void renderBefore(uint64_t cycle) override;
    // Ends the sound at `cycle`: after it the sink has received exactly
    // samplesFor(cycle) samples in all. Nothing may be added afterwards.
    void finish(uint64_t cycle) override;

    // The number of output samples that `cycle` cycles of sound last.
    static uint64_t samplesFor(uint64_t cycle, uint64_t cpuClockHz);

    // For tests: each block's samples also before their rounding to 16 bits
    // (full scale 32767), just before the sink gets them.
    using UnroundedSink = std::function<void(const double* samples, size_t count)>;
    void onUnrounded(UnroundedSink sink);

    uint64_t edges() const override;
    uint64_t samplesEmitted() const override;
    uint64_t clippedSamples() const override;
    const std::string& failure() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
