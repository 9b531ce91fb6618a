#include "pauses.h"

#include <algorithm>
#include <cmath>

namespace vox {

namespace {

// The move from speech (0) to parked (1) at the share u of the ramp: the
// integral of a Hann window, whose spectrum falls off faster than a raised
// cosine's (its slope and curvature both start and end at 0).
double rampShare(double u) {
    u = std::min(1.0, std::max(0.0, u));
    return u - std::sin(2 * M_PI * u) / (2 * M_PI);
}

}  // namespace

std::vector<float> parkedShares(const float* source, size_t count, double samplesPerSecond,
                                const PauseSettings& settings) {
    std::vector<float> parked(count, 0.0f);
    if (count == 0) return parked;
    const size_t frame = std::max<size_t>(1, size_t(std::lround(samplesPerSecond / 100)));
    const size_t frames = (count + frame - 1) / frame;
    // Each frame: 0 quiet, 1 a little louder, 2 sound.
    std::vector<int> loudness(frames);
    for (size_t f = 0; f < frames; ++f) {
        const size_t from = f * frame, to = std::min(count, from + frame);
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += double(source[i]) * source[i];
        const double db = 10 * std::log10(sum / double(to - from) + 1e-30);
        loudness[f] = db < settings.quietDb ? 0 : db < settings.breakDb ? 1 : 2;
    }
    // Quiet runs: frames of 0, with runs of 1 no longer than 2 frames inside.
    const size_t shortestRun = size_t(std::ceil(settings.minimumSeconds * 100));
    const size_t ramp = std::max<size_t>(1, size_t(settings.rampSeconds * samplesPerSecond));
    const size_t guard = size_t(settings.guardSeconds * samplesPerSecond);
    auto park = [&](size_t from, size_t to, bool rampIn, bool rampOut) {
        // Samples [from, to) of quiet: parked between the ramps.
        const size_t start = rampIn ? from + guard : from, end = rampOut ? to - guard : to;
        if (end <= start || (rampIn && rampOut && end - start < 2 * ramp) || (rampIn != rampOut && end - start < ramp))
            return;
        for (size_t i = start; i < end; ++i) {
            double share = 1;
            if (rampIn && i - start < ramp) share = rampShare(double(i - start + 1) / double(ramp + 1));
            if (rampOut && end - i <= ramp) share = std::min(share, rampShare(double(end - i) / double(ramp + 1)));
            parked[i] = std::max(parked[i], float(share));
        }
    };
    for (size_t f = 0; f < frames;) {
        if (loudness[f] != 0) {
            ++f;
            continue;
        }
        size_t g = f, lastQuiet = f;
        while (g < frames && loudness[g] < 2) {
            if (loudness[g] == 0) lastQuiet = g;
            else if (g - lastQuiet > 2) break;
            ++g;
        }
        const size_t end = lastQuiet + 1;  // the run is frames [f, end)
        const bool leading = f == 0, trailing = end == frames;
        if (leading || trailing || end - f >= shortestRun)
            park(f * frame, std::min(count, end * frame), !leading, !trailing);
        f = std::max(end, f + 1);
    }
    // The block's ends are parked whatever lies there, with a ramp into the
    // sound (a block is cut at its quietest, but it may still have sound).
    const size_t edge = std::min(ramp, count / 2);
    for (size_t i = 0; i < edge; ++i) {
        const float share = float(rampShare(1 - double(i) / double(edge)));
        parked[i] = std::max(parked[i], share);
        parked[count - 1 - i] = std::max(parked[count - 1 - i], share);
    }
    return parked;
}

}  // namespace vox
