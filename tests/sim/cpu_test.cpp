// The simulated processor: instructions decoded from the bytes in memory, the
// port writes they make and when, the far call's frame, faults, and the
// cycle models of the PCs it can be.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "memory/memory.h"

namespace {

using sim::Cpu;
using sim::CpuFault;
using sim::CpuModel;
using sim::Memory;
using sim::Registers;

struct Access {
    uint16_t port;
    uint8_t value;
    uint64_t cycle;
};

class FakeBus : public sim::CpuBus {
public:
    uint8_t portRead(uint16_t port, uint64_t cycle) override {
        reads.push_back({port, 0, cycle});
        return port == 0x61 ? 0x4D : 0xFF;
    }
    void portWrite(uint16_t port, uint8_t value, uint64_t cycle) override { writes.push_back({port, value, cycle}); }
    void interruptFlagChanged(bool enabled, uint64_t cycle) override { flagChanges.push_back({enabled, cycle}); }

    std::vector<Access> reads, writes;
    std::vector<std::pair<bool, uint64_t>> flagChanges;
};

const uint16_t CodeSegment = 0x2000;

void load(Memory& memory, uint16_t segment, const std::vector<uint8_t>& code) {
    for (size_t i = 0; i < code.size(); ++i) memory.write(Memory::linear(segment, uint16_t(i)), code[i]);
}

// The player's routine for one sample value: header, n steps, RETF.
std::vector<uint8_t> sampleRoutine(uint8_t on, uint8_t off, const std::vector<bool>& steps) {
    std::vector<uint8_t> code = {0xBA, 0x61, 0x00, 0xB5, on, 0xB1, off};
    for (bool step : steps) code.insert(code.end(), {0x8A, uint8_t(step ? 0xC5 : 0xC1), 0xEE});
    code.push_back(0xCB);
    return code;
}

std::vector<std::string> modelNames() {
    std::vector<std::string> names;
    for (const CpuModel& model : sim::cpuModels()) names.push_back(model.name);
    return names;
}

const CpuModel& modelNamed(const std::string& name) {
    const CpuModel* model = sim::findCpuModel(name);
    if (model == nullptr) throw std::invalid_argument("no CPU model " + name);
    return *model;
}

const CpuModel& ibmPc() { return modelNamed("8088"); }

// ---------------------------------------------------------------------------
// Instruction tables, on every model

typedef uint16_t Registers::*Register;

struct InstructionCase {
    const char* name;
    std::vector<uint8_t> code;  // run by far call from CodeSegment:0000
    std::vector<std::pair<Register, uint16_t>> before, after;
    std::vector<std::pair<uint16_t, uint8_t>> writes;  // port, value
    std::vector<bool> flagChanges;
};

const InstructionCase instructionCases[] = {
    {"MovReg16Imm",
     {0xB8, 0x34, 0x12, 0xBB, 0x78, 0x56, 0xB9, 0xBC, 0x9A, 0xBA, 0xF0, 0xDE, 0xBD, 0x11, 0x22, 0xBE, 0x33, 0x44,
      0xBF, 0x55, 0x66, 0xCB},
     {},
     {{&Registers::ax, 0x1234}, {&Registers::bx, 0x5678}, {&Registers::cx, 0x9ABC}, {&Registers::dx, 0xDEF0},
      {&Registers::bp, 0x2211}, {&Registers::si, 0x4433}, {&Registers::di, 0x6655}},
     {},
     {}},
    {"MovReg8Imm",
     {0xB0, 0x11, 0xB4, 0x22, 0xB1, 0x33, 0xB5, 0x44, 0xB2, 0x55, 0xB6, 0x66, 0xB3, 0x77, 0xB7, 0x88, 0xCB},
     {},
     {{&Registers::ax, 0x2211}, {&Registers::cx, 0x4433}, {&Registers::dx, 0x6655}, {&Registers::bx, 0x8877}},
     {},
     {}},
    {"MovReg8Reg8",  // MOV AL,CH; MOV AH,CL; MOV BL,DL (88 form); MOV BH,DH (88 form)
     {0x8A, 0xC5, 0x8A, 0xE1, 0x88, 0xD3, 0x88, 0xF7, 0xCB},
     {{&Registers::ax, 0x0000}, {&Registers::cx, 0xA1B2}, {&Registers::dx, 0xC3D4}, {&Registers::bx, 0xFFFF}},
     {{&Registers::ax, 0xB2A1}, {&Registers::cx, 0xA1B2}, {&Registers::dx, 0xC3D4}, {&Registers::bx, 0xC3D4}},
     {},
     {}},
    {"MovReg16Reg16",  // MOV SI,AX; MOV DI,CX (89 form)
     {0x8B, 0xF0, 0x89, 0xCF, 0xCB},
     {{&Registers::ax, 0x1357}, {&Registers::cx, 0x2468}},
     {{&Registers::si, 0x1357}, {&Registers::di, 0x2468}, {&Registers::ax, 0x1357}},
     {},
     {}},
    {"Nop", {0x90, 0x90, 0xCB}, {{&Registers::ax, 0x4242}}, {{&Registers::ax, 0x4242}}, {}, {}},
    {"OutDxAl", {0xBA, 0x42, 0x00, 0xB0, 0xB6, 0xEE, 0xCB}, {}, {{&Registers::dx, 0x0042}}, {{0x42, 0xB6}}, {}},
    {"OutImmAl", {0xB0, 0x5A, 0xE6, 0x61, 0xB0, 0x00, 0xE6, 0x43, 0xCB}, {}, {}, {{0x61, 0x5A}, {0x43, 0x00}}, {}},
    {"InAlDx", {0xBA, 0x61, 0x00, 0xEC, 0xCB}, {{&Registers::ax, 0x7700}}, {{&Registers::ax, 0x774D}}, {}, {}},
    {"InAlImm", {0xE4, 0x60, 0xCB}, {{&Registers::ax, 0x1234}}, {{&Registers::ax, 0x12FF}}, {}, {}},
    {"CliSti", {0xFA, 0xFA, 0xFB, 0xCB}, {}, {{&Registers::flags, 0x0202}}, {}, {false, true}},
    {"RetfImm16", {0xCA, 0x06, 0x00}, {{&Registers::sp, 0xFF00}}, {{&Registers::sp, 0xFF06}}, {}, {}},
    {"JmpShort",  // JMP over a byte the interpreter does not know
     {0xEB, 0x01, 0x0F, 0xB0, 0x99, 0xCB},
     {},
     {{&Registers::ax, 0x0099}},
     {},
     {}},
};

void PrintTo(const InstructionCase& c, std::ostream* os) { *os << c.name; }

class InstructionTest : public ::testing::TestWithParam<std::tuple<std::string, InstructionCase>> {};

TEST_P(InstructionTest, RegistersPortWritesAndCycles) {
    const CpuModel& model = modelNamed(std::get<0>(GetParam()));
    const InstructionCase& c = std::get<1>(GetParam());
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, model);
    load(memory, CodeSegment, c.code);
    for (const auto& r : c.before) cpu.registers.*r.first = r.second;
    Registers before = cpu.registers;
    cpu.addCycles(1000);

    cpu.farCall(CodeSegment, 0);

    for (const auto& r : c.after) EXPECT_EQ(cpu.registers.*r.first, r.second);
    // Back at the return address that the call pushed.
    EXPECT_EQ(cpu.registers.cs, 0xFFFF);
    EXPECT_EQ(cpu.registers.ip, 0x0000);
    EXPECT_EQ(cpu.registers.ss, before.ss);
    ASSERT_EQ(bus.writes.size(), c.writes.size());
    uint64_t earliest = 1000, previous = earliest;
    for (size_t i = 0; i < c.writes.size(); ++i) {
        EXPECT_EQ(bus.writes[i].port, c.writes[i].first);
        EXPECT_EQ(bus.writes[i].value, c.writes[i].second);
        EXPECT_GT(bus.writes[i].cycle, previous) << "each write after the one before, inside the call";
        previous = bus.writes[i].cycle;
    }
    ASSERT_EQ(bus.flagChanges.size(), c.flagChanges.size());
    for (size_t i = 0; i < c.flagChanges.size(); ++i) {
        EXPECT_EQ(bus.flagChanges[i].first, c.flagChanges[i]);
        EXPECT_GT(bus.flagChanges[i].second, earliest);
        EXPECT_LE(bus.flagChanges[i].second, cpu.cycles());
    }
    EXPECT_GT(cpu.cycles(), previous) << "the RETF comes after the last write";
    for (const Access& read : bus.reads) EXPECT_GT(read.cycle, earliest);
}

std::string instructionTestName(const ::testing::TestParamInfo<InstructionTest::ParamType>& info) {
    return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AllModels, InstructionTest,
                         ::testing::Combine(::testing::ValuesIn(modelNames()), ::testing::ValuesIn(instructionCases)),
                         instructionTestName);

// ---------------------------------------------------------------------------
// The player's routines, on every model

struct ModelCase {
    const char* name;
    uint32_t cyclesPerStep;  // MOV AL,CH + OUT DX,AL in a run of steps
    uint32_t loneRetf;       // a far call of a routine that is a RETF alone
    uint32_t stepSpread = 0;  // steps of cyclesPerStep or this many more
};

// Steps: on the 8088 bus-bound: three code bytes fetched at 4 clocks each,
// the I/O cycle of 4 clocks plus the PC's wait state, and a clock lost
// because no fetch starts in the 2 clocks before the I/O cycle wanted by the
// execution unit (without the refresh: see Bus8088 below). 286: bus-bound on
// the AT's bus, 3 code bytes at a word a 3-clock memory cycle and the 6-clock
// I/O cycle, 10.5 clocks: steps of 10 and 11 in turn. 386/486: MOV 2/1 + the ISA cycle of
// 24/48 clocks. fast: one clock each.
// A lone RETF: on the 8088 its byte is in the queue (the call fetched it) and
// it takes its captured count of 34, the fetch at the return address
// included, and a clock more: the queue being empty, the second fetch after
// the call begins at the clock RETF asks for the bus (3 before its first
// read's T1 from an idle bus), and that fetch finishes first.
// Elsewhere the published count.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

const ModelCase modelCases[] = {
    {"8088", 19, 35}, {"286", 10, 16, 1}, {"386", 26, 19}, {"486", 49, 13}, {"fast", 2, 1},
    // DOSBox: one cycle an instruction, and an OUT's I/O delay far from the
    // end of a time slice: 2 cycles at 3000, 4 at 6000.
    {"dosbox3000", 4, 1}, {"dosbox6000", 6, 1}, {"staging3000", 4, 1}, {"staging6000", 6, 1},
};

class RoutineTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(RoutineTest, WritesWhatItsBytesSayEvenlyTimed) {
    const CpuModel& model = modelNamed(GetParam().name);
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, model);
    cpu.setRefreshPhase(sim::NoRefresh);  // the PC's refresh stretches some steps (below)
    // Value 128 of 8 steps after a port reading of 4Dh: on 4Eh, off 4Ch.
    const std::vector<bool> steps = {false, true, false, true, false, true, false, true};
    load(memory, CodeSegment, sampleRoutine(0x4E, 0x4C, steps));
    cpu.registers.bx = 0xBEEF;
    cpu.registers.si = 0x1234;
    cpu.setInterruptsEnabled(false);
    uint16_t sp = cpu.registers.sp;

    for (int call = 0; call < 3; ++call) {
        bus.writes.clear();
        uint64_t start = cpu.cycles(), instructions = cpu.instructionsExecuted();
        cpu.farCall(CodeSegment, 0);

        ASSERT_EQ(bus.writes.size(), steps.size());
        for (size_t k = 0; k < steps.size(); ++k) {
            EXPECT_EQ(bus.writes[k].port, 0x61);
            EXPECT_EQ(bus.writes[k].value, steps[k] ? 0x4E : 0x4C) << "step " << k + 1;
        }
        for (size_t k = 1; k < steps.size(); ++k) {
            EXPECT_GE(bus.writes[k].cycle - bus.writes[k - 1].cycle, GetParam().cyclesPerStep) << "step " << k + 1;
            EXPECT_LE(bus.writes[k].cycle - bus.writes[k - 1].cycle, GetParam().cyclesPerStep + GetParam().stepSpread)
                << "step " << k + 1;
        }
        EXPECT_GT(bus.writes[0].cycle, start);
        EXPECT_EQ(cpu.instructionsExecuted() - instructions, 3u + 2 * steps.size() + 1);
        EXPECT_EQ(cpu.registers.dx, 0x0061);
        EXPECT_EQ(cpu.registers.cx, 0x4E4C);
        EXPECT_EQ(cpu.registers.ax & 0xFF, 0x4E);
        EXPECT_EQ(cpu.registers.bx, 0xBEEF);
        EXPECT_EQ(cpu.registers.si, 0x1234);
        EXPECT_EQ(cpu.registers.sp, sp);
        EXPECT_FALSE(cpu.interruptsEnabled());
    }
}

// What the machine sees of the processor while it answers a port write: the
// instructions run so far, the instruction pointer past the OUT, the cycle.
TEST_P(RoutineTest, StateSeenByTheBusAtEachWrite) {
    struct ObservingBus : FakeBus {
        const Cpu* cpu = nullptr;
        std::vector<uint64_t> instructions, cycles;
        std::vector<uint16_t> ips;
        void portWrite(uint16_t port, uint8_t value, uint64_t cycle) override {
            FakeBus::portWrite(port, value, cycle);
            instructions.push_back(cpu->instructionsExecuted());
            cycles.push_back(cpu->cycles());
            ips.push_back(cpu->registers.ip);
        }
    } bus;
    Memory memory;
    Cpu cpu(memory, bus, modelNamed(GetParam().name));
    bus.cpu = &cpu;
    load(memory, CodeSegment, sampleRoutine(0x4A, 0x48, {true, false, true, true}));
    cpu.farCall(CodeSegment, 0);
    ASSERT_EQ(bus.writes.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(bus.instructions[k], 3 + 2 * (k + 1)) << "step " << k + 1;
        EXPECT_EQ(bus.ips[k], 7 + 3 * (k + 1)) << "step " << k + 1;
        EXPECT_GE(bus.cycles[k], bus.writes[k].cycle) << "the clock has reached the write";
    }
}

TEST_P(RoutineTest, RunTimeDependsOnStepCountAloneAndGrowsByOneStepCost) {
    const CpuModel& model = modelNamed(GetParam().name);
    auto callCycles = [&](const std::vector<bool>& steps) {
        Memory memory;
        FakeBus bus;
        Cpu cpu(memory, bus, model);
        cpu.setRefreshPhase(sim::NoRefresh);
        load(memory, CodeSegment, sampleRoutine(0x4A, 0x48, steps));
        cpu.farCall(CodeSegment, 0);
        uint64_t start = cpu.cycles();
        cpu.farCall(CodeSegment, 0);
        return cpu.cycles() - start;
    };
    uint64_t allOff = callCycles(std::vector<bool>(40, false));
    EXPECT_EQ(callCycles(std::vector<bool>(40, true)), allOff);
    std::vector<bool> mixed(40, false);
    for (size_t k = 0; k < mixed.size(); k += 3) mixed[k] = true;
    EXPECT_EQ(callCycles(mixed), allOff);
    EXPECT_GE(callCycles(std::vector<bool>(41, true)) - allOff, GetParam().cyclesPerStep);
    EXPECT_LE(callCycles(std::vector<bool>(41, true)) - allOff, GetParam().cyclesPerStep + GetParam().stepSpread);
}

// The processor charges the code it runs and nothing of its caller's.
TEST_P(RoutineTest, AFarCallCostsTheCalledCodeAlone) {
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, modelNamed(GetParam().name));
    cpu.setRefreshPhase(sim::NoRefresh);
    load(memory, CodeSegment, {0xCB});
    cpu.farCall(CodeSegment, 0);
    EXPECT_EQ(cpu.cycles(), GetParam().loneRetf);
    cpu.farCall(CodeSegment, 0);
    EXPECT_EQ(cpu.cycles(), 2 * GetParam().loneRetf);
}

INSTANTIATE_TEST_SUITE_P(AllModels, RoutineTest, ::testing::ValuesIn(modelCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

TEST(CpuModels, EveryModelIsPricedInTheTable) {
    ASSERT_EQ(sim::cpuModels().size(), sizeof modelCases / sizeof modelCases[0]);
    EXPECT_EQ(sim::cpuModels().front().name, "8088");
    EXPECT_EQ(ibmPc().clockHz, 4772727u);
    for (const CpuModel& model : sim::cpuModels()) {
        EXPECT_GT(model.callerLoopCycles, 0u) << model.name;
        // DOSBox's INT 8 is a short stub of its BIOS; voxbeep's loop is longer.
        if (!model.isDosbox()) {
            EXPECT_GT(model.timerInterruptCycles, model.callerLoopCycles) << model.name;
        }
    }
}

TEST(CpuModels, AnUnknownNameIsRefusedWithTheKnownOnes) {
    std::string error;
    for (const char* name : {"8086", "", "FAST", "8088 "}) {
        error.clear();
        EXPECT_EQ(sim::findCpuModel(name, &error), nullptr) << name;
        EXPECT_EQ(error, "unknown CPU model '" + std::string(name) + "' (known: 8088, 286, 386, 486, fast, dosbox3000, dosbox6000, staging3000, staging6000)");
    }
    error = "untouched";
    ASSERT_NE(sim::findCpuModel("486", &error), nullptr);
    EXPECT_EQ(sim::findCpuModel("486", &error)->clockHz, 66666667u);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(sim::findCpuModel("8086"), nullptr) << "the message is optional";
}

// The calibration serves a machine on which 8000 runs of a 2560-step routine
// take at least 18 ticks: every real PC here; the notional one shows the case
// of a machine too fast for it.
TEST(CpuModels, OnlyTheNotionalModelIsTooFastForTheCalibration) {
    for (const CpuModel& model : sim::cpuModels()) {
        Memory memory;
        FakeBus bus;
        Cpu cpu(memory, bus, model);
        load(memory, CodeSegment, sampleRoutine(0x4A, 0x48, std::vector<bool>(2560, true)));
        cpu.setInterruptsEnabled(false);
        uint64_t start = cpu.cycles();
        cpu.farCall(CodeSegment, 0);
        // 8000 runs, in PIT counts (65536 to a tick).
        double ticks = double(cpu.cycles() - start) * 8000 * 1193182.0 / double(model.clockHz) / 65536;
        if (model.name == "fast") EXPECT_LT(ticks, 18.0);
        else EXPECT_GE(ticks, 18.0) << model.name;
    }
}

// ---------------------------------------------------------------------------
// The published counts: on the 286, 386 and 486 each instruction costs
// Intel's figure (an IN or OUT at least the 8-bit ISA I/O cycle of 6, 24 and
// 48 clocks), on the notional machine one clock.

TEST(PublishedTimings, EachInstructionCostsItsProcessorsCount) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;  // followed by a RETF unless it returns itself
        uint32_t clocks[3];         // 386, 486, fast
    } cases[] = {
        {"MOV AX,1234h", {0xB8, 0x34, 0x12}, {2, 1, 1}},
        {"MOV AL,11h", {0xB0, 0x11}, {2, 1, 1}},
        {"MOV AL,CH", {0x8A, 0xC5}, {2, 1, 1}},
        {"MOV SI,AX", {0x8B, 0xF0}, {2, 1, 1}},
        {"NOP", {0x90}, {3, 1, 1}},
        {"OUT 61h,AL", {0xE6, 0x61}, {24, 48, 1}},
        {"OUT DX,AL", {0xEE}, {24, 48, 1}},
        {"IN AL,60h", {0xE4, 0x60}, {24, 48, 1}},
        {"IN AL,DX", {0xEC}, {24, 48, 1}},
        {"CLI", {0xFA}, {3, 5, 1}},
        {"STI", {0xFB}, {3, 5, 1}},
        {"JMP $+2", {0xEB, 0x00}, {8, 3, 1}},
        {"MOV AL,CH; OUT DX,AL", {0x8A, 0xC5, 0xEE}, {26, 49, 2}},
    };
    const char* models[] = {"386", "486", "fast"};
    const uint32_t retf[] = {19, 13, 1}, retfImm[] = {19, 14, 1};
    for (size_t m = 0; m < 3; ++m) {
        auto cyclesOf = [&](std::vector<uint8_t> code) {
            Memory memory;
            FakeBus bus;
            Cpu cpu(memory, bus, modelNamed(models[m]));
            load(memory, CodeSegment, code);
            cpu.farCall(CodeSegment, 0);
            return cpu.cycles();
        };
        EXPECT_EQ(cyclesOf({0xCB}), retf[m]) << "RETF on the " << models[m];
        EXPECT_EQ(cyclesOf({0xCA, 0x00, 0x00}), retfImm[m]) << "RETF 0 on the " << models[m];
        for (const Case& c : cases) {
            std::vector<uint8_t> code = c.code;
            code.push_back(0xCB);
            EXPECT_EQ(cyclesOf(code) - retf[m], c.clocks[m]) << c.name << " on the " << models[m];
        }
    }
}

// ---------------------------------------------------------------------------
// The 286 on the AT's bus: its code fetches (a word a 3-clock memory cycle)
// and the 6-clock I/O cycles share it, so the routines are bus-bound.
TEST(Bus286, StepsTakeTheBusTimeOfTheirFetchesAndIoCycles) {
    auto callCycles = [](size_t steps, FakeBus* bus) {
        Memory memory;
        Cpu cpu(memory, *bus, modelNamed("286"));
        load(memory, CodeSegment, sampleRoutine(0x4A, 0x48, std::vector<bool>(steps, true)));
        cpu.farCall(CodeSegment, 0);
        return cpu.cycles();
    };
    FakeBus one, many;
    // 40 steps of 1.5 words and an I/O cycle: 40 x (4.5 + 6) clocks, not 40 x 8.
    EXPECT_EQ(callCycles(41, &many) - callCycles(1, &one), 420u);
    // Each write lands at the end of its I/O cycle: MOV DX,61h, MOV CH and
    // MOV CL fetched in 10.5 clocks, the step's 4.5 and 6 more: 21.
    EXPECT_EQ(one.writes.at(0).cycle, 21u);
    // The AT's published counts stand where the bus keeps up: a lone RETF.
    FakeBus bus;
    EXPECT_EQ(callCycles(0, &bus) - 11, 16u) << "the header's 11 clocks and RETF's 15+m";
}

// The 8088's 8-bit bus: code fetched a byte per 4-clock bus cycle into a
// 4-byte queue, in competition with the instructions' own transfers.

uint64_t cyclesOfCall(const std::vector<uint8_t>& code, FakeBus* bus = nullptr, uint32_t refreshPhase = sim::NoRefresh) {
    Memory memory;
    FakeBus own;
    Cpu cpu(memory, bus ? *bus : own, ibmPc());
    cpu.setRefreshPhase(refreshPhase);
    load(memory, CodeSegment, code);
    cpu.farCall(CodeSegment, 0);
    return cpu.cycles();
}

TEST(Bus8088, ShortInstructionsRunAtTheSpeedOfTheirFetches) {
    auto repeated = [](std::vector<uint8_t> instruction, int times) {
        std::vector<uint8_t> code;
        for (int i = 0; i < times; ++i) code.insert(code.end(), instruction.begin(), instruction.end());
        code.push_back(0xCB);
        return code;
    };
    // NOP is 3 clocks and MOV AX,imm16 4, but the bus brings 1 byte per 4.
    EXPECT_EQ(cyclesOfCall(repeated({0x90}, 30)) - cyclesOfCall(repeated({0x90}, 20)), 10u * 4);
    EXPECT_EQ(cyclesOfCall(repeated({0xB8, 0x34, 0x12}, 20)) - cyclesOfCall(repeated({0xB8, 0x34, 0x12}, 10)),
              10u * 12);
}

// On the PC, timer 1 asks DMA channel 0 for a refresh every 72 clocks; the
// DMA cycle holds READY low and stretches the processor's cycle that meets
// it: in bus-bound code the step in which one falls takes 21 to 25 clocks,
// not 19, at a place that the refresh's phase decides.
TEST(Bus8088, TheRefreshStretchesTheStepItFallsIn) {
    std::vector<uint8_t> routine = sampleRoutine(0x4A, 0x48, std::vector<bool>(40, true));
    // The steps stretched, from the second write on, entered at each phase:
    // one every 72 clocks, 3 or 4 steps of 19 apart. A request every 71
    // clocks, or a refresh served at other clocks, moves them.
    const struct {
        uint32_t phase;
        std::vector<size_t> stretched;
    } cases[] = {
        {0, {2, 5, 9, 13, 16, 20, 23, 27, 30, 34, 38}},
        {20, {1, 5, 8, 12, 16, 19, 23, 26, 30, 33, 37}},
        {50, {3, 7, 10, 14, 17, 21, 25, 28, 32, 35, 39}},
    };
    for (const auto& c : cases) {
        FakeBus bus;
        cyclesOfCall(routine, &bus, c.phase);
        ASSERT_EQ(bus.writes.size(), 40u);
        std::vector<size_t> stretched;
        for (size_t k = 1; k < bus.writes.size(); ++k) {
            uint64_t step = bus.writes[k].cycle - bus.writes[k - 1].cycle;
            ASSERT_TRUE(step == 19 || (step >= 21 && step <= 25))
                << "step " << k << " took " << step << " at phase " << c.phase;
            if (step > 19) stretched.push_back(k);
        }
        EXPECT_EQ(stretched, c.stretched) << "phase " << c.phase;
    }
}

TEST(Bus8088, PortWriteAtTheT4OfItsIoCycle) {
    // From the call's fetch of BA (taken at 0): its other bytes are fetched
    // at T1 -1 and 3 and taken at T1 + 5, 4 and 8, wanted at 2 and 3, so
    // MOV DX,61h ends 5 clocks late, at 9; EE, fetched at 7, is taken at 12.
    // OUT asks for the bus at 14 (its T1 at 5 from an idle bus), in T4 of
    // the fetch of CB begun at 11: that fetch ends, the one decided after it
    // is aborted (2 clocks), and the I/O cycle has its T1 at 17; the write
    // takes effect at T4, after T2, T3 and the PC's wait state: 21. RETF
    // starts at 21; the fetch begun at 22 aborted at its first read makes
    // it a clock late, and it ends with the fetch at the return address: 56.
    FakeBus bus;
    EXPECT_EQ(cyclesOfCall({0xBA, 0x61, 0x00, 0xEE, 0xCB}, &bus), 56u);
    ASSERT_EQ(bus.writes.size(), 1u);
    EXPECT_EQ(bus.writes[0].cycle, 21u);
}

// ---------------------------------------------------------------------------
// Faults, the guard against code that never returns, and code rewritten

class FaultTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultTest, UnimplementedOpcodeNamesItsAddressAfterRunningWhatCameBefore) {
    struct Case {
        std::vector<uint8_t> code;
        const char* message;
    } cases[] = {
        {{0xBA, 0x61, 0x00, 0xB0, 0x4A, 0xEE, 0x0F, 0xCB}, "unimplemented opcode 0Fh at 2000:0006"},
        {{0xBA, 0x61, 0x00, 0xB0, 0x4A, 0xEE, 0x8A, 0x07, 0xCB}, "unimplemented opcode 8Ah at 2000:0006 (ModR/M 07h)"},
        {{0xBA, 0x61, 0x00, 0xB0, 0x4A, 0xEE, 0x00, 0x00}, "unimplemented opcode 00h at 2000:0006"},
    };
    for (const Case& c : cases) {
        Memory memory;
        FakeBus bus;
        Cpu cpu(memory, bus, modelNamed(GetParam()));
        load(memory, CodeSegment, c.code);
        try {
            cpu.farCall(CodeSegment, 0);
            ADD_FAILURE() << "no fault for " << c.message;
        } catch (const CpuFault& fault) {
            EXPECT_EQ(std::string(fault.what()), c.message);
        }
        ASSERT_EQ(bus.writes.size(), 1u) << "the OUT before the fault ran, nothing after it";
        EXPECT_EQ(cpu.registers.cs, CodeSegment);
        EXPECT_EQ(cpu.registers.ip, 0x0006);
        EXPECT_EQ(cpu.instructionsExecuted(), 3u);
        EXPECT_GE(cpu.cycles(), bus.writes[0].cycle) << "the clock has the instructions before the fault";
    }
}

// Straight code with no transfer of control is run in traces of one
// segment's length, one after the other: a segment of NOPs wraps around
// and never returns.
TEST_P(FaultTest, StraightCodeLongerThanATraceRunsOnUntilTheBudget) {
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, modelNamed(GetParam()));
    load(memory, CodeSegment, std::vector<uint8_t>(0x10000, 0x90));
    cpu.setInstructionBudget(100000);
    try {
        cpu.farCall(CodeSegment, 0x0100);
        FAIL() << "returned";
    } catch (const CpuFault& fault) {
        EXPECT_EQ(std::string(fault.what()),
                  "no far return after 100000 instructions (called 2000:0100, now at 2000:0100)");
    }
    EXPECT_EQ(cpu.instructionsExecuted(), 2u * 0x10000) << "checked between two traces";
    EXPECT_EQ(cpu.registers.ip, 0x0100);
}

INSTANTIATE_TEST_SUITE_P(AllModels, FaultTest, ::testing::ValuesIn(modelNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(CpuFaults, OnlyTheReturnThroughTheCallersFrameEndsTheCall) {
    // MOV SP,0200h; RETF: the far address popped is the caller's marker, but
    // not from the caller's frame, so the processor goes there and finds
    // nothing it can run. A second routine that puts SP back and returns
    // ends the call properly.
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, ibmPc());
    const uint16_t ss = cpu.registers.ss;
    load(memory, CodeSegment, {0xBC, 0x00, 0x02, 0xCB});
    load(memory, ss, {});
    for (uint16_t i = 0; i < 4; ++i) memory.write(Memory::linear(ss, uint16_t(0x200 + i)), i < 2 ? 0x00 : 0xFF);
    try {
        cpu.farCall(CodeSegment, 0);
        FAIL() << "returned";
    } catch (const CpuFault& fault) {
        EXPECT_EQ(std::string(fault.what()), "unimplemented opcode 00h at FFFF:0000");
    }

    Cpu second(memory, bus, ibmPc());
    const uint16_t frameSp = uint16_t(second.registers.sp - 4);
    // 0200h now holds 3000:0000, which restores SP to the frame and returns.
    memory.write(Memory::linear(ss, 0x202), 0x00);
    memory.write(Memory::linear(ss, 0x203), 0x30);
    load(memory, 0x3000, {0xBC, uint8_t(frameSp), uint8_t(frameSp >> 8), 0xCB});
    second.farCall(CodeSegment, 0);
    EXPECT_EQ(second.registers.sp, uint16_t(frameSp + 4));
    EXPECT_EQ(second.instructionsExecuted(), 4u);
}

TEST(CpuFaults, CodeThatNeverReturnsStopsAfterTheInstructionBudget) {
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, ibmPc());
    load(memory, CodeSegment, {0xB0, 0x4A, 0xE6, 0x61, 0xEB, 0xFA});  // a loop writing port 61h
    cpu.setInstructionBudget(30000);
    try {
        cpu.farCall(CodeSegment, 0);
        FAIL() << "returned";
    } catch (const CpuFault& fault) {
        EXPECT_EQ(std::string(fault.what()).rfind("no far return after 30000 instructions (called 2000:0000", 0), 0u)
            << fault.what();
    }
    EXPECT_GE(cpu.instructionsExecuted(), 30000u);
    EXPECT_LT(cpu.instructionsExecuted(), 30003u);
    EXPECT_EQ(bus.writes.size(), 10000u);
}

TEST(DecodeCache, RewrittenCodeRunsAsItNowStands) {
    Memory memory;
    FakeBus bus;
    Cpu cpu(memory, bus, ibmPc());
    load(memory, CodeSegment, sampleRoutine(0x4A, 0x48, {true, false}));
    cpu.farCall(CodeSegment, 0);
    ASSERT_EQ(bus.writes.size(), 2u);
    EXPECT_EQ(bus.writes[0].value, 0x4A);

    // A new routine in the same place, longer and with other values.
    load(memory, CodeSegment, sampleRoutine(0x4E, 0x4C, {false, true, true}));
    bus.writes.clear();
    cpu.farCall(CodeSegment, 0);
    ASSERT_EQ(bus.writes.size(), 3u);
    EXPECT_EQ(bus.writes[0].value, 0x4C);
    EXPECT_EQ(bus.writes[2].value, 0x4E);

    // Through the raw pointer, announced with markWritten.
    uint8_t* bytes = memory.data();
    cpu.farCall(CodeSegment, 0);
    bytes[Memory::linear(CodeSegment, 7)] = 0x0F;
    memory.markWritten(Memory::linear(CodeSegment, 7), 1);
    EXPECT_THROW(cpu.farCall(CodeSegment, 0), CpuFault);
}

// A device that rewrites the code while it runs (here: the step after the
// first OUT) is seen at once.
TEST(DecodeCache, CodeRewrittenDuringTheCallIsSeen) {
    struct RewritingBus : FakeBus {
        Memory* memory = nullptr;
        void portWrite(uint16_t port, uint8_t value, uint64_t cycle) override {
            FakeBus::portWrite(port, value, cycle);
            if (writes.size() == 1) memory->write(Memory::linear(CodeSegment, 11), 0xC5);  // step 2 now on
        }
    } bus;
    Memory memory;
    bus.memory = &memory;
    Cpu cpu(memory, bus, ibmPc());
    load(memory, CodeSegment, sampleRoutine(0x4A, 0x48, {false, false, false}));
    cpu.farCall(CodeSegment, 0);
    ASSERT_EQ(bus.writes.size(), 3u);
    EXPECT_EQ(bus.writes[0].value, 0x48);
    EXPECT_EQ(bus.writes[1].value, 0x4A);
    EXPECT_EQ(bus.writes[2].value, 0x48);
}

}  // namespace
