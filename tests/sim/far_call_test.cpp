// A far call on the simulated PC: the code called, priced by the processor,
// and one pass of the caller's loop around it, charged by the machine; and
// the machine's refusal of a CPU model it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"

namespace {

const uint16_t CodeSegment = 0x3000;

// MOV DX,61h; MOV CH,4Ah; MOV CL,48h; three steps; RETF.
const std::vector<uint8_t> routine = {0xBA, 0x61, 0x00, 0xB5, 0x4A, 0xB1, 0x48, 0x8A, 0xC5,
                                      0xEE, 0x8A, 0xC1, 0xEE, 0x8A, 0xC5, 0xEE, 0xCB};

void load(sim::Memory& memory) {
    for (size_t i = 0; i < routine.size(); ++i) memory.write(sim::Memory::linear(CodeSegment, uint16_t(i)), routine[i]);
}

struct QuietBus : sim::CpuBus {
    uint8_t portRead(uint16_t, uint64_t) override { return 0xFF; }
    void portWrite(uint16_t, uint8_t, uint64_t) override {}
    void interruptFlagChanged(bool, uint64_t) override {}
};

// The routine's own cycles, on a processor with nothing around it.
uint64_t codeCycles(const sim::CpuModel& model) {
    sim::Memory memory;
    QuietBus bus;
    sim::Cpu cpu(memory, bus, model);
    cpu.setRefreshPhase(sim::NoRefresh);
    load(memory);
    cpu.farCall(CodeSegment, 0);
    return cpu.cycles();
}

std::vector<std::string> modelNames() {
    std::vector<std::string> names;
    for (const sim::CpuModel& model : sim::cpuModels()) names.push_back(model.name);
    return names;
}

sim::Settings settingsFor(const std::string& cpu) {
    sim::Settings settings;
    settings.cpu = cpu;
    settings.speaker = "none";
    settings.refreshPhase = sim::Settings::NoRefresh;  // the passes priced as if no refresh fell in them
    return settings;
}

class FarCallOnModel : public ::testing::TestWithParam<std::string> {};

TEST_P(FarCallOnModel, CostsOnePassOfTheCallersLoopAndTheCodeCalled) {
    sim::Machine machine(settingsFor(GetParam()), sim::MachineOptions::recording());
    const sim::CpuModel& model = machine.cpuModel();
    ASSERT_EQ(model.name, GetParam());
    load(machine.memory());
    machine.setInterruptsEnabled(false);  // no timer interrupt in between

    // On DOSBox the code's cycles hold the I/O delay of each of its three
    // writes (far from the end of a time slice here, as in codeCycles).
    // Pinned, model by model: the loop's pass and the routine's cycles (the
    // 8088's three steps of 19 after a first of 17: MOV DX,61h and the
    // register loads are fetched a byte every 4 clocks, RETF's 35 on top).
    const std::map<std::string, std::pair<uint64_t, uint64_t>> pinned = {
        {"8088", {140, 118}}, {"286", {50, 58}}, {"386", {50, 103}}, {"486", {31, 163}},
        {"fast", {9, 10}}, {"dosbox3000", {26, 16}}, {"dosbox6000", {26, 22}},
    };
    uint64_t expected = model.callerLoopCycles + codeCycles(model);
    auto figures = pinned.find(model.name);
    if (figures != pinned.end()) {
        EXPECT_EQ(model.callerLoopCycles, figures->second.first);
        EXPECT_EQ(codeCycles(model), figures->second.second);
        expected = figures->second.first + figures->second.second;
    }
    for (int call = 0; call < 3; ++call) {
        uint64_t before = machine.cycles();
        machine.farCall(CodeSegment, 0);
        EXPECT_EQ(machine.cycles() - before, expected) << "call " << call;
    }
    ASSERT_EQ(machine.observed().portWrites.size(), 9u);
    // The loop's pass comes before the code: the first write of the first
    // call is as late as the loop's cycles and the routine's header make it.
    EXPECT_GT(machine.observed().portWrites[0].cycle, model.callerLoopCycles);
}

INSTANTIATE_TEST_SUITE_P(AllModels, FarCallOnModel, ::testing::ValuesIn(modelNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// On the 8088 the refresh's phase is carried from call to call, never
// averaged: each pass of the loop and each routine is priced at the phase
// the clock gives it, so playback falls into the rhythm of the refresh
// timer. A routine of 23 steps plays in a rhythm of 9 samples, 85 refresh
// periods (6120 clocks, 680 a sample), the same from any phase at power-on;
// a price averaged over the phases would play every sample alike.
TEST(MachineRefresh, PlaybackLocksToTheRefreshTimer) {
    std::vector<uint8_t> code = {0xBA, 0x61, 0x00, 0xB5, 0x4A, 0xB1, 0x48};
    for (int k = 0; k < 23; ++k) code.insert(code.end(), {0x8A, uint8_t(k & 1 ? 0xC5 : 0xC1), 0xEE});
    code.push_back(0xCB);
    for (int phase : {0, 30, 61}) {
        sim::Settings settings = settingsFor("8088");
        settings.refreshPhase = phase;
        sim::Machine machine(settings, sim::MachineOptions::recording());
        for (size_t i = 0; i < code.size(); ++i)
            machine.memory().write(sim::Memory::linear(CodeSegment, uint16_t(i)), code[i]);
        machine.setInterruptsEnabled(false);  // as playback runs
        for (int call = 0; call < 20; ++call) machine.farCall(CodeSegment, 0);
        std::vector<uint64_t> periods;
        for (int call = 0; call < 9; ++call) {
            const uint64_t before = machine.cycles();
            machine.farCall(CodeSegment, 0);
            periods.push_back(machine.cycles() - before);
        }
        uint64_t sum = 0;
        for (uint64_t p : periods) sum += p;
        EXPECT_EQ(sum, 6120u) << "from phase " << phase;
        std::sort(periods.begin(), periods.end());
        EXPECT_EQ(periods, (std::vector<uint64_t>{677, 677, 678, 678, 679, 680, 680, 684, 687})) << "from phase " << phase;
    }
}

TEST(MachineCpuModel, AnUnknownModelIsRefusedNotRunAsAnother) {
    try {
        sim::Machine machine(settingsFor("8086"), sim::MachineOptions::recording());
        FAIL() << "a machine was made with the " << machine.cpuModel().name;
    } catch (const std::invalid_argument& refused) {
        EXPECT_EQ(std::string(refused.what()), "unknown CPU model '8086' (known: 8088, 286, 386, 486, fast, dosbox3000, dosbox6000, staging3000, staging6000)");
    }
}

}  // namespace
