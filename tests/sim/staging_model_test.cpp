// The simulated PC as DOSBox Staging 0.82: its I/O delay cut short at the
// end of a slice, its "impulse" speaker (each edge a band-limited step on a
// grid of 1/32 of its 32 kHz stream), and the sample period voxbeep plays at
// against the one measured in Staging.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/staging_speaker.h"
#include "cpu/dosbox_timing.h"
#include "simulated_pc.h"
#include "support/sample_period.h"

namespace {

// Staging's slices end at the VGA scanlines it draws besides every
// millisecond: at whole multiples of the spacing rounded down, none in the
// frame's last lines; there the delay is cut to what is left, to nothing for
// the OUT in the slice's last cycle; without ends (voxmake's waveforms) every
// delay is whole.
TEST(StagingSlices, EndAtTheDrawnScanlinesAndCutTheDelayThere) {
    const sim::DosboxTiming timing = sim::stagingTiming(3000, 3000000.0 / 31469, 420, 27, 71, 0);
    sim::DosboxSlices slices(timing);
    EXPECT_EQ(slices.endAfter(0), 95u);
    EXPECT_EQ(slices.endAfter(95), 190u);
    EXPECT_EQ(slices.endAfter(2950), 2955u);  // 31 lines: 2955.3
    EXPECT_EQ(slices.endAfter(2990), 3000u);  // the millisecond first
    EXPECT_EQ(slices.ioDelay(3049, true), 1u) << "one cycle left before the line at 3050";
    EXPECT_EQ(slices.ioDelay(3050, true), 0u) << "the OUT was the slice's last instruction";
    EXPECT_EQ(slices.ioDelay(3100, true), 2u);
    EXPECT_EQ(slices.endAfter(39900), 39944u);  // line 419, the last to end one
    EXPECT_EQ(slices.endAfter(39944), 42000u) << "lines 420 to 448 end no slice";
    EXPECT_EQ(slices.endAfter(42000), 42804u);  // line 449, the next frame's first
    sim::DosboxSlices whole(timing);
    whole.withoutEnds();
    EXPECT_EQ(whole.ioDelay(94, true), 2u);
    EXPECT_EQ(whole.ioDelay(2999, true), 2u);
}

// Staging's speaker at cpu_cycles=3000, the bit clear at first: the samples
// it makes of `edges` up to `end`.
std::vector<int16_t> render(const std::vector<uint64_t>& edges, uint64_t end) {
    std::vector<int16_t> out;
    sim::StagingSpeaker speaker(3000, false, [&](const int16_t* s, size_t n) { out.insert(out.end(), s, s + n); });
    speaker.addEdges(edges.data(), edges.size());
    speaker.finish(end);
    EXPECT_EQ(out.size(), end * 48 / 3000);
    EXPECT_EQ(speaker.failure(), "");
    return out;
}

// A pulse of 1500 cycles in the first millisecond, its edges moved by a
// cycle or two: within a grid step (3000 / 1024 = 2.93 cycles) the sound is
// the same to the last bit, an edge moved into the next step changes it.
TEST(StagingSpeaker, PutsEachEdgeOnTheGridStepBelowIt) {
    const std::vector<int16_t> pulse = render({3, 1503}, 6000);
    EXPECT_EQ(render({5, 1505}, 6000), pulse) << "cycles 3 and 5 are in one grid step, 2.93 to 5.86";
    EXPECT_NE(render({6, 1506}, 6000), pulse) << "cycle 6 is in the next";
    EXPECT_GT(*std::max_element(pulse.begin(), pulse.end()), 1000);
}

// A square wave of full travel at 240 Hz (bytes 255 and 0 at 71 steps, 20
// samples each) peaks at 10,872 in Staging's recording: the step's height,
// its impulse's gain and the mixer's together.
TEST(StagingSpeaker, PlaysAFullTravelAtTheLevelStagingRecords) {
    std::vector<uint64_t> edges;
    for (uint64_t e = 6250; e < 3000 * 500; e += 6250) edges.push_back(e);  // 0.5 s
    const std::vector<int16_t> out = render(edges, 3000 * 500);
    const auto second = out.begin() + long(out.size() / 2);  // the filters settled
    EXPECT_NEAR(*std::max_element(second, out.end()), 10872, 110);
    EXPECT_NEAR(*std::min_element(second, out.end()), -10872, 110);
}

// voxbeep's sample period on the models against Staging's, measured with a
// square wave (tests/dos/voxbeep_staging_speech.py): 254.17 cycles at 56
// steps, 313.80 at 71 and 401.25 at 93 (cpu_cycles=3000), 650.37 at 104
// and 787.55 at 127 (6000). Neither DOSBox 0.74's rule nor slices at every
// millisecond alone give these (313.34, and 314.00 at 71), nor slices at
// every scanline (253.71 at 56).
TEST(StagingModels, PlayAtTheSamplePeriodMeasuredInStaging) {
    struct Case {
        const char* cpu;
        unsigned bits;
        double period;
    } cases[] = {{"staging3000", 56, 254.17}, {"staging3000", 71, 313.80}, {"staging3000", 93, 401.25},
                 {"staging6000", 104, 650.37}, {"staging6000", 127, 787.55}};
    for (const Case& c : cases) {
        const double period = testsupport::samplePeriod(c.cpu, c.bits);
        EXPECT_NEAR(period / c.period, 1.0, 3e-4) << c.cpu << ", " << c.bits << " steps: " << period << " cycles";
        sim::IntegratingSpeaker integrating;
        EXPECT_FALSE(sim::integratingSpeakerOf(c.cpu, &integrating)) << "Staging's speaker is linear";
    }
    EXPECT_EQ(sim::playStepsOf("staging3000"), 71u);
    EXPECT_EQ(sim::playStepsOf("386"), 0u);
    EXPECT_DOUBLE_EQ(sim::speakerEdgeGridSeconds("staging6000"), 1 / 1024000.0);
    EXPECT_EQ(sim::speakerEdgeGridSeconds("dosbox3000"), 0.0);
}

}  // namespace
