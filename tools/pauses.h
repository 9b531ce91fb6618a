// Where a block's speaker is parked: the quiet stretches of the recording,
// and the block's two ends (where playback stops between blocks and before
// and after the file). A speaker held at one level makes no sound; the move
// to and from that level is a smooth ramp (the integral of a Hann window) slow enough to lie below what the
// speaker passes and the ear hears (a few tens of Hz), so that it neither
// clicks nor thumps. Both encoders park: the PC's at value 0 (the speaker off
// for the whole sample), the integrating one on DOSBox's low rail.
#pragma once

#include <cstddef>
#include <vector>

namespace vox {

struct PauseSettings {
    // A pause holds frames of 10 ms below quietDb (RMS against full scale)
    // for at least minimumSeconds; within it a frame up to breakDb does not
    // end it unless it lasts longer than 20 ms. Speech stays where it is: a
    // quiet consonant beside a pause is louder than quietDb, and the ramps lie
    // inside the pause, guardSeconds from its ends.
    double quietDb = -50, breakDb = -40;
    double minimumSeconds = 0.3;
    double rampSeconds = 0.03, guardSeconds = 0.01;
};

// For each of `count` samples at `samplesPerSecond`, how far the speaker is
// parked: 0 in speech, 1 parked, a ramp between. The block's first
// and last samples are always parked, and its leading and trailing quiet
// too whatever its length.
std::vector<float> parkedShares(const float* source, size_t count, double samplesPerSecond,
                                const PauseSettings& settings = PauseSettings());

}  // namespace vox
