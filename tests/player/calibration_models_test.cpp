// The calibration on each CPU model of the simulated PC, timed by the
// simulated BIOS clock: every reading and the result must be what the
// model's cycle timings make of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "calibration.h"
#include "machine.h"
#include "routine_timing.h"
#include "sample_routines.h"
#include "support/program_run.h"
#include "voxbeep.h"

namespace {

using routine_timing::callCycles;

// The BIOS ticks that 8000 runs take, with the timer interrupts' own time
// (which stretches the run by as many interrupts as ticks pass).
double expectedTicks(const sim::CpuModel& model, int steps) {
    double cyclesPerTick = double(sim::BiosClock::PitCountsPerTick) * double(model.clockHz) / double(sim::BiosClock::PitHz);
    return 8000.0 * callCycles(model, steps) / (cyclesPerTick - model.timerInterruptCycles);
}

double lineReaches18Point2(double n, double a, double second, double c) { return n + (18.2 - a) * (second - n) / (c - a); }

class CalibrationOnModel : public ::testing::TestWithParam<std::string> {};

TEST_P(CalibrationOnModel, FindsTheStepCountThatTheCycleTimingsGive) {
    const sim::CpuModel& model = *sim::findCpuModel(GetParam());
    testsupport::TempDirectory directory;
    testsupport::RunSetup setup;
    setup.settings.cpu = model.name;
    setup.options.recordBusEvents = false;
    setup.options.startTickCount = 1000;
    testsupport::RunResult run =
        testsupport::runProgram(voxbeepMain, {"voxbeep", testsupport::emptyVoiceFile(directory)}, setup);
    EXPECT_EQ(run.err, "");

    std::vector<std::pair<int, int>> measurements;
    int bits = -1;
    const std::string& out = run.out;
    ASSERT_EQ(out.rfind("I'm timing your CPU, please wait...\n", 0), 0u) << out;
    for (size_t at = out.find('\n') + 1; at < out.size(); at = out.find('\n', at) + 1) {
        int steps, ticks;
        if (std::sscanf(out.c_str() + at, "bits: %d  ticks: %d", &steps, &ticks) == 2) measurements.push_back({steps, ticks});
        else if (std::sscanf(out.c_str() + at, "generating code for %d bits", &bits) == 1) break;
    }
    ASSERT_GE(measurements.size(), 2u) << out;
    ASSERT_NE(bits, -1) << out;

    // The search doubles from 10 while below 18 ticks, up to 2560 at most;
    // the second measurement times five times its last count.
    size_t last = measurements.size() - 2;
    for (size_t i = 0; i <= last; ++i) {
        EXPECT_EQ(measurements[i].first, 10 << i);
        if (i < last) {
            EXPECT_LT(measurements[i].second, 18);
        }
    }
    int n = measurements[last].first;
    EXPECT_TRUE(measurements[last].second >= 18 || n == LargestSearchStepCount) << out;
    EXPECT_EQ(measurements.back().first, 5 * n);

    // Each reading counts the ticks of the calls alone, to within the one
    // tick that reading a count at two moments can gain or lose (and on
    // DOSBox the I/O delays skipped at the ends of its time slices, which
    // take about 0.25 % off a run).
    for (auto& m : measurements) {
        const double expected = expectedTicks(model, m.first);
        EXPECT_NEAR(m.second, expected, 1.0 + (model.isDosbox() ? 0.003 * expected : 0.0)) << "steps " << m.first;
    }

    // The result: where the line through readings within one tick of the
    // true ones reaches 18.2 ticks, truncated, and kept to what can be built.
    double a = expectedTicks(model, n), c = expectedTicks(model, 5 * n);
    double low = 1e9, high = -1e9;
    for (double da : {-1.0, 1.0})
        for (double dc : {-1.0, 1.0}) {
            double reached = lineReaches18Point2(n, a + da, 5 * n, c + dc);
            low = std::min(low, reached), high = std::max(high, reached);
        }
    double exact = lineReaches18Point2(n, a, 5 * n, c);
    low = std::clamp(low - 1, 1.0, double(MaxBitsPerSample));
    high = std::clamp(high, 1.0, double(MaxBitsPerSample));
    EXPECT_GE(bits, low) << "8000 runs take 18.2 ticks at " << exact << " steps";
    EXPECT_LE(bits, high) << "8000 runs take 18.2 ticks at " << exact << " steps";

    // And pinned, on the models whose figures the documents give: a change
    // of a model's timing shows here, not only in the reckoning above.
    const std::map<std::string, int> found = {{"8088", 18},       {"286", 87},         {"386", 161},        {"486", 161},
                                              {"fast", 21842},    {"dosbox3000", 93},  {"dosbox6000", 127}};
    auto pinned = found.find(model.name);
    if (pinned != found.end()) {
        EXPECT_EQ(bits, pinned->second);
    }
}

// DOSBox 0.74 (core=normal, cycles=fixed C) running VOXBEEP.COM as its first
// program after boot reads these ticks (tests/dos/voxbeep_calibration.py
// compares the model with it): the readings are whole ticks, so where in a
// tick each measurement starts (the boot's length, the code between the
// measurements) decides the count as much as the speed does.
TEST(CalibrationOnDosboxModels, ReadsTheTicksThatDosboxReads) {
    struct Case {
        const char* cpu;
        const char* lines;
    } cases[] = {
        {"dosbox3000",
         "bits: 10  ticks: 3\nbits: 20  ticks: 4\nbits: 40  ticks: 9\nbits: 80  ticks: 16\n"
         "bits: 160  ticks: 31\nbits: 800  ticks: 155\ngenerating code for 93 bits per sample...\n"},
        {"dosbox6000",
         "bits: 10  ticks: 2\nbits: 20  ticks: 3\nbits: 40  ticks: 6\nbits: 80  ticks: 12\n"
         "bits: 160  ticks: 23\nbits: 800  ticks: 117\ngenerating code for 127 bits per sample...\n"},
    };
    for (const Case& c : cases) {
        testsupport::TempDirectory directory;
        testsupport::RunSetup setup;
        setup.settings.cpu = c.cpu;
        setup.options.recordBusEvents = false;
        testsupport::RunResult run =
            testsupport::runProgram(voxbeepMain, {"voxbeep", testsupport::emptyVoiceFile(directory)}, setup);
        EXPECT_EQ(run.out, std::string("I'm timing your CPU, please wait...\n") + c.lines) << c.cpu;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CalibrationOnModel, ::testing::ValuesIn(testsupport::modelNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return testsupport::testNameOf(info.param);
                         });

}  // namespace
