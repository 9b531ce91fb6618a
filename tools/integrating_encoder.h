// voxmake's encoder for a speaker that integrates: DOSBox's, whose level
// moves toward one rail or the other at a fixed speed while the speaker bit
// says so (platform/sim/audio/dosbox_speaker.h). There a byte sets a change of
// level, not a level, so the bytes are chosen by what each one does to the
// running level: every value's steps, and the last step's state held through
// the player's loop, ramp the level from where the sample starts; the encoder
// keeps its own copy of the level (rails included), and picks, sample by
// sample, the byte whose ramp stays closest to the recording over the sample
// and ends nearest where the next one begins. The level in DOSBox is an
// open-loop integral, so the model is exact to a fraction of a cycle (the
// period is the one measured on the model, skipped I/O delays included), and
// each block begins by parking the level on the low rail (value 0, all steps
// off), where the model and DOSBox agree again whatever came before; it
// parks there too in the recording's pauses and at the block's end
// (pauses.h), where the speaker is left off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pauses.h"
#include "weighting.h"

namespace vox {

// voxbeep's playback at one count on such a model, read off its port writes:
// when each step's state holds, and how fast the level moves (the speaker's
// own facts are sim::IntegratingSpeaker's).
struct IntegratingPlayback {
    std::string cpu;
    unsigned bits = 0;
    double samplesPerSecond = 0;
    double periodCycles = 0;  // the mean sample period
    double stepCycles = 0;    // from one step's write to the next
    double stateCycles = 0;   // a step's state on average, less its share of the skipped delays
    double slope = 0;         // level units a cycle while the bit holds
    double rail = 0;
    std::vector<uint8_t> speakerOn;  // 256 * bits
    bool stepOn(unsigned value, unsigned step) const { return speakerOn[size_t(value) * bits + step] != 0; }
};

// Whether `cpu` names a model whose speaker integrates (a DOSBox one).
bool integratingModel(const std::string& cpu);

// Runs voxbeep on the model at `bits` steps (0: the count the model's files
// play best at, sim::IntegratingSpeaker::playSteps) and
// reads the speaker's model off its port writes. False with a message.
bool measureIntegratingPlayback(const std::string& cpu, unsigned bits, IntegratingPlayback* speaker,
                               std::string* error);

// How the search weighs and where it keeps the level; the figures are the
// ones bench/voice_quality.md's DOSBox section measured best.
struct IntegratingSettings {
    // The recording's full scale as a share of the rail: above 1, the few
    // loudest peaks clip at the rails, and the rest of the speech stands
    // further above the level's steps (at 3000 cycles, narrow dB over ten
    // espeak-ng sentences: 1.0 16.4, 1.1 16.9, 1.2 17.1, 1.3 17.1, 1.4 16.8).
    double fullScale = 1.3;
    // The error of each sample's mean level is weighted by a filter of
    // `weightingTaps` taps whose response is 1 over speechLow-speechHigh and
    // the A-weighting elsewhere (at most 1, at least floorWeight): DOSBox
    // plays the whole band up to half the sample rate, where an error the
    // search may leave (as it did under a weighting of the speech band
    // alone) is a whine at that frequency louder than the speech, so the
    // error it cannot avoid goes where the ear hears least, below 300 Hz
    // (bench/voice_quality.md's DOSBox section has the figures).
    unsigned weightingTaps = 16;
    double speechLow = SpeechBand.low, speechHigh = SpeechBand.high;
    double floorWeight = 0.05;
    double weightingEdge = 100;       // Hz either side of each edge, a raised sine
    double endWeight = 0.25;          // the level's error where the sample ends, against the mean's
    unsigned anchorSamples = 2;       // value 0 at a block's start: the level on the low rail
    size_t beams = 8;                 // paths the search keeps (4: the same narrow dB, 0.4 less whole band at 6000)
    bool prune = true;                // false: every ramp of every path weighed (for tests)
    PauseSettings pauses;             // where the level parks on the low rail
};

// The bytes of one block; `source` at the playback rate, full scale +-1.
std::vector<uint8_t> encodeIntegratingBlock(const float* source, size_t count, const IntegratingPlayback& speaker,
                                            const IntegratingSettings& settings = IntegratingSettings());

// The level at the end of every sample of `bytes` from the low rail, as the
// encoder's model has it (for tests).
std::vector<double> integratingLevels(const uint8_t* bytes, size_t count, const IntegratingPlayback& speaker);

}  // namespace vox
