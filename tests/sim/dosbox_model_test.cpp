// The simulated PC as DOSBox: the I/O delay of its normal core, its PC
// speaker's level (slewed, stopped at the rails, capped at 1024 changes a
// millisecond), and the sample period voxbeep plays at, against the one
// measured in DOSBox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/dosbox_speaker.h"
#include "cpu/cpu_models.h"
#include "simulated_pc.h"
#include "support/sample_period.h"

namespace {

// DOSBox 0.74 skips the delay where fewer than three delays' cycles are left
// in the slice; Staging cuts it to the cycles left.
TEST(DosboxIoDelay, IsTheCoresDelayUnlessTheSliceEndsFirst) {
    using Rule = sim::DosboxTiming::NearSliceEnd;
    struct Case {
        uint32_t cycles;
        Rule rule;
        bool write;
        uint64_t remaining;
        uint32_t delay;
    } cases[] = {
        {3000, Rule::Skip, true, 3000, 2},   {3000, Rule::Skip, true, 6, 2},     {3000, Rule::Skip, true, 5, 0},
        {3000, Rule::Skip, false, 3000, 2},  {6000, Rule::Skip, true, 6000, 4},  {6000, Rule::Skip, true, 11, 0},
        {12000, Rule::Skip, true, 100, 8},   {12000, Rule::Skip, false, 100, 11},
        {0, Rule::Skip, true, 100, 0},  // a PC model: none
        {6000, Rule::Clamp, true, 11, 4},    {6000, Rule::Clamp, true, 3, 3},    {6000, Rule::Clamp, false, 1, 1},
    };
    for (const Case& c : cases) {
        sim::DosboxTiming timing = sim::dosbox074Timing(c.cycles, 0, 0, 0);
        timing.nearSliceEnd = c.rule;
        EXPECT_EQ(timing.ioDelay(c.write, c.remaining), c.delay)
            << c.cycles << (c.write ? " write, " : " read, ") << c.remaining << " remaining"
            << (c.rule == Rule::Clamp ? ", clamped" : "");
    }
}

// DOSBox's speaker at cycles=fixed 3000, the bit clear at first: the samples
// it makes of `edges` up to `end`.
std::vector<int16_t> render(const std::vector<uint64_t>& edges, uint64_t end) {
    std::vector<int16_t> out;
    sim::DosboxSpeaker speaker(3000, false, [&](const int16_t* s, size_t n) { out.insert(out.end(), s, s + n); });
    speaker.addEdges(edges.data(), edges.size());
    speaker.finish(end);
    EXPECT_EQ(out.size(), end * 48 / 3000);
    return out;
}

// From rest (0) the level climbs at 5000 units in 35 us, stays on the rail,
// and falls to the other rail in 70 us: each output sample (48 a
// millisecond) the level's mean over its span, truncated (on a rail, single
// precision leaves 4999 now and then, as in DOSBox).
TEST(DosboxSpeaker, SlewsToTheRailAndStopsThere) {
    const std::vector<int16_t> out = render({0, 1500}, 3000);  // up at 0, down at half a millisecond
    EXPECT_NEAR(out[0], 142857.0 * (1.0 / 48) / 2, 15);        // a ramp from 0 over the first sample
    for (int k = 2; k < 24; ++k) EXPECT_GE(out[k], 4999) << k;
    EXPECT_GT(out[24], 0);  // the fall takes 70 us: more than three samples
    EXPECT_LT(out[27], 0);
    for (int k = 28; k < 48; ++k) EXPECT_LE(out[k], -4999) << k;
}

// 2001 changes in one millisecond: the first 1024 are kept and the rest
// dropped, so the level ends on the 1024th (down), not on the last (up), and
// keeps going there.
TEST(DosboxSpeaker, KeepsAtMost1024ChangesAMillisecond) {
    std::vector<uint64_t> edges;
    for (uint64_t e = 0; e < 2001; ++e) edges.push_back(e);
    std::vector<int16_t> out;
    sim::DosboxSpeaker speaker(3000, false, [&](const int16_t* s, size_t n) { out.insert(out.end(), s, s + n); });
    speaker.addEdges(edges.data(), edges.size());
    speaker.finish(6000);
    EXPECT_EQ(speaker.droppedEdges(), 2001u - 1024u);
    EXPECT_EQ(speaker.edges(), 2001u);
    ASSERT_EQ(out.size(), 96u);
    for (int k = 48; k < 96; ++k) EXPECT_LE(out[k], -4999) << k;
    // The next change after the cap moves it from the port's real state
    // (up, after 2001 changes) to down.
    std::vector<int16_t> after;
    sim::DosboxSpeaker again(3000, false, [&](const int16_t* s, size_t n) { after.insert(after.end(), s, s + n); });
    again.addEdges(edges.data(), edges.size());
    const uint64_t next[] = {3000 + 1500};
    again.addEdges(next, 1);
    again.finish(9000);
    for (int k = 48; k < 96; ++k) EXPECT_LE(after[k], -4999) << k;
}

// DOSBox 0.74's speaker the plain way, as its source reads: every change an
// entry of its millisecond (the first 1024 kept), stamped with its share of
// the millisecond, each millisecond played piece by piece into 48 samples.
// Each sample before its truncation, and truncated.
struct PlainDosbox {
    std::vector<double> unrounded;
    std::vector<int16_t> pcm;
};
PlainDosbox plainDosbox(uint32_t cyclesPerMs, const std::vector<uint64_t>& edges, uint64_t end) {
    const float speed = float((5000.0f * 2) / 0.070f), span = 1.0001f / 48;
    PlainDosbox out;
    float wanted = 0, current = 0;
    bool level = false;
    size_t e = 0;
    const uint64_t samples = (end * 48 + cyclesPerMs / 2) / cyclesPerMs;
    for (uint64_t ms = 0; ms <= end / cyclesPerMs; ++ms) {
        std::vector<float> index, volume;
        for (; e < edges.size() && edges[e] < (ms + 1) * cyclesPerMs; ++e) {
            level = !level;
            if (index.size() == 1024) continue;
            index.push_back(float(int64_t(edges[e] - ms * cyclesPerMs)) / float(cyclesPerMs));
            volume.push_back(level ? 5000.0f : -5000.0f);
        }
        float base = 0;
        size_t next = 0;
        for (int k = 0; k < 48; ++k) {
            float at = base;
            base += span;
            double value = 0;
            while (at < base) {
                if (next < index.size() && index[next] <= at) {
                    wanted = volume[next++];
                    continue;
                }
                const float pieceEnd = next < index.size() && index[next] < base ? index[next] : base;
                const float length = pieceEnd - at, difference = wanted - current;
                if (difference == 0) {
                    value += current * length;
                    at += length;
                    continue;
                }
                const float time = std::fabs(difference) / speed;
                if (time <= length) {
                    value += time * current;
                    value += time * difference / 2;
                    at += time;
                    current = wanted;
                } else {
                    value += current * length;
                    if (difference < 0) {
                        value -= (speed * length * length) / 2;
                        current -= speed * length;
                    } else {
                        value += (speed * length * length) / 2;
                        current += speed * length;
                    }
                    at += length;
                }
            }
            if (out.pcm.size() < samples) {
                out.unrounded.push_back(value / span);
                out.pcm.push_back(int16_t(value / span));
            }
        }
    }
    return out;
}

// What voxbeep's routines make DOSBox's port do at each fixed count: `steps`
// writes a sample, one every `period / steps` cycles or so, each sample's
// pulses the first-order pattern of a value; values that ride the rails,
// values near the middle that keep the level between them for long, and
// the odd cases: bursts past 1024 changes a millisecond, edges at one cycle
// or earlier than the last, calls out of order, silences, renders asked for
// between. Returns the cycle the stream ends at.
template <typename Speaker>
uint64_t playStream(Speaker& speaker, uint32_t cyclesPerMs, unsigned steps, double period, double seconds) {
    uint32_t noise = 7;
    double cycle = cyclesPerMs / 10.0;
    bool level = false;
    unsigned accumulator = 0;
    std::vector<uint32_t> offsets;
    const size_t count = size_t(seconds * 1000 * cyclesPerMs / period);
    for (size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) * period / (cyclesPerMs * 1000.0);
        // Near the middle for the first half (the level between the rails),
        // speech-like swings after.
        const double swing = t < seconds / 2 ? 3 : 90;
        const unsigned value = unsigned(std::lround(std::clamp(
            127.5 + swing * std::sin(2 * M_PI * 170 * t) + double(noise >> 28) - 7.5, 0.0, 255.0)));
        const uint64_t entry = uint64_t(cycle);
        offsets.clear();
        for (unsigned k = 0; k < steps; ++k) {
            accumulator += value;
            const bool on = accumulator >= 255;
            if (on) accumulator -= 255;
            if (on != level) offsets.push_back(uint32_t(std::lround(k * period * 0.9 / steps))), level = on;
        }
        if (i % 501 == 250 && offsets.size() > 2) std::swap(offsets[1], offsets.back());  // out of order
        const uint64_t at = i % 733 == 100 ? entry - 40 : entry;                            // before the last edge
        if (i % 1000 == 999) {
            // A burst: a change every cycle for 1.5 ms, some at one cycle,
            // some before the last.
            std::vector<uint64_t> burst;
            for (uint64_t c = 0; c < cyclesPerMs * 3 / 2; ++c) burst.push_back(entry + c - (c % 7 == 3 ? 2 : 0));
            speaker.addEdges(burst.data(), burst.size());
            level = level != (burst.size() % 2 != 0);
        } else if (i % 3 == 0) {
            std::vector<uint64_t> loose;
            for (uint32_t o : offsets) loose.push_back(entry + o);
            speaker.addEdges(loose.data(), loose.size());
        } else {
            speaker.addEdgesAfter(at, offsets.data(), offsets.size(), 0);
        }
        cycle += period;
        if (i % 2000 == 1500) cycle += cyclesPerMs * 20.5;  // a silence
        if (i % 37 == 0) speaker.renderBefore(uint64_t(cycle));
    }
    return uint64_t(cycle) + 77;
}

// Keeps the edges as the speaker takes them (one earlier than the last, or
// than a render asked for, counts as that one).
struct EdgeKeeper {
    sim::DosboxSpeaker& speaker;
    std::vector<uint64_t> edges;
    uint64_t floor = 0;
    void keep(uint64_t c) { edges.push_back(floor = std::max(c, floor)); }
    void addEdges(const uint64_t* c, size_t n) {
        for (size_t i = 0; i < n; ++i) keep(c[i]);
        speaker.addEdges(c, n);
    }
    void addEdgesAfter(uint64_t base, const uint32_t* o, size_t n, uint64_t key) {
        for (size_t i = 0; i < n; ++i) keep(base + o[i]);
        speaker.addEdgesAfter(base, o, n, key);
    }
    void renderBefore(uint64_t c) {
        floor = std::max(floor, c);
        speaker.renderBefore(c);
    }
};

// At both counts, on every kind of stretch, the speaker's samples before
// their truncation are the plain loop's within -100 dB of the signal, and
// truncated the same but where the sum's last bit truncates the other way.
TEST(DosboxSpeaker, PlaysAsDosboxsOwnLoop) {
    struct Case {
        uint32_t cycles;
        unsigned steps;
        double period;
    } cases[] = {{3000, 93, 401.080}, {6000, 127, 787.808}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        std::vector<double> unrounded;
        std::vector<int16_t> pcm;
        sim::DosboxSpeaker speaker(c.cycles, false, [&](const int16_t* s, size_t n) { pcm.insert(pcm.end(), s, s + n); });
        speaker.onUnrounded([&](const double* s, size_t n) { unrounded.insert(unrounded.end(), s, s + n); });
        EdgeKeeper keeper{speaker, {}};
        const uint64_t end = playStream(keeper, c.cycles, c.steps, c.period, 1.0);
        speaker.finish(end);
        EXPECT_GT(speaker.droppedEdges(), 0u);
        const PlainDosbox plain = plainDosbox(c.cycles, keeper.edges, end);
        ASSERT_EQ(pcm.size(), plain.pcm.size());
        ASSERT_EQ(unrounded.size(), pcm.size());
        double error = 0, signal = 0;
        size_t differ = 0;
        int worst = 0;
        for (size_t n = 0; n < pcm.size(); ++n) {
            error += (unrounded[n] - plain.unrounded[n]) * (unrounded[n] - plain.unrounded[n]);
            signal += plain.unrounded[n] * plain.unrounded[n];
            const int d = std::abs(int(pcm[n]) - int(plain.pcm[n]));
            differ += d != 0;
            worst = std::max(worst, d);
        }
        EXPECT_LT(10 * std::log10(error / signal + 1e-300), -100);
        EXPECT_LE(worst, 1);
        EXPECT_LT(differ, pcm.size() / 1000);
    }
}

// voxbeep's sample period on the models against DOSBox's, measured with a
// square wave in tests/dos/voxbeep_dosbox_speech.py: 401.080 cycles at 93
// steps and 3000, 787.808 at 127 and 6000.
TEST(DosboxModels, PlayAtTheSamplePeriodMeasuredInDosbox) {
    struct Case {
        const char* cpu;
        unsigned bits;
        double period;
    } cases[] = {{"dosbox3000", 93, 401.080}, {"dosbox6000", 127, 787.808}};
    for (const Case& c : cases) {
        const double period = testsupport::samplePeriod(c.cpu, c.bits);
        EXPECT_NEAR(period / c.period, 1.0, 3e-4) << c.cpu << ": " << period << " cycles a sample";
        sim::IntegratingSpeaker speaker;
        ASSERT_TRUE(sim::integratingSpeakerOf(c.cpu, &speaker));
        EXPECT_EQ(speaker.rail, 5000.0);
    }
    sim::IntegratingSpeaker speaker;
    EXPECT_FALSE(sim::integratingSpeakerOf("386", &speaker)) << "a PC's cone does not integrate";
}

}  // namespace
