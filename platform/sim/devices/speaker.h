// The PC speaker behind port 61h, turned into sound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host_audio/audio_output.h"
#include "audio/edge_renderer.h"
#include "devices/pc_facts.h"

namespace sim {

// The cone follows port 61h bit 1 (speaker data) while bit 0 (timer 2 gate)
// is clear: with the gate clear, timer 2's output is held high and the
// speaker sees bit 1 alone. Timer 2 itself (PIT channel 2) is not modelled:
// while the gate is set the cone is held at rest, silent, instead of playing
// a tone of the timer's frequency. Every write is stamped with the CPU cycle
// at which it happened; the sound is rendered from those stamps,
// band-limited, through a model of the speaker's response (see
// audio_renderer.cpp), at 48 kHz to the output that the PC_SPEAKER setting
// names.
class Speaker {
public:
    using SampleSink = std::function<void(const int16_t* samples, size_t count)>;

    // `output`: "" or "audio" (the default sound device, paced to real
    // time, opened with `openDevice`: none without one), a path ending in
    // ".wav" (a 16-bit mono WAV file, as fast as it renders; never one of the
    // files `isInput` names), "-" (a WAV file on standard output), or "none".
    // Problems opening the output are reported once on `diagnostics` and the
    // program goes on without sound.
    // The sound is rendered by what `makeRenderer` makes: without one (a
    // program that makes no sound), a WAV file asked for is made empty, and a
    // move of the cone is a sound that cannot be rendered.
    // `model`: the speaker the sound is rendered for (a PC's cone unless
    // said otherwise).
    // `sourceMode`: the permissions of what the sound is made from (the
    // voice file), which a new WAV file is no more readable than.
    Speaker(const std::string& output, uint64_t cpuClockHz, uint8_t initialPort61, RendererMaker makeRenderer,
            std::ostream& diagnostics, const InputCheck& isInput = nullptr, SoundDeviceOpener openDevice = nullptr,
            SpeakerModel model = {}, int sourceMode = -1);
    // Renders into `sink` (48 kHz, mono, 16-bit) with `makeRenderer`'s
    // renderer, for tests and tools.
    Speaker(SampleSink sink, uint64_t cpuClockHz, uint8_t initialPort61, RendererMaker makeRenderer,
            SpeakerModel model = {});
    ~Speaker();
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;

    // Whether `output` is a value the PC_SPEAKER setting accepts.
    static bool validOutput(const std::string& output, std::string* error);
    // Whether `output` names a WAV file (made even when nothing is played).
    static bool isWavFile(const std::string& output) {
        return output == StandardOutputName ||
               (output.size() > 4 && output.compare(output.size() - 4, 4, ".wav") == 0);
    }
    // Where port 61h puts the cone: out with bit 1 set and the timer 2 gate
    // clear.
    static bool coneLevel(uint8_t port61) { return (port61 & (Port61::Timer2Gate | Port61::SpeakerData)) == Port61::SpeakerData; }

    static constexpr unsigned SampleRate = EdgeRenderer::OutputRate;

    // Called for every write, tens of millions of times a second, with no
    // branch that depends on the value: the cycle is stored in any case and
    // kept only when the cone moves.
    void port61Written(uint64_t cycle, uint8_t value) {
        const bool level = coneLevel(value);
        *edgeCursor_ = cycle;
        edgeCursor_ += level != level_;
        level_ = level;
        if (edgeCursor_ == edgeEnd_ || cycle >= renderDueCycle_) flush(cycle);
    }

    // Writes already turned into the cone's moves: edges at entry + each
    // offset (in time order), the cone then at `levelAfter` and the last
    // write at entry + `lastWrite`; as port61Written for each write.
    // Every call's moves go to the renderer as one call: it renders a call
    // it has seen before at once, from a table. `key` (0: none) names the
    // offsets as EdgeRenderer::addEdgesAfter says.
    void port61Moves(uint64_t entry, const uint32_t* offsets, size_t count, bool levelAfter, uint32_t lastWrite,
                     uint64_t key) {
        if (count != 0) addMoves(entry, offsets, count, key);
        level_ = levelAfter;
        if (edgeCursor_ == edgeEnd_ || entry + lastWrite >= renderDueCycle_) flush(entry + lastWrite);
    }
    // Where the cone stands after the writes so far.
    bool coneOut() const { return level_; }

    // Renders everything up to `cycle` and drains the output (plays out the
    // queued sound, or completes the file). Later writes are ignored.
    void finish(uint64_t cycle);

    struct Statistics {
        uint64_t edges = 0;           // changes of the cone's position
        uint64_t samples = 0;         // output samples rendered
        uint64_t clippedSamples = 0;  // of them, beyond full scale
    };
    Statistics statistics() const;

    // Whether a WAV file was asked for and could not be made whole, or the
    // sound could not be rendered (after finish): the sound meant to be
    // heard or kept is lost, and the run fails.
    bool outputFailed() const;

private:
    struct Impl;
    void start(uint8_t initialPort61);
    void flush(uint64_t cycle);
    void addMoves(uint64_t entry, const uint32_t* offsets, size_t count, uint64_t key);

    bool level_ = false;
    uint64_t* edgeCursor_ = nullptr;
    uint64_t* edgeEnd_ = nullptr;
    uint64_t renderDueCycle_ = UINT64_MAX;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
