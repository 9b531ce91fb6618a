#include "cpu/cpu_models.h"

#include <algorithm>
#include <cstddef>

#include "cpu/at_bus.h"
#include "cpu/bus8088.h"
#include "cpu/timing_table.h"

namespace sim {

namespace {

// The IBM PC 5150: the system board adds one wait state to every I/O bus
// cycle of the 8088, and timer 1 of the 8253 asks DMA channel 0 for a
// refresh cycle every 18 of its counts, 72 processor clocks (IBM PC Technical
// Reference: system board timing, the 8253's channel 1, the 8237's channel 0).
const CpuTimings timings8088 = {Pricing::Bus8088, 88, 1, 72};
// IBM PC/AT 5170 at 8 MHz: an 8-bit I/O channel cycle is 2 clocks plus 4
// wait states, 6 clocks (0.75 us), and a system board memory cycle 2 clocks
// plus 1 wait state (IBM PC AT Technical Reference, system board: the bus
// controller and the wait-state logic; not verified against a capture).
const CpuTimings timings286 = {Pricing::Published, 286, 6, 0, 1};
// ISA bus at 8.33 MHz (33.3 MHz / 4): an 8-bit I/O cycle of 6 bus clocks
// (2 + 4 wait states), 0.72 us, is 24 clocks of a 386DX-33.
const CpuTimings timings386 = {Pricing::Published, 386, 24, 0};
// The same 0.72 us ISA cycle on a 486DX2-66 (33.3 MHz front bus, ISA at
// 33.3 / 4 MHz): 48 core clocks.
const CpuTimings timings486 = {Pricing::Published, 486, 48, 0};
// Not a real PC: every instruction one clock, I/O as fast as the core.
const CpuTimings timingsFast = {Pricing::OneClock, 0, 0, 0};
// DOSBox's normal core: one cycle an instruction, prefixes included; the I/O
// delay comes on top (see cpu/dosbox_timing.h).
const CpuTimings timingsDosbox = {Pricing::Dosbox, 0, 0, 0};

std::vector<InstructionCost> priceRun(const CpuTimings& t, const std::vector<PricedInstruction>& run,
                                      const RunConditions& at) {
    std::vector<InstructionCost> costs;
    costs.reserve(run.size());
    Bus8088 bus(at.bareChip ? 0 : t.ioCycles, t.refreshPeriod, at);
    AtBus bus286(t);
    int64_t previous = 0;
    for (const PricedInstruction& i : run) {
        switch (t.pricing) {
        case Pricing::Bus8088: {
            Bus8088::Result r = bus.execute(i.bytes, i.instruction);
            uint32_t cycles = uint32_t(r.done - previous);
            costs.push_back({cycles, r.io ? uint32_t(r.ioAt - previous) : cycles});
            previous = r.done;
            break;
        }
        case Pricing::Published: {
            if (t.memoryWaitStates != 0 && !at.bareChip) {
                costs.push_back(bus286.execute(i.bytes, i.instruction));
                break;
            }
            uint32_t clocks = publishedClocks(t, i.instruction, at.bareChip);
            costs.push_back({clocks, clocks});
            break;
        }
        case Pricing::OneClock:
        case Pricing::Dosbox:
            costs.push_back({1, 1});
            break;
        }
    }
    if (t.pricing == Pricing::Bus8088 && at.cycles != nullptr) bus.runUntil(previous);
    return costs;
}

uint32_t priceSequence(const CpuTimings& t, const std::vector<PricedInstruction>& sequence, uint32_t phase) {
    RunConditions at;
    at.refreshPhase = phase;
    uint32_t total = 0;
    for (const InstructionCost& cost : priceRun(t, sequence, at)) total += cost.cycles;
    return total;
}

std::vector<uint32_t> pricesByPhase(const CpuTimings& t, const std::vector<PricedInstruction>& sequence) {
    std::vector<uint32_t> prices;
    for (uint32_t phase = 0; phase < t.refreshPeriod; ++phase) prices.push_back(priceSequence(t, sequence, phase));
    return prices;
}

// One pass of voxbeep's playback loop, from the return out of one routine to
// the entry of the next (the sample pointer in SI, ES the buffer's segment,
// CX the samples left, SampleRoutineTable at a fixed offset):
//   INC SI; DEC CX; JNZ next (taken)
//   next: MOV BL,ES:[SI]; MOV BH,0; SHL BX,1; SHL BX,1; CALL FAR [BX+table]
const std::vector<PricedInstruction> callerLoop = {
    {Instruction::IncReg16, 1},     {Instruction::DecReg16, 1},     {Instruction::JccTaken, 2},
    {Instruction::SegmentPrefix, 1}, {Instruction::MovReg8MemSi, 2}, {Instruction::MovReg8Imm, 2},
    {Instruction::ShlReg16By1, 2},  {Instruction::ShlReg16By1, 2},  {Instruction::CallFarMemBx, 4},
};

// IRQ 0 as the IBM PC BIOS serves it (TIMER_INT, on the common path: no
// midnight, diskette motor count not expiring), with the default INT 1Ch
// handler (a lone IRET):
//   (interrupt) STI; PUSH DS; PUSH AX; PUSH DX; MOV AX,40h; MOV DS,AX
//   INC WORD [6Ch]; JNZ (taken); CMP WORD [6Eh],18h; JNZ (taken)
//   DEC BYTE [40h]; JNZ (taken); INT 1Ch -> IRET
//   MOV AL,20h; OUT 20h,AL; POP DX; POP AX; POP DS; IRET
const std::vector<PricedInstruction> timerInterrupt = {
    {Instruction::HardwareInterrupt, 0}, {Instruction::Sti, 1},          {Instruction::PushSegment, 1},
    {Instruction::PushReg16, 1},         {Instruction::PushReg16, 1},    {Instruction::MovReg16Imm, 3},
    {Instruction::MovSegmentReg16, 2},   {Instruction::IncMem16, 4},     {Instruction::JccTaken, 2},
    {Instruction::CmpMem16Imm8, 5},      {Instruction::JccTaken, 2},     {Instruction::DecMem8, 4},
    {Instruction::JccTaken, 2},          {Instruction::IntImm, 2},       {Instruction::Iret, 1},
    {Instruction::MovReg8Imm, 2},        {Instruction::OutImm, 2},       {Instruction::PopReg16, 1},
    {Instruction::PopReg16, 1},          {Instruction::PopSegment, 1},   {Instruction::Iret, 1},
};

CpuModel makeModel(const char* name, const char* description, uint64_t clockHz, const CpuTimings& timings) {
    return CpuModel{name,
                    description,
                    clockHz,
                    priceSequence(timings, callerLoop, NoRefresh),
                    priceSequence(timings, timerInterrupt, NoRefresh),
                    timings.refreshPeriod,
                    pricesByPhase(timings, callerLoop),
                    pricesByPhase(timings, timerInterrupt),
                    &timings,
                    DosboxTiming()};
}

// A DOSBox model: the emulator's timing at its setting, which prices the
// caller's loop and the timer interrupt too.
CpuModel makeDosboxModel(const DosboxTiming& timing) {
    const std::string setting = std::to_string(timing.cycles);
    return CpuModel{"dosbox" + setting,
                    "DOSBox 0.74, core=normal, cycles=fixed " + setting + ", with its PC speaker",
                    uint64_t(timing.cycles) * 1000,
                    timing.callerLoop,
                    timing.timerInterruptCycles(),
                    0,
                    {},
                    {},
                    &timingsDosbox,
                    timing};
}

// DOSBox Staging 0.82 at cpu_cycles=C: the same normal core and VOXBEEP.COM
// code around the routines as 0.74, with Staging's slices and its speaker.
CpuModel makeStagingModel(const DosboxTiming& timing) {
    CpuModel model = makeDosboxModel(timing);
    const std::string setting = std::to_string(timing.cycles);
    model.name = "staging" + setting;
    model.description = "DOSBox Staging 0.82, core=normal, cpu_cycles=" + setting + ", with its impulse PC speaker";
    model.stagingSpeaker = true;
    return model;
}

}  // namespace

std::vector<InstructionCost> priceRun(const CpuModel& model, const std::vector<PricedInstruction>& run,
                                      const RunConditions& at) {
    return priceRun(*model.timings, run, at);
}

uint32_t CpuModel::callerLoopAt(uint32_t phase) const {
    return refreshPeriod != 0 && phase != NoRefresh ? callerLoopByPhase[phase % refreshPeriod] : callerLoopCycles;
}

uint32_t CpuModel::timerInterruptAt(uint32_t phase) const {
    return refreshPeriod != 0 && phase != NoRefresh ? timerInterruptByPhase[phase % refreshPeriod]
                                                    : timerInterruptCycles;
}

const std::vector<CpuModel>& cpuModels() {
    static const std::vector<CpuModel> models = {
        // 14.31818 MHz / 3
        makeModel("8088", "IBM PC 5150: Intel 8088 at 4.77 MHz", 4772727, timings8088),
        makeModel("286", "IBM PC/AT 5170: Intel 80286 at 8 MHz", 8000000, timings286),
        makeModel("386", "386DX-33: Intel 80386DX at 33 MHz, ISA bus", 33333333, timings386),
        makeModel("486", "486DX2-66: Intel 80486DX2 at 66 MHz, ISA bus", 66666667, timings486),
        makeModel("fast", "not a real PC: 1 GHz, every instruction one clock, no bus delay", 1000000000, timingsFast),
        // The spacing of their device events: the one that gives the sample
        // period measured in DOSBox (tests/dos/voxbeep_dosbox_speech.py: 401.08 cycles
        // at 93 steps and 3000, 787.83 at 127 and 6000). Files play best at
        // 71 steps at 3000 and at 66 at 6000 (bench/dosbox_counts.sh), where
        // the model plays 0.07 % fast (423.54 cycles a sample, DOSBox 423.84):
        // a listener does not hear it, but a file made here drifts there.
        // The first program after boot starts 67,000 cycles into a BIOS tick
        // at 3000 and 71,000 at 6000 (measured with the timer's counter);
        // at 3000 the model starts 3,000 earlier, in the middle of the
        // phases at which it reads DOSBox's six ticks (its 160-step reading
        // in DOSBox lies 0.025 ticks short of the next).
        makeDosboxModel(dosbox074Timing(3000, 5000, 71, 64000)),
        makeDosboxModel(dosbox074Timing(6000, 6100, 66, 71039)),
        // Staging: its slices end at the scanlines its VGA draws, 400 of
        // the 449 of a text frame (31,469 a second), and at its other
        // events; an OUT that ends its slice has no delay. Taken as the
        // first 420 lines of each frame at 3000 and 410 at 6000, with the
        // loop around a call one and two cycles dearer than 0.74's, which
        // gives the sample periods measured in Staging with
        // tests/dos/voxbeep_staging_speech.py's square wave at every count
        // from 56 to 93 at 3000 within 0.016 % (there Staging's period is
        // linear in the count, 31.606 + 3.9746 cycles a step; a spacing
        // without blanking beat with it, 0.18 % off at 56), and at 6000
        // from 100 to 140 within 0.012 % but at 136, where Staging's period
        // locks to the scanlines (as at 90 and 150).
        // The counts its files play best at: bench/dosbox_counts.sh. Where
        // in a tick the program starts: the middle of the phases at which
        // the model's calibration reads the six ticks Staging's reads (at
        // 3000: 3, 4, 9, 16, 32, 155 and 88 steps; at 6000: 2, 3, 6, 12,
        // 23, 117 and 127).
        makeStagingModel(stagingTiming(3000, 3000000.0 / 31469, 420, 27, 71, 123000)),
        makeStagingModel(stagingTiming(6000, 6000000.0 / 31469, 410, 28, 127, 135000)),
    };
    return models;
}

const CpuModel* findCpuModel(const std::string& name, std::string* error) {
    std::string known;
    for (const CpuModel& model : cpuModels()) {
        if (model.name == name) return &model;
        known += (known.empty() ? "" : ", ") + model.name;
    }
    if (error != nullptr) *error = "unknown CPU model '" + name + "' (known: " + known + ")";
    return nullptr;
}

}  // namespace sim
