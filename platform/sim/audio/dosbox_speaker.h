// DOSBox 0.74's PC speaker, as it turns port 61h into sound: a different
// instrument from a PC's cone. Every change of the port's two speaker bits
// is an entry in the current emulated millisecond (at most 1024 of them; the
// rest are dropped), stamped with the share of the millisecond gone by; once
// a millisecond, the entries are played into its output samples: the level
// moves toward +5000 (speaker bit set) or -5000 at 10000 / 0.070 units a
// millisecond, stops at the rail it heads for, and each output sample is the
// level's average over its span. The arithmetic is DOSBox's own, in single
// precision where it works in single precision, so that a rendering predicts
// its recording: the level is an integral of the pulse pattern with nothing
// to pull it back, and a difference in the last bit would add up.
#pragma once

#include <functional>
#include <memory>

#include "audio/edge_renderer.h"

namespace sim {

class DosboxSpeaker : public EdgeRenderer {
public:
    static constexpr unsigned EntriesPerMillisecond = 1024;
    static constexpr float Rail = 5000.0f;
    // The level's speed: a full swing in 70 us.
    static constexpr double LevelPerMillisecond = 2 * 5000.0 / 0.070;

    // `cyclesPerMillisecond`: DOSBox's cycles=fixed setting, the emulated
    // millisecond starting at cycle 0. `initialLevel`: the speaker bit before
    // the first edge (DOSBox's level itself starts at 0, between the rails).
    DosboxSpeaker(uint32_t cyclesPerMillisecond, bool initialLevel, Sink sink);
    ~DosboxSpeaker() override;

    void addEdges(const uint64_t* cycles, size_t count) override;
    void addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t key) override;
    void renderBefore(uint64_t cycle) override;
    void finish(uint64_t cycle) override;
    uint64_t edges() const override;
    uint64_t samplesEmitted() const override;
    uint64_t clippedSamples() const override;
    const std::string& failure() const override;  // it cannot fail: always empty
    // Entries dropped by the cap of 1024 a millisecond.
    uint64_t droppedEdges() const;
    // For tests: each sample also before its truncation to 16 bits, just
    // before the sink gets them.
    using UnroundedSink = std::function<void(const double* samples, size_t count)>;
    void onUnrounded(UnroundedSink sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
