#include "cpu/timing_table.h"

#include <algorithm>
#include <cstddef>

namespace sim {

// ---------------------------------------------------------------------------
// Instruction timings
//
// Sources:
//   [t]   the instruction tests captured from a real 8086 (see
//         docs/cpu-models.md), in the cases where that chip moved every word
//         as two byte cycles as the 8088 does: every 8088 figure but two.
//   [88]  Intel, iAPX 88 Book (1983) and 8086 Family User's Manual (1979):
//         8088 clocks with the 8-bit bus's word penalties, EA cycles added;
//         the segment prefix's 2, which the tests do not cover.
//   [286] Intel, 80286 Programmer's Reference Manual (1987), real mode.
//   [386] Intel, 80386 Programmer's Reference Manual (1986), real mode.
//   [486] Intel, i486 Microprocessor Programmer's Reference Manual (1990),
//         real mode.
// The last four are tabulated side by side in HelpPC 2.10 (D. Jurgens, 1991),
// from which the rows were checked. "+m" (the next instruction's bytes on
// the 286, its components on the 386) is filled in for the code that follows
// in this system: the caller's loop after a RETF (INC SI: m=1), the routine
// after the CALL FAR (MOV DX,imm16: 3 bytes, 2 components) and the loop's
// head after its JNZ (MOV BL,ES:[SI]: 3 bytes, 3 components). The 286's
// published counts so filled: RETF and RETF imm16 15+m, JMP rel8 and Jcc 7+m,
// CALL FAR m16:16 16+m, INT imm8 23+m, IRET 17+m; the 386's RETF 18+m, JMP
// and Jcc 7+m, CALL FAR 22+m.
//
// The columns:
//   clk         the 8088's count [t], from taking its first byte to taking
//               the next instruction's, with the queue holding it and the bus
//               idle: of the two IP parities of the tests, the one whose
//               fetches delay nothing (an even IP's fetch under way at a
//               request makes its T1s a clock later; an odd IP's is done)
//   xfr         the bytes it moves over the 8088's bus, code fetches aside
//   byteAt      the clocks at which the execution unit takes its bytes
//   transferAt  the clock of each of those data bus cycles' T1, from an idle
//               bus (the EU asks 3 clocks before)
//   tgt         a transfer of control's fetch of the first byte at its
//               target: its T1 (0: 5 clocks before the count ends; CALL FAR
//               and INT fetch it before they push the return address)
//   sus         when a transfer of control suspends the prefetch (0: it
//               does not): no fetch begins from then on, and a fetch under
//               way holds the EU until it ends [t] (a jump whose first bytes
//               came as an odd IP's fetch ran ends 2 clocks later)
//   286 386 486 the published counts
//   jump        a transfer of control, which also empties the 8088's queue
// INT imm8's 70 on the 8088 is an estimate from the 8086 tests' 66 with an
// odd stack (the vector's two words read as two cycles there): 4 more for
// reading it as four bytes. An external interrupt runs the INT microcode with
// two INTA bus cycles in place of the immediate byte, and is priced as INT.

namespace {

using I = Instruction;

constexpr InstructionTiming timingTable[] = {
    //                      clk xfr byteAt        transferAt                       tgt sus 286 386 486 jump
    {I::MovReg8Imm,        4,  0,  {0,2},        {},                              0,  0,  2,  2,  1,  false},
    {I::MovReg16Imm,       4,  0,  {0,2,3},      {},                              0,  0,  2,  2,  1,  false},
    {I::MovReg8Reg8,       2,  0,  {0,1},        {},                              0,  0,  2,  2,  1,  false},
    {I::MovReg16Reg16,     2,  0,  {0,1},        {},                              0,  0,  2,  2,  1,  false},
    {I::OutImm,            11, 1,  {0,2},        {8},                             0,  0,  3,  10, 16, false},
    {I::OutDx,             8,  1,  {0},          {5},                             0,  0,  3,  11, 16, false},
    {I::InImm,             10, 1,  {0,2},        {6},                             0,  0,  5,  12, 14, false},
    {I::InDx,              8,  1,  {0},          {4},                             0,  0,  5,  13, 14, false},
    {I::Nop,               3,  0,  {0},          {},                              0,  0,  3,  3,  1,  false},
    {I::Cli,               2,  0,  {0},          {},                              0,  0,  3,  3,  5,  false},
    {I::Sti,               2,  0,  {0},          {},                              0,  0,  2,  3,  5,  false},
    {I::Retf,              34, 4,  {0},          {6,10,19,23},                    0,  6,  16, 19, 13, true},
    {I::RetfImm,           36, 4,  {0,2,3},      {8,12,21,25},                    0,  8,  16, 19, 14, true},
    {I::JmpShort,          15, 0,  {0,2},        {},                              0,  4,  8,  8,  3,  true},
    {I::SegmentPrefix,     2,  0,  {0},          {},                              0,  0,  0,  0,  1,  false},
    {I::MovReg8MemSi,      13, 1,  {0,1},        {7},                             0,  0,  5,  4,  1,  false},
    {I::ShlReg16By1,       2,  0,  {0,1},        {},                              0,  0,  2,  3,  3,  false},
    {I::CallFarMemBx,      63, 8,  {0,1,5,6},    {11,15,25,29,39,43,56,60},       52, 0,  19, 24, 17, true},
    {I::IncReg16,          2,  0,  {0},          {},                              0,  0,  2,  2,  1,  false},
    {I::DecReg16,          2,  0,  {0},          {},                              0,  0,  2,  2,  1,  false},
    {I::JccTaken,          17, 0,  {0,2},        {},                              0,  6,  10, 10, 3,  true},
    {I::PushReg16,         14, 2,  {0},          {7,11},                          0,  0,  3,  2,  1,  false},
    {I::PushSegment,       14, 2,  {0},          {7,11},                          0,  0,  3,  2,  3,  false},
    {I::PopReg16,          12, 2,  {0},          {4,8},                           0,  0,  5,  4,  1,  false},
    {I::PopSegment,        12, 2,  {0},          {4,8},                           0,  0,  5,  7,  3,  false},
    {I::MovSegmentReg16,   2,  0,  {0,1},        {},                              0,  0,  2,  2,  3,  false},
    {I::IncMem16,          29, 4,  {0,1,3,4},    {8,12,22,26},                    0,  0,  7,  6,  3,  false},
    {I::CmpMem16Imm8,      21, 2,  {0,1,3,4,18}, {8,12},                          0,  0,  6,  5,  2,  false},
    {I::DecMem8,           21, 2,  {0,1,3,4},    {8,18},                          0,  0,  7,  6,  3,  false},
    {I::IntImm,            70, 10, {0,2},        {13,17,21,25,33,37,47,51,63,67}, 59, 0,  24, 37, 30, true},
    {I::Iret,              44, 6,  {0},          {6,10,19,23,31,35},              0,  6,  19, 22, 15, true},
    {I::HardwareInterrupt, 70, 10, {0},          {13,17,21,25,33,37,47,51,63,67}, 59, 0,  24, 37, 30, true},
};

constexpr bool rowsInInstructionOrder() {
    for (size_t i = 0; i < sizeof timingTable / sizeof timingTable[0]; ++i)
        if (size_t(timingTable[i].instruction) != i) return false;
    return size_t(Instruction::HardwareInterrupt) + 1 == sizeof timingTable / sizeof timingTable[0];
}
static_assert(rowsInInstructionOrder(), "one timing row per instruction, in the order of Instruction");

}  // namespace

const InstructionTiming& timingOf(Instruction instruction) { return timingTable[size_t(instruction)]; }

bool isIo(Instruction instruction) {
    switch (instruction) {
    case Instruction::OutImm:
    case Instruction::OutDx:
    case Instruction::InImm:
    case Instruction::InDx:
        return true;
    default:
        return false;
    }
}

bool transfersControl(Instruction instruction) { return timingOf(instruction).transfersControl; }

unsigned dataTransfers8088(Instruction instruction) { return timingOf(instruction).transfers8088; }

uint32_t publishedClocks(const CpuTimings& t, Instruction instruction, bool bareChip) {
    const InstructionTiming& row = timingOf(instruction);
    uint32_t clocks = t.column == 286 ? row.clocks286 : t.column == 386 ? row.clocks386 : row.clocks486;
    return isIo(instruction) && !bareChip ? std::max(clocks, t.ioCycles) : clocks;
}

}  // namespace sim
