// The PCs the simulation can be, and what each one's processor charges for an
// instruction: the cycle model that the interpreter prices decoded code with
// and that the machine prices the code it runs on the host with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/dosbox_timing.h"

namespace sim {

// The instructions the cycle model prices. The first group is what the
// interpreter decodes; the rest appear only in the sequences priced whole
// (the caller's loop around a far call, the BIOS timer interrupt).
enum class Instruction : uint8_t {
    MovReg8Imm,     // B0-B7 ib
    MovReg16Imm,    // B8-BF iw
    MovReg8Reg8,    // 88/8A with mod=11
    MovReg16Reg16,  // 89/8B with mod=11
    OutImm,         // E6 ib: OUT imm8,AL
    OutDx,          // EE: OUT DX,AL
    InImm,          // E4 ib: IN AL,imm8
    InDx,           // EC: IN AL,DX
    Nop,            // 90
    Cli,            // FA
    Sti,            // FB
    Retf,           // CB
    RetfImm,        // CA iw
    JmpShort,       // EB cb

    SegmentPrefix,      // 26 (ES:)
    MovReg8MemSi,       // 8A 1C: MOV BL,[SI]
    ShlReg16By1,        // D1 E3: SHL BX,1
    CallFarMemBx,       // FF 9F disp16: CALL FAR [BX+disp16]
    IncReg16,           // 40+r
    DecReg16,           // 48+r
    JccTaken,           // 7x cb, the jump taken
    PushReg16,          // 50+r
    PushSegment,        // 1E: PUSH DS
    PopReg16,           // 58+r
    PopSegment,         // 1F: POP DS
    MovSegmentReg16,    // 8E D8: MOV DS,AX
    IncMem16,           // FF 06 disp16
    CmpMem16Imm8,       // 83 3E disp16 ib
    DecMem8,            // FE 0E disp16
    IntImm,             // CD ib
    Iret,               // CF
    HardwareInterrupt,  // IRQ 0 taken: INTA cycles, the pushes, the vector read
};

// A jump, call, return or interrupt: the end of a straight run of code.
bool transfersControl(Instruction instruction);
// The data bytes an instruction moves over the 8088's bus (code fetches aside).
unsigned dataTransfers8088(Instruction instruction);

// How one processor prices each instruction (defined with the table).
struct CpuTimings;

// One PC the simulation can be: a processor at a clock rate, with the
// instruction timings of that processor and the I/O bus of that machine.
struct CpuModel {
    std::string name;         // the PC_CPU setting that selects it
    std::string description;  // for the README and messages
    uint64_t clockHz;
    // One pass of the caller's loop around each far call, as voxbeep's
    // playback loop runs it: fetching the sample byte, looking up its routine
    // and the CALL FAR itself (the routine's RETF is charged when it runs).
    // The caller's code runs on the host; the machine charges this per call.
    uint32_t callerLoopCycles;
    // The BIOS timer interrupt (INT 8 with its INT 1Ch chain), run once per
    // tick while interrupts are enabled.
    uint32_t timerInterruptCycles;
    // The PC's DRAM refresh takes the bus every refreshPeriod clocks (0: no
    // refresh modelled). The two sequences above are then priced as if none
    // fell in them; these give their price entered at each refresh phase
    // (clocks since the last refresh request), refreshPeriod entries.
    uint32_t refreshPeriod;
    std::vector<uint32_t> callerLoopByPhase, timerInterruptByPhase;
    uint32_t callerLoopAt(uint32_t phase) const;
    uint32_t timerInterruptAt(uint32_t phase) const;
    const CpuTimings* timings;
    // The DOSBox models' timing (cpu/dosbox_timing.h): every instruction one
    // cycle, port I/O delayed by where it falls in the emulator's time slice,
    // the program's own code priced as the emulator runs it. Its `cycles` is 0
    // for a real PC.
    DosboxTiming dosbox;
    bool isDosbox() const { return dosbox.cycles != 0; }
    // DOSBox Staging's "impulse" PC speaker (audio/staging_speaker.h) rather
    // than DOSBox 0.74's.
    bool stagingSpeaker = false;
};

// The models, the IBM PC's 8088 at 4.77 MHz first.
const std::vector<CpuModel>& cpuModels();

// The model that PC_CPU=`name` selects; null when there is none, with
// `error` (when given) set to "unknown CPU model 'NAME' (known: 8088, ...)".
const CpuModel* findCpuModel(const std::string& name, std::string* error = nullptr);

// One instruction of a straight run of code, and what it costs there.
struct PricedInstruction {
    Instruction instruction;
    unsigned bytes;  // its length, which the 8088 has to fetch
};
struct InstructionCost {
    uint32_t cycles;  // from the end of the instruction before to the end of this one
    uint32_t ioAt;    // from the same point to the moment its I/O write or read takes effect; `cycles` when it has none
};

// One bus cycle of the 8088 model, for the tests and the documents.
struct BusCycle8088 {
    enum Use : uint8_t { Code, Memory, Io };
    int64_t t1;  // the clock of its T1, from the run's start
    int64_t t4;  // of its T4 (T1 + 3 with no wait state)
    Use use;
};

// Where a run starts. By default as the interpreter enters code: just after a
// transfer of control (the 8088's queue holding only the byte at the target),
// on the PC's bus, without refresh.
const uint32_t NoRefresh = UINT32_MAX;
struct RunConditions {
    // Clocks since the DRAM refresh's last request, or NoRefresh.
    uint32_t refreshPhase = NoRefresh;
    // As the captured instruction tests start: the queue full, the bus idle.
    bool queueFull = false;
    // With queueFull, the bus interface of the chip the captured tests ran
    // on, the 8086 (the same execution unit): a 6-byte queue that takes a
    // word from an even address, a byte from an odd one, and starts a word
    // fetch only with two bytes free; the tests start with the 6 bytes from
    // IP queued, 5 where IP is odd (the word fetch then at an even address).
    bool bus8086 = false;
    bool oddIp = false;
    // The processor alone, without the PC's I/O wait states.
    bool bareChip = false;
    // Where given, every bus cycle of the 8088 model's run, in order.
    std::vector<BusCycle8088>* cycles = nullptr;
};

// Prices a run and left at its end, instruction by instruction.
std::vector<InstructionCost> priceRun(const CpuModel& model, const std::vector<PricedInstruction>& run,
                                      const RunConditions& at = RunConditions());

}  // namespace sim
