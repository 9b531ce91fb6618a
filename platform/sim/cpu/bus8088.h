// The 8088's bus on the IBM PC: how the processor's code fetches, its data
// and I/O cycles and the DRAM refresh share the one 8-bit bus, priced for a
// straight run of code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/cpu_models.h"

namespace sim {

// The 8088's two halves: the bus interface unit fetches code bytes into a
// 4-byte queue whenever the bus is free and the queue has room, one byte per
// 4-clock bus cycle; the execution unit takes bytes from the queue and runs
// each instruction in its count, of which every memory or I/O transfer is a
// bus cycle at its own clock, competing with the fetches (the execution
// unit's request wins at the next bus cycle boundary, and what is late makes
// the rest of the instruction late). A transfer of control empties the queue
// and fetches the first byte at its target. The PC's DRAM refresh takes the
// bus for 4 clocks at every request of its timer, once the bus cycle under
// way has ended. Times are in clocks from the start of the run.
class Bus8088 {
public:
    Bus8088(uint32_t ioWaitStates, uint32_t refreshPeriod, const RunConditions& at);

    struct Result {
        int64_t done;  // when the instruction has completed
        int64_t ioAt;  // when its I/O write or read took effect (the start of T4)
        bool io;
    };
    Result execute(unsigned bytes, Instruction instruction);

private:
    static constexpr unsigned QueueBytes = 4, SuiteQueueBytes = 6;
    // From the T1 of the fetch at a jump's target to the execution unit
    // taking that byte (the tests: T1 at 12, the next instruction at 17).
    static constexpr int64_t FirstByteLatency = 5;
    static constexpr int64_t RefreshClocks = 4;
    // The execution unit's request for the bus is known this many clocks
    // before the T1 it wants: no code fetch starts in that time. (In the
    // tests a fetch at the target of CALL FAR fits between the stack's
    // cycles, and one begun 3 clocks before OUT DX,AL's T1 delays it by 1.)
    static constexpr int64_t RequestNotice = 2;
    // A fetch into a full queue begins this many clocks after the execution
    // unit takes a byte from it (the tests: the first byte taken at 0, the
    // fetch's T1 at 2).
    static constexpr int64_t SlotNotice = 2;

    void consume(int64_t at);
    // Starts a bus cycle of `clocks` at `wanted` or as soon after as the bus
    // is free, serving first any refresh requested by then; returns its T1.
    int64_t busCycle(int64_t wanted, int64_t clocks);
    // Schedules the next fetch if it can start before `limit`.
    bool fetchOne(int64_t limit);
    void prefetchBefore(int64_t limit);
    int64_t byteArrival(size_t index);

    uint32_t ioWaitStates_;
    uint32_t refreshPeriod_;
    bool quiet_ = false;
    int64_t nextRefresh_ = 0;
    int64_t euFree_ = 0, busFree_ = 0, streamStart_ = 0;
    size_t fetched_ = 0, consumed_ = 0, streamBase_ = 0;
    std::vector<int64_t> arrivals_, consumeTimes_;
};

}  // namespace sim
