// What the speaker hands its sound to: the cone's movements, stamped with CPU
// cycles, turned into 16-bit PCM at OutputRate by one model of a speaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speaker_facts.h"

namespace sim {

class EdgeRenderer {
public:
    static constexpr unsigned OutputRate = SpeakerSound::OutputRate;
    // Receives the rendered samples in time order, a block at a time.
    using Sink = std::function<void(const int16_t* samples, size_t count)>;

    virtual ~EdgeRenderer() = default;
    // `count` edges in time order; each one moves the cone to the other
    // position. A cycle earlier than one already seen counts as that one.
    virtual void addEdges(const uint64_t* cycles, size_t count) = 0;
    // The same for edges at base + offsets[0], base + offsets[1], ...
    // `key`, where not 0, names the offsets: a call given the same key again
    // has the same offsets (a key is never given to others), so a renderer
    // may know the call again without reading them.
    virtual void addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t /*key*/) {
        uint64_t cycles[256];
        for (size_t done = 0; done < count;) {
            const size_t part = count - done < 256 ? count - done : 256;
            for (size_t i = 0; i < part; ++i) cycles[i] = base + offsets[done + i];
            addEdges(cycles, part);
            done += part;
        }
    }
    // No edge will come before `cycle`: renders what is final by then.
    virtual void renderBefore(uint64_t cycle) = 0;
    // Ends the sound at `cycle`: after it the sink has received exactly
    // samplesFor(cycle) samples in all. Nothing may be added afterwards.
    virtual void finish(uint64_t cycle) = 0;

    virtual uint64_t edges() const = 0;
    virtual uint64_t samplesEmitted() const = 0;
    // Samples where the model's output reached its limit (full scale, or a
    // rail of the level).
    virtual uint64_t clippedSamples() const = 0;
    // Empty while the sound is rendered; else why it stopped: nothing more
    // reaches the sink, not even at finish.
    virtual const std::string& failure() const = 0;
};

// The speaker a model sounds through: a PC's cone, or an emulator's speaker
// at its fixed cycles a millisecond.
struct SpeakerModel {
    enum Kind { Cone, Dosbox, Staging };
    Kind kind = Cone;
    uint32_t cyclesPerMillisecond = 0;  // the emulators' alone
};

// Makes the renderer for a model's speaker (audio/speaker_renderer.h, linked
// where sound is rendered); a program without sound has none (nullptr).
using RendererMaker = std::unique_ptr<EdgeRenderer> (*)(uint64_t cpuClockHz, SpeakerModel speaker,
                                                        bool initialLevel, EdgeRenderer::Sink sink);

}  // namespace sim
