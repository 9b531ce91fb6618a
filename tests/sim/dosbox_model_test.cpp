// The simulated PC as DOSBox: the I/O delay of its normal core, its PC
// speaker's level (slewed, stopped at the rails, capped at 1024 changes a
// millisecond), and the sample period voxbeep plays at, against the one
// measured in DOSBox.
#include <gtest/gtest.h>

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
