// Far calls replayed from the processor's records: the same port writes at the
// same cycles, the same registers and counts, the same sound, as when every
// call is interpreted; and never a record of a call whose effects could
// differ the next time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "cpu/cpu.h"
#include "memory/memory.h"
#include "support/program_run.h"
#include "voxbeep.h"

namespace {

using sim::Cpu;
using sim::Memory;
using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::RunSetup;
using testsupport::TempDirectory;

// Every read gives another value; writes and cycles are kept, and the calls
// whose writes come replayed together are counted, and the runs of a call
// that a DOSBox slice end moved.
class CountingBus : public sim::CpuBus {
public:
    uint8_t portRead(uint16_t, uint64_t) override { return ++reads; }
    void portWrite(uint16_t port, uint8_t value, uint64_t cycle) override {
        writes.push_back({port, value, cycle});
    }
    void portWrites(const sim::ReplayedCall& call, uint64_t entry) override {
        ++replayed;
        CpuBus::portWrites(call, entry);
    }
    void portWriteRun(const sim::ReplayedCall& call, uint64_t entry, size_t first, size_t last) override {
        ++replayedRuns;
        CpuBus::portWriteRun(call, entry, first, last);
    }
    void interruptFlagChanged(bool, uint64_t) override {}

    struct Write {
        uint16_t port;
        uint8_t value;
        uint64_t cycle;
        bool operator==(const Write& o) const { return port == o.port && value == o.value && cycle == o.cycle; }
    };
    uint8_t reads = 0;
    std::vector<Write> writes;
    int replayed = 0, replayedRuns = 0;
};

const uint16_t CodeSegment = 0x2000;

void load(Memory& memory, const std::vector<uint8_t>& code) {
    for (size_t i = 0; i < code.size(); ++i) memory.write(Memory::linear(CodeSegment, uint16_t(i)), code[i]);
}

// Calls the code at CodeSegment:0 `times` times from the same registers, on a
// processor that replays or one that does not, `before` each call, without the DRAM refresh (whose
// phase at each entry would make every call another); the writes each call
// made, shifted to its entry, each call's cycles, and the calls replayed.
struct Calls {
    std::vector<std::vector<CountingBus::Write>> writes;
    std::vector<uint64_t> cycles;
    int replayed = 0, replayedRuns = 0;
};
Calls callRepeatedly(Memory& memory, bool replay, int times, void (*before)(Memory&, int call) = nullptr,
                     const sim::CpuModel& model = *sim::findCpuModel("8088")) {
    CountingBus bus;
    Cpu cpu(memory, bus, model);
    cpu.setRefreshPhase(sim::NoRefresh);
    cpu.setCallReplay(replay);
    const sim::Registers entry = cpu.registers;
    Calls calls;
    for (int i = 0; i < times; ++i) {
        if (before != nullptr) before(memory, i);
        cpu.registers = entry;
        bus.writes.clear();
        const uint64_t start = cpu.cycles();
        cpu.farCall(CodeSegment, 0);
        for (auto& w : bus.writes) w.cycle -= start;
        calls.writes.push_back(bus.writes);
        calls.cycles.push_back(cpu.cycles() - start);
    }
    calls.replayed = bus.replayed;
    calls.replayedRuns = bus.replayedRuns;
    return calls;
}

TEST(CallReplay, ARecordStandsForItsCodeOnlyUntilTheCodeIsWritten) {
    Memory memory;
    // MOV AL,4Ah; OUT 61h,AL; MOV AL,48h; OUT 61h,AL; RETF
    load(memory, {0xB0, 0x4A, 0xE6, 0x61, 0xB0, 0x48, 0xE6, 0x61, 0xCB});
    auto rewrite = [](Memory& m, int call) {  // the second value, before the third call
        if (call == 2) m.write(Memory::linear(CodeSegment, 5), 0x4C);
    };
    Calls replayed = callRepeatedly(memory, true, 4, rewrite);
    Memory fresh;
    load(fresh, {0xB0, 0x4A, 0xE6, 0x61, 0xB0, 0x48, 0xE6, 0x61, 0xCB});
    Calls plain = callRepeatedly(fresh, false, 4, rewrite);
    EXPECT_EQ(replayed.replayed, 2) << "the second call, and the fourth from the rewritten code's record";
    EXPECT_EQ(plain.replayed, 0);
    EXPECT_EQ(replayed.writes, plain.writes);
    EXPECT_EQ(replayed.cycles, plain.cycles);
    EXPECT_EQ(replayed.writes[3][1].value, 0x4C);
}

TEST(CallReplay, ACallThatReadsAPortIsInterpretedEveryTime) {
    Memory memory;
    load(memory, {0xE4, 0x61, 0xE6, 0x61, 0xCB});  // IN AL,61h; OUT 61h,AL; RETF
    Calls calls = callRepeatedly(memory, true, 3);
    EXPECT_EQ(calls.replayed, 0);
    ASSERT_EQ(calls.writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(calls.writes[size_t(i)].size(), 1u);
        EXPECT_EQ(calls.writes[size_t(i)][0].value, i + 1);
    }
}

// On DOSBox an OUT's delay depends on where in the emulator's time slice it
// falls: calls back to back over many slices, many of them across a slice's
// end, are replayed write for write as they are interpreted, from records
// made anywhere in a slice (the code is written over, unchanged, every 7th
// call, which makes the next call a new record). Also with Staging's rule,
// which cuts a delay short where 0.74 skips it.
TEST(CallReplay, DosboxDelaysAreWorkedOutAgainWhereASliceEndsInTheCall) {
    std::vector<uint8_t> code;
    for (int i = 0; i < 12; ++i) code.insert(code.end(), {0xB0, uint8_t(i % 2 ? 0x48 : 0x4A), 0xE6, 0x61});
    code.push_back(0xCB);  // MOV AL,4Ah; OUT 61h,AL; MOV AL,48h; ... RETF
    std::vector<sim::CpuModel> models = {*sim::findCpuModel("dosbox3000"), *sim::findCpuModel("dosbox6000")};
    models.push_back(models.back());
    models.back().name += ", clamped";
    models.back().dosbox.nearSliceEnd = sim::DosboxTiming::NearSliceEnd::Clamp;
    for (const sim::CpuModel& model : models) {
        Memory memory, fresh;
        load(memory, code);
        load(fresh, code);
        auto touch = [](Memory& m, int call) {
            if (call % 7 == 0) m.write(Memory::linear(CodeSegment, 0), 0xB0);
        };
        const Calls replayed = callRepeatedly(memory, true, 600, touch, model);
        const Calls plain = callRepeatedly(fresh, false, 600, touch, model);
        EXPECT_GT(replayed.replayed, 300) << model.name;
        EXPECT_GT(replayed.replayedRuns, 10) << model.name << ": replays across a slice end";
        EXPECT_EQ(replayed.cycles, plain.cycles) << model.name;
        EXPECT_TRUE(replayed.writes == plain.writes) << model.name;
        // The slices' ends shorten some calls: the test crosses them.
        EXPECT_LT(*std::min_element(plain.cycles.begin(), plain.cycles.end()),
                  *std::max_element(plain.cycles.begin(), plain.cycles.end()))
            << model.name;
    }
}

// ---------------------------------------------------------------------------
// voxbeep, replayed and interpreted, on every model

Bytes speechLike(size_t count) {
    Bytes samples(count);
    uint32_t noise = 7;
    for (size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        samples[i] = uint8_t(128 + int(60 * ((i / 9) % 2 ? 1 : -1) * ((i % 40) / 40.0)) + int(noise >> 28) - 8);
    }
    return samples;
}

// A LIST file of three blocks, so that calls are replayed across the
// interrupts that come between blocks.
Bytes listFile(const Bytes& samples) {
    const uint16_t sizes[] = {uint16_t(samples.size() / 2), uint16_t(samples.size() / 3), 0};
    Bytes file = {'L', 'I', 'S', 'T'};
    for (uint16_t size : sizes) file.insert(file.end(), {uint8_t(size), uint8_t(size >> 8)});
    file.insert(file.end(), samples.begin(), samples.end());
    return file;
}

RunResult play(const std::string& model, const std::vector<std::string>& args, const std::string& wav, bool replay,
               bool recordBusEvents) {
    RunSetup setup;
    setup.settings.cpu = model;
    setup.settings.speaker = wav;
    setup.settings.refreshPhase = 29;  // the same for both runs, and one not at a step's start
    setup.options.replayCalls = replay;
    setup.options.recordBusEvents = recordBusEvents;
    setup.options.startTickCount = 1234;  // a tick's phase that is not the start of one
    setup.inspect = [](sim::Machine& machine) { return std::to_string(machine.cycles()); };
    return testsupport::runProgram(voxbeepMain, args, setup);
}

// Two renders of the same writes: the same header and length, and samples
// apart only where rounding falls the other way (the renderer takes a
// replayed call's moves at once, an interpreted call's one by one, to within
// -100 dB of each other), by one step of 16 bits.
::testing::AssertionResult sameSound(const Bytes& a, const Bytes& b) {
    if (a.size() < 80 || b.size() < 80) return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the files differ";
    if (a.size() != b.size() || !std::equal(a.begin(), a.begin() + 80, b.begin()))
        return ::testing::AssertionFailure() << "the files differ in their header or length";
    size_t differ = 0;
    for (size_t i = 80; i + 1 < a.size(); i += 2) {
        const int x = int16_t(a[i] | a[i + 1] << 8), y = int16_t(b[i] | b[i + 1] << 8);
        if (std::abs(x - y) > 1) return ::testing::AssertionFailure() << "sample " << (i - 80) / 2 << ": " << x << " and " << y;
        differ += x != y;
    }
    if (differ > (a.size() - 80) / 20 + 8) return ::testing::AssertionFailure() << differ << " samples differ";
    return ::testing::AssertionSuccess();
}

class ReplayOnModel : public ::testing::TestWithParam<std::string> {};

// The small counts too, whose short routines fall between DOSBox's slice
// ends in every way.
class ReplayAtCount : public ::testing::TestWithParam<std::tuple<std::string, unsigned>> {};

TEST_P(ReplayAtCount, PlaysAsTheInterpreterDoesWriteForWrite) {
    const std::string model = std::get<0>(GetParam());
    const unsigned count = std::get<1>(GetParam());
    TempDirectory dir;
    const std::string voice = testsupport::writeFile(dir / "voice.vxb", listFile(speechLike(3000)));
    const std::vector<std::string> args = {"voxbeep", voice, std::to_string(count)};
    const RunResult plain = play(model, args, dir / "plain.wav", false, true);
    const RunResult replayed = play(model, args, dir / "replayed.wav", true, true);
    const RunResult quiet = play(model, args, dir / "quiet.wav", true, false);  // the speaker's own path
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    ASSERT_EQ(replayed.status, 0);
    ASSERT_EQ(plain.portWrites.size(), (1500u + 1000u) * count);  // the two blocks the list names
    ASSERT_EQ(replayed.portWrites.size(), plain.portWrites.size());
    for (size_t i = 0; i < plain.portWrites.size(); ++i) {
        const sim::PortWrite &a = plain.portWrites[i], &b = replayed.portWrites[i];
        ASSERT_TRUE(a.cycle == b.cycle && a.port == b.port && a.value == b.value &&
                    a.interruptsEnabled == b.interruptsEnabled)
            << "write " << i << " at cycle " << a.cycle << " replayed at " << b.cycle;
    }
    EXPECT_EQ(replayed.flagChanges.size(), plain.flagChanges.size());
    EXPECT_EQ(replayed.instructions, plain.instructions);
    EXPECT_EQ(replayed.inspected, plain.inspected);
    EXPECT_EQ(quiet.inspected, plain.inspected);
    const Bytes sound = testsupport::readFile(dir / "plain.wav");
    if (count > 1) {
        ASSERT_GT(sound.size(), 44u);  // (one step a sample: the cone never moves)
    }
    EXPECT_TRUE(sameSound(testsupport::readFile(dir / "replayed.wav"), sound));
    EXPECT_TRUE(sameSound(testsupport::readFile(dir / "quiet.wav"), sound));
}

// The calibration far-calls its timing routine with interrupts enabled, the
// BIOS timer's interrupts falling between calls at every phase.
TEST_P(ReplayOnModel, CalibratesAndPlaysAsTheInterpreterDoes) {
    TempDirectory dir;
    const std::string voice = testsupport::writeFile(dir / "voice.vxb", listFile(speechLike(2000)));
    const std::vector<std::string> args = {"voxbeep", voice};
    const RunResult plain = play(GetParam(), args, dir / "plain.wav", false, false);
    const RunResult replayed = play(GetParam(), args, dir / "replayed.wav", true, false);
    ASSERT_EQ(plain.status, replayed.status);
    EXPECT_EQ(replayed.out, plain.out);
    EXPECT_EQ(replayed.instructions, plain.instructions);
    EXPECT_EQ(replayed.inspected, plain.inspected);
    EXPECT_TRUE(sameSound(testsupport::readFile(dir / "replayed.wav"), testsupport::readFile(dir / "plain.wav")));
}

INSTANTIATE_TEST_SUITE_P(AllModels, ReplayOnModel, ::testing::ValuesIn(testsupport::modelNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return testsupport::testNameOf(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(AllModels, ReplayAtCount,
                         ::testing::Combine(::testing::ValuesIn(testsupport::modelNames()),
                                            ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 37u)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, unsigned>>& info) {
                             return testsupport::testNameOf(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
