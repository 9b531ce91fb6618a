// What each processor charges for each instruction the cycle model prices:
// one row an instruction, with the 8088's bus cycles and the 286's, 386's and
// 486's counts (timing_table.cpp), and how a machine's processor is priced.
#pragma once

#include <cstdint>

#include "cpu/cpu_models.h"

namespace sim {

const unsigned MaxTransfers = 10;

struct InstructionTiming {
    Instruction instruction;
    uint16_t clocks8088;
    uint8_t transfers8088;             // bytes moved over the 8088's bus (not counting code fetches)
    uint8_t byteAt[5];                 // when the execution unit takes each of its bytes
    uint8_t transferAt[MaxTransfers];  // T1 of each, from the instruction's start
    uint8_t targetFetchAt;             // a transfer of control's fetch at its target (0: 5 before its end)
    uint8_t suspendAt;                 // when a transfer of control stops the prefetch (0: it does not)
    uint16_t clocks286, clocks386, clocks486;
    bool transfersControl;  // which also empties the 8088's queue
};

const InstructionTiming& timingOf(Instruction instruction);
bool isIo(Instruction instruction);

enum class Pricing { Bus8088, Published, OneClock, Dosbox };

struct CpuTimings {
    Pricing pricing;
    unsigned column;  // 286, 386 or 486 for Pricing::Published
    // The 8088: wait states the system board adds to an I/O bus cycle.
    // Others: the 8-bit ISA I/O cycle in CPU clocks; an IN or OUT costs the
    // processor's own count or this, whichever is longer.
    uint32_t ioCycles;
    // Clocks between the DRAM refresh's requests for the bus (0: none modelled).
    uint32_t refreshPeriod;
    // A processor that fetches its code over the system board's bus (the
    // 286; the 386 and 486 run these loops from their caches): the wait
    // states of a memory cycle, which code fetches (a word in 2 clocks and
    // these) and data share with the I/O cycles. 0: not modelled.
    uint32_t memoryWaitStates = 0;
};

// The instruction's count in the table's column for this processor; an IN or
// OUT at least the ISA I/O cycle, unless bareChip.
uint32_t publishedClocks(const CpuTimings& t, Instruction instruction, bool bareChip);

}  // namespace sim
