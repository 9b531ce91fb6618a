// The calibration against scripted tick readings: the search, the second
// measurement, the interpolation's exact result, the division by zero and the
// bits arguments that ask for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "calibration.h"
#include "machine.h"
#include "support/program_run.h"
#include "sample_routines.h"
#include "voxbeep.h"

namespace {

// Tick readings that make each measurement take the given number of ticks.
std::deque<uint32_t> readingsFor(const std::vector<int>& ticks) {
    std::deque<uint32_t> readings;
    uint32_t count = 70000;  // above 16 bits, so a difference of low words alone would show
    for (int t : ticks) {
        readings.push_back(count);
        readings.push_back(uint32_t(count + t));
        count += uint32_t(t) + 7;
    }
    return readings;
}

// A run with the tick readings given: the calibration's scripted measurements.
testsupport::RunResult runVoxbeep(const std::vector<std::string>& args, const std::vector<int>& ticks) {
    testsupport::RunSetup setup;
    setup.options.recordBusEvents = false;
    setup.options.startTickCount = 1000;
    setup.tickReadings = readingsFor(ticks);
    return testsupport::runProgram(voxbeepMain, args, setup);
}

std::string timingLines(const std::vector<std::pair<int, int>>& measurements) {
    std::string text = "I'm timing your CPU, please wait...\n";
    for (auto& m : measurements)
        text += "bits: " + std::to_string(m.first) + "  ticks: " + std::to_string(m.second) + "\n";
    return text;
}

std::string generating(int bits) { return "generating code for " + std::to_string(bits) + " bits per sample...\n"; }

struct ScriptedCase {
    const char* name;
    std::vector<std::pair<int, int>> measurements;  // steps and the ticks they read
    int result;
};

void PrintTo(const ScriptedCase& c, std::ostream* out) { *out << c.name; }

class ScriptedCalibration : public ::testing::TestWithParam<ScriptedCase> {
protected:
    testsupport::TempDirectory directory;
};

TEST_P(ScriptedCalibration, PrintsEachMeasurementAndGeneratesTheInterpolatedCount) {
    const ScriptedCase& c = GetParam();
    std::string emptyVoiceFile = testsupport::emptyVoiceFile(directory);
    std::vector<int> ticks;
    for (auto& m : c.measurements) ticks.push_back(m.second);
    testsupport::RunResult run = runVoxbeep({"voxbeep", emptyVoiceFile}, ticks);
    // Large counts go on to run out of memory in the generator; what matters
    // here is the count it is asked for.
    std::string expected = timingLines(c.measurements) + generating(c.result);
    EXPECT_EQ(run.out.substr(0, expected.size()), expected);
    EXPECT_EQ(run.err, "");
}

const std::vector<std::pair<int, int>> searchUpTo2560 = {{10, 0},  {20, 1},   {40, 2},   {80, 3},  {160, 4},
                                                          {320, 5}, {640, 6}, {1280, 8}, {2560, 9}};

std::vector<std::pair<int, int>> tooFast(int second) {
    std::vector<std::pair<int, int>> m = searchUpTo2560;
    m.push_back({12800, second});
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ScriptedCalibration,
    ::testing::Values(
        // The line through (40, 22) and (200, 92) reaches 18.2 ticks at 31.31 steps.
        ScriptedCase{"DoublesWhileBelow18", {{10, 8}, {20, 13}, {40, 22}, {200, 92}}, 31},
        // 94.90, truncated rather than rounded.
        ScriptedCase{"Truncates", {{10, 1}, {20, 2}, {40, 4}, {80, 9}, {160, 30}, {800, 146}}, 94},
        // (18.2 - 18) * 40 lies just below 8 and is stored as exactly 8 in
        // single precision, so the quotient is exactly 1: 11, not 10.
        ScriptedCase{"RoundsTheProductToSingle", {{10, 18}, {50, 26}}, 11},
        // A second reading below the first is used as it is.
        ScriptedCase{"SecondReadingBelowFirst", {{10, 18}, {50, 17}}, 2},
        // 17 is below the threshold, 18 is not.
        ScriptedCase{"EndsAtExactly18",
                     {{10, 1}, {20, 2}, {40, 3}, {80, 5}, {160, 9}, {320, 17}, {640, 18}, {3200, 90}},
                     647},
        // Too fast for the search: timed at 2560 and 12800 steps, the line
        // extended to 18.2 ticks (2560 + 9.2 * 10240 / 41).
        ScriptedCase{"TooFastExtendsTheLine", tooFast(50), 4857},
        // Even further out than one segment holds: the largest count that can be built.
        ScriptedCase{"TooFastForOneSegment", tooFast(10), 21842},
        // Readings that hardly grow put the line's 18.2 below 1 step
        // (10 - 11.8 * 40): the smallest count that sounds.
        ScriptedCase{"BelowOneStep", {{10, 30}, {50, 31}}, 1},
        // The line's 18.2 at -0.67 steps truncates to 0, which makes routines
        // of no step, silent: 1 too.
        ScriptedCase{"ZeroStepsSoundAsOne", {{10, 19}, {50, 22}}, 1}),
    [](const ::testing::TestParamInfo<ScriptedCase>& info) { return std::string(info.param.name); });

TEST(Calibration, EqualReadingsEndTheProgramWithTheDivisionByZero) {
    testsupport::TempDirectory directory;
    std::string emptyVoiceFile = testsupport::emptyVoiceFile(directory);
    testsupport::RunResult run = runVoxbeep({"voxbeep", emptyVoiceFile}, {18, 18});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Floating point error: Divide by 0.\n");
    EXPECT_EQ(run.out, timingLines({{10, 18}, {50, 18}}));  // no routines generated
}

TEST(Calibration, BitsArgumentsThatReadAsZeroCalibrate) {
    testsupport::TempDirectory directory;
    std::string emptyVoiceFile = testsupport::emptyVoiceFile(directory);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"voxbeep", emptyVoiceFile},
             {"voxbeep", emptyVoiceFile, "0"},
             {"voxbeep", emptyVoiceFile, "abc"},
             {"voxbeep", emptyVoiceFile, "+0"},
             {"voxbeep", emptyVoiceFile, "65536"},
         }) {
        SCOPED_TRACE(args.size() > 2 ? args[2] : "(absent)");
        testsupport::RunResult run = runVoxbeep(args, {18, 26});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, timingLines({{10, 18}, {50, 26}}) + generating(11));
    }
}

TEST(Calibration, OtherBitsArgumentsAreUsedWithoutTiming) {
    testsupport::TempDirectory directory;
    std::string emptyVoiceFile = testsupport::emptyVoiceFile(directory);
    struct {
        const char* argument;
        int bits;
    } cases[] = {{"12x", 12}, {"8", 8}, {"1", 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.argument);
        testsupport::RunResult run = runVoxbeep({"voxbeep", emptyVoiceFile, c.argument}, {18, 26});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, generating(c.bits));
    }
}

// measureTicks on its own, in a program of its own: InputBuffer and the
// captured header as the driver leaves them.
int16_t measuredSteps;
int16_t measuredTicks;

void measureOnce(int, char**) {
    allocateBlock(InputBufferSize, &InputBuffer);
    captureSpeakerState();
    measuredTicks = measureTicks(measuredSteps);
    bitsPerSample = uint16_t(measuredSteps);
    generateSampleRoutines();
    endProgram(0);
}

// What measureOnce leaves: its reading, the timing routine it ran from
// InputBuffer and the generated routine of value 255, for as many steps.
struct Measured {
    testsupport::RunResult run;
    int16_t ticks = 0;
    std::vector<uint8_t> timingRoutine, fullOnRoutine;

    Measured(int16_t steps, const std::vector<int>& readings) {
        testsupport::RunSetup setup;
        setup.settings.port61 = 0x4D;
        setup.options.startTickCount = 1000;
        setup.tickReadings = readingsFor(readings);
        uint32_t size = routineSize(uint16_t(steps < 0 ? 0 : steps));
        setup.inspect = [size](sim::Machine& machine) {
            std::string bytes(reinterpret_cast<const char*>(&measuredTicks), sizeof measuredTicks);
            for (FarAddress block : {InputBuffer, SampleRoutineTable[255]})
                for (uint32_t i = 0; i < size; ++i)
                    bytes += char(machine.memory().read(sim::Memory::linear(block.segment, uint16_t(i))));
            return bytes;
        };
        measuredSteps = steps;
        run = testsupport::runProgram(measureOnce, {"voxbeep"}, setup);
        if (run.inspected.size() != sizeof ticks + 2 * size) return;
        run.inspected.copy(reinterpret_cast<char*>(&ticks), sizeof ticks);
        timingRoutine.assign(run.inspected.begin() + sizeof ticks, run.inspected.begin() + long(sizeof ticks + size));
        fullOnRoutine.assign(run.inspected.begin() + long(sizeof ticks + size), run.inspected.end());
    }
};

TEST(MeasureTicks, ZeroStepsTimeTheHeaderAndReturnAlone) {
    Measured m(0, {5});
    EXPECT_EQ(m.ticks, 5);
    EXPECT_EQ(m.run.out.substr(0, 18), "bits: 0  ticks: 5\n");
    EXPECT_EQ(m.timingRoutine, (std::vector<uint8_t>{0xBA, 0x61, 0x00, 0xB5, 0x4E, 0xB1, 0x4C, 0xCB}));
    EXPECT_TRUE(m.run.portWrites.empty());
    EXPECT_EQ(m.run.instructions, 8000u * 4);  // three moves and RETF, 8000 times
}

TEST(MeasureTicks, TimesTheFullOnRoutine8000Times) {
    Measured m(40, {22});
    EXPECT_EQ(m.ticks, 22);
    EXPECT_EQ(m.timingRoutine, m.fullOnRoutine);  // the routine of value 255 for as many steps
    ASSERT_EQ(m.run.portWrites.size(), 8000u * 40);
    for (const sim::PortWrite& write : m.run.portWrites) {
        ASSERT_EQ(write.port, 0x61);
        ASSERT_EQ(write.value, 0x4E);
        ASSERT_TRUE(write.interruptsEnabled);
    }
}

TEST(MeasureTicks, TicksAreTheLow16BitsOfTheDifferenceReadAsSigned) {
    for (auto [steps, ticks] : std::vector<std::pair<int16_t, int>>{{10, 65535}, {10, 65536 + 20}, {-5, 3}}) {
        Measured m(steps, {ticks});
        EXPECT_EQ(m.ticks, int16_t(uint16_t(ticks)));
        EXPECT_EQ(m.run.out.substr(0, m.run.out.find('\n')),
                  "bits: " + std::to_string(steps) + "  ticks: " + std::to_string(int16_t(uint16_t(ticks))));
    }
}

}  // namespace
