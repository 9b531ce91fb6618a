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
#include "sample_routines.h"
#include "voxbeep.h"

namespace {

// An empty voice file: the routines are generated, nothing is played.
std::string emptyVoiceFile() {
    static std::string path;
    if (path.empty()) {
        path = ::testing::TempDir() + "calibration_test_empty_" + std::to_string(getpid()) + ".raw";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fclose(file);
    }
    return path;
}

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

struct ProgramRun {
    int status;
    std::string out, err;
};

ProgramRun runVoxbeep(const std::vector<std::string>& args, const std::vector<int>& ticks) {
    sim::Settings settings;
    settings.speaker = "none";
    sim::MachineOptions options;
    options.captureOutput = true;
    options.scriptedKeyboard = true;
    options.startTickCount = 1000;
    sim::Machine machine(settings, options);
    machine.script.tickReadings = readingsFor(ticks);
    int status = machine.run(voxbeepMain, args);
    return {status, machine.observed.standardOutput, machine.observed.standardError};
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

class ScriptedCalibration : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(ScriptedCalibration, PrintsEachMeasurementAndGeneratesTheInterpolatedCount) {
    const ScriptedCase& c = GetParam();
    std::vector<int> ticks;
    for (auto& m : c.measurements) ticks.push_back(m.second);
    ProgramRun run = runVoxbeep({"voxbeep", emptyVoiceFile()}, ticks);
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
        ScriptedCase{"BelowOneStep", {{10, 30}, {50, 31}}, 1}),
    [](const ::testing::TestParamInfo<ScriptedCase>& info) { return std::string(info.param.name); });

TEST(Calibration, EqualReadingsEndTheProgramWithTheDivisionByZero) {
    ProgramRun run = runVoxbeep({"voxbeep", emptyVoiceFile()}, {18, 18});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Floating point error: Divide by 0.\n");
    EXPECT_EQ(run.out, timingLines({{10, 18}, {50, 18}}));  // no routines generated
}

TEST(Calibration, BitsArgumentsThatReadAsZeroCalibrate) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"voxbeep", emptyVoiceFile()},
             {"voxbeep", emptyVoiceFile(), "0"},
             {"voxbeep", emptyVoiceFile(), "abc"},
             {"voxbeep", emptyVoiceFile(), "+0"},
             {"voxbeep", emptyVoiceFile(), "65536"},
         }) {
        SCOPED_TRACE(args.size() > 2 ? args[2] : "(absent)");
        ProgramRun run = runVoxbeep(args, {18, 26});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, timingLines({{10, 18}, {50, 26}}) + generating(11));
    }
}

TEST(Calibration, OtherBitsArgumentsAreUsedWithoutTiming) {
    struct {
        const char* argument;
        int bits;
    } cases[] = {{"12x", 12}, {"8", 8}, {"1", 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.argument);
        ProgramRun run = runVoxbeep({"voxbeep", emptyVoiceFile(), c.argument}, {18, 26});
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

struct Measured {
    sim::Machine machine;
    std::vector<uint8_t> timingRoutine, fullOnRoutine;
    Measured(int16_t steps, const std::vector<int>& ticks)
        : machine(sim::Settings{"8088", 0x4D, "none", {}, "", "."},
                  sim::MachineOptions{true, true, true, 1000, sim::Heap::DefaultEndSegment}) {
        machine.script.tickReadings = readingsFor(ticks);
        measuredSteps = steps;
        machine.run(measureOnce, {"voxbeep"});
        uint32_t size = routineSize(uint16_t(steps < 0 ? 0 : steps));
        for (uint32_t i = 0; i < size; ++i) {
            timingRoutine.push_back(machine.memory.read(sim::Memory::linear(InputBuffer.segment, uint16_t(i))));
            fullOnRoutine.push_back(
                machine.memory.read(sim::Memory::linear(SampleRoutineTable[255].segment, uint16_t(i))));
        }
    }
};

TEST(MeasureTicks, ZeroStepsTimeTheHeaderAndReturnAlone) {
    Measured m(0, {5});
    EXPECT_EQ(measuredTicks, 5);
    EXPECT_EQ(m.machine.observed.standardOutput.substr(0, 18), "bits: 0  ticks: 5\n");
    EXPECT_EQ(m.timingRoutine, (std::vector<uint8_t>{0xBA, 0x61, 0x00, 0xB5, 0x4E, 0xB1, 0x4C, 0xCB}));
    EXPECT_TRUE(m.machine.observed.portWrites.empty());
    EXPECT_EQ(m.machine.cpu.instructionsExecuted(), 8000u * 4);  // three moves and RETF, 8000 times
}

TEST(MeasureTicks, TimesTheFullOnRoutine8000Times) {
    Measured m(40, {22});
    EXPECT_EQ(measuredTicks, 22);
    EXPECT_EQ(m.timingRoutine, m.fullOnRoutine);  // the routine of value 255 for as many steps
    ASSERT_EQ(m.machine.observed.portWrites.size(), 8000u * 40);
    for (const sim::PortWrite& write : m.machine.observed.portWrites) {
        ASSERT_EQ(write.port, 0x61);
        ASSERT_EQ(write.value, 0x4E);
        ASSERT_TRUE(write.interruptsEnabled);
    }
}

TEST(MeasureTicks, TicksAreTheLow16BitsOfTheDifferenceReadAsSigned) {
    for (auto [steps, ticks] : std::vector<std::pair<int16_t, int>>{{10, 65535}, {10, 65536 + 20}, {-5, 3}}) {
        Measured m(steps, {ticks});
        EXPECT_EQ(measuredTicks, int16_t(uint16_t(ticks)));
        EXPECT_EQ(m.machine.observed.standardOutput.substr(0, m.machine.observed.standardOutput.find('\n')),
                  "bits: " + std::to_string(steps) + "  ticks: " + std::to_string(int16_t(uint16_t(ticks))));
    }
}

}  // namespace
