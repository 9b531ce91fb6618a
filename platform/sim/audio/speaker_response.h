// The PC speaker's response as the simulated PC renders it (speaker_facts.h:
// 3rd-order Butterworth high-pass and low-pass), as second-order sections,
// for every renderer that applies it.
#pragma once

#include <cmath>

#include "speaker_facts.h"

namespace sim {

// One second-order section, transposed direct form II.
struct Section {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    double run(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// 3rd-order Butterworth by the bilinear transform, prewarped at the cutoff:
// a first-order section and a second-order one with Q = 1.
static_assert(SpeakerSound::FilterOrder == 3, "the speaker's filters are built of these sections");
inline void butterworth3(double cutoffHz, double rateHz, bool highPass, Section* first, Section* second) {
    const double k = std::tan(M_PI * cutoffHz / rateHz);
    first->a1 = (k - 1) / (k + 1);
    if (highPass) {
        first->b0 = 1 / (k + 1);
        first->b1 = -first->b0;
    } else {
        first->b0 = k / (k + 1);
        first->b1 = first->b0;
    }
    const double q = 1.0;
    const double norm = 1 / (1 + k / q + k * k);
    second->a1 = 2 * (k * k - 1) * norm;
    second->a2 = (1 - k / q + k * k) * norm;
    if (highPass) {
        second->b0 = norm;
        second->b1 = -2 * norm;
        second->b2 = norm;
    } else {
        second->b0 = k * k * norm;
        second->b1 = 2 * second->b0;
        second->b2 = second->b0;
    }
}

// The whole response at `rateHz` in three sections, run in order: the two
// first-order sections joined in the first.
inline void speakerResponse(double rateHz, Section sections[3]) {
    Section highFirst, lowFirst;
    butterworth3(SpeakerSound::HighPassHz, rateHz, true, &highFirst, &sections[1]);
    butterworth3(SpeakerSound::LowPassHz, rateHz, false, &lowFirst, &sections[2]);
    Section& both = sections[0];
    both.b0 = highFirst.b0 * lowFirst.b0;
    both.b1 = highFirst.b0 * lowFirst.b1 + highFirst.b1 * lowFirst.b0;
    both.b2 = highFirst.b1 * lowFirst.b1;
    both.a1 = highFirst.a1 + lowFirst.a1;
    both.a2 = highFirst.a1 * lowFirst.a1;
}

}  // namespace sim
