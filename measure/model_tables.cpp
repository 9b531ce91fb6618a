#include "model_tables.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "cpu/cpu.h"
#include "memory/memory.h"

namespace sim {

namespace {

struct QuietBus : CpuBus {
    uint8_t portRead(uint16_t, uint64_t) override { return 0xFF; }
    void portWrite(uint16_t, uint8_t, uint64_t) override {}
    void interruptFlagChanged(bool, uint64_t) override {}
};

// The player's routine of `steps` steps: MOV DX,61h; MOV CH,on; MOV CL,off;
// then MOV AL,CH (or CL) and OUT DX,AL a step; RETF.
void loadRoutine(Memory& memory, uint16_t segment, unsigned steps) {
    std::vector<uint8_t> code = {0xBA, 0x61, 0x00, 0xB5, 0x4A, 0xB1, 0x48};
    for (unsigned k = 0; k < steps; ++k) code.insert(code.end(), {0x8A, uint8_t(k & 1 ? 0xC5 : 0xC1), 0xEE});
    code.push_back(0xCB);
    for (size_t i = 0; i < code.size(); ++i) memory.write(Memory::linear(segment, uint16_t(i)), code[i]);
}

// One loop pass with an n-step routine, as the machine charges a far call,
// entered at this refresh phase (NoRefresh: none).
uint64_t passCycles(const CpuModel& model, unsigned steps, uint32_t phase) {
    Memory memory;
    QuietBus bus;
    Cpu cpu(memory, bus, model);
    loadRoutine(memory, 0x2000, steps);
    const uint32_t loop = model.callerLoopAt(phase);
    cpu.setRefreshPhase(phase == NoRefresh ? NoRefresh : (phase + loop) % model.refreshPeriod);
    cpu.farCall(0x2000, 0);
    return loop + cpu.cycles();
}

// The pass as playback plays it: each pass entered at the refresh phase the
// one before leaves, from phase 0, the mean over the rhythm the loop falls
// into (the phases repeat once one comes round again).
double playedPassCycles(const CpuModel& model, unsigned steps) {
    if (model.refreshPeriod == 0) return double(passCycles(model, steps, NoRefresh));
    std::vector<int> seenAt(model.refreshPeriod, -1);
    std::vector<uint64_t> passes;
    uint32_t phase = 0;
    while (seenAt[phase] < 0) {
        seenAt[phase] = int(passes.size());
        passes.push_back(passCycles(model, steps, phase));
        phase = uint32_t((phase + passes.back()) % model.refreshPeriod);
    }
    double sum = 0;
    for (size_t k = size_t(seenAt[phase]); k < passes.size(); ++k) sum += double(passes[k]);
    return sum / double(passes.size() - size_t(seenAt[phase]));
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char line[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    return line;
}

const unsigned MostSteps = 21842;

// The most steps whose loop pass, as played, fits one sample period (1/8000 s).
unsigned stepsAt8000(const CpuModel& model) {
    const double budget = double(model.clockHz) / 8000;
    unsigned low = 0, high = MostSteps;
    if (playedPassCycles(model, high) <= budget) return high;
    while (high - low > 1) {
        unsigned middle = (low + high) / 2;
        (playedPassCycles(model, middle) <= budget ? low : high) = middle;
    }
    return low;
}

struct NamedInstruction {
    Instruction instruction;
    const char* name;
    unsigned bytes;
};

const NamedInstruction instructionsShown[] = {
    {Instruction::MovReg8Imm, "`MOV r8,imm8`", 2},
    {Instruction::MovReg16Imm, "`MOV r16,imm16`", 3},
    {Instruction::MovReg8Reg8, "`MOV r8,r8`", 2},
    {Instruction::OutDx, "`OUT DX,AL`", 1},
    {Instruction::OutImm, "`OUT imm8,AL`", 2},
    {Instruction::InDx, "`IN AL,DX`", 1},
    {Instruction::InImm, "`IN AL,imm8`", 2},
    {Instruction::Nop, "`NOP`", 1},
    {Instruction::Cli, "`CLI`", 1},
    {Instruction::Sti, "`STI`", 1},
    {Instruction::Retf, "`RETF`", 1},
    {Instruction::RetfImm, "`RETF imm16`", 3},
    {Instruction::JmpShort, "`JMP rel8`", 2},
    {Instruction::SegmentPrefix, "segment prefix", 1},
    {Instruction::MovReg8MemSi, "`MOV r8,[SI]`", 2},
    {Instruction::ShlReg16By1, "`SHL r16,1`", 2},
    {Instruction::CallFarMemBx, "`CALL FAR [BX+disp16]`", 4},
    {Instruction::IncReg16, "`INC r16`, `DEC r16`", 1},
    {Instruction::JccTaken, "`Jcc` taken", 2},
    {Instruction::PushReg16, "`PUSH r16`", 1},
    {Instruction::PushSegment, "`PUSH sreg`", 1},
    {Instruction::PopReg16, "`POP r16`", 1},
    {Instruction::PopSegment, "`POP sreg`", 1},
    {Instruction::MovSegmentReg16, "`MOV sreg,r16`", 2},
    {Instruction::IncMem16, "`INC mem16`", 4},
    {Instruction::CmpMem16Imm8, "`CMP mem16,imm8`", 5},
    {Instruction::DecMem8, "`DEC mem8`", 4},
    {Instruction::IntImm, "`INT imm8`", 2},
    {Instruction::Iret, "`IRET`", 1},
};

// The PCs; DOSBox's models charge their I/O delay in the machine, and the
// document gives their figures on their own.
std::vector<const CpuModel*> pcModels() {
    std::vector<const CpuModel*> models;
    for (const CpuModel& model : cpuModels())
        if (!model.isDosbox()) models.push_back(&model);
    return models;
}

}  // namespace

std::string modelTables() {
    std::string out;
    out += "| Name | Description | Clock | Cycles per step | Loop pass with a 0-step routine (cycles) | Loop pass "
           "with 23 steps, as played (cycles) | Steps at 8000 samples/s |\n|---|---|---|---|---|---|---|\n";
    for (const CpuModel* pc : pcModels()) {
        const CpuModel& model = *pc;
        const uint64_t perStep = passCycles(model, 101, NoRefresh) - passCycles(model, 100, NoRefresh);
        const unsigned steps = stepsAt8000(model);
        out += format("| `%s` | %s | %.2f MHz | %llu | %llu | %.1f | %s%u |\n", model.name.c_str(),
                      model.description.c_str(), double(model.clockHz) / 1e6, (unsigned long long)perStep,
                      (unsigned long long)passCycles(model, 0, NoRefresh), playedPassCycles(model, 23),
                      steps == MostSteps ? "more than " : "", steps);
    }
    out += "\n| Name | Caller's loop pass per far call (cycles) | Timer interrupt, INT 8 with INT 1Ch (cycles) | "
           "DRAM refresh |\n|---|---|---|---|\n";
    for (const CpuModel* pc : pcModels()) {
        const CpuModel& model = *pc;
        std::string refresh = "none modelled";
        if (model.refreshPeriod != 0) {
            unsigned loopLow = ~0u, loopHigh = 0, timerLow = ~0u, timerHigh = 0;
            for (uint32_t p = 0; p < model.refreshPeriod; ++p) {
                loopLow = std::min(loopLow, model.callerLoopAt(p));
                loopHigh = std::max(loopHigh, model.callerLoopAt(p));
                timerLow = std::min(timerLow, model.timerInterruptAt(p));
                timerHigh = std::max(timerHigh, model.timerInterruptAt(p));
            }
            refresh = format("every %u clocks; the loop %u to %u, the interrupt %u to %u", model.refreshPeriod, loopLow,
                             loopHigh, timerLow, timerHigh);
        }
        out += format("| `%s` | %u | %u | %s |\n", model.name.c_str(), model.callerLoopCycles,
                      model.timerInterruptCycles, refresh.c_str());
    }
    // Each instruction alone: on the 8088 as the captured tests start (the
    // chip's 6-byte queue full from an even IP, the bus idle, no wait states
    // or refresh), elsewhere the model's count.
    out += "\n| Instruction |";
    for (const CpuModel* model : pcModels()) out += " `" + model->name + "` |";
    out += "\n|---|";
    for (size_t i = 0; i < pcModels().size(); ++i) out += "---|";
    out += "\n";
    RunConditions alone;
    alone.queueFull = true;
    alone.bus8086 = true;
    alone.bareChip = true;
    for (const NamedInstruction& shown : instructionsShown) {
        out += format("| %s |", shown.name);
        for (const CpuModel* model : pcModels())
            out += format(" %u |", priceRun(*model, {{shown.instruction, shown.bytes}}, alone).front().cycles);
        out += "\n";
    }
    return out;
}

}  // namespace sim
