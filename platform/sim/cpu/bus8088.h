// The 8088's bus on the IBM PC, clock by clock: how the processor's code
// fetches, its data and I/O cycles and the DRAM refresh share the one 8-bit
// bus, priced for a straight run of code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/cpu_models.h"

namespace sim {

// The 8088's two halves. The bus interface unit (BIU) fetches code a byte a
// bus cycle into a 4-byte queue whenever the bus is free and the queue has
// room; the execution unit (EU) takes bytes from the queue and runs each
// instruction in its count, asking the BIU for each of its memory or I/O
// transfers at its own clock. Every rule below names its source:
//   [t]    the instruction tests captured from a real 8086 (the same EU),
//          ../shared/hardware-tests/, both IP parities;
//   [80C88] the sample test of a real 80C88 in the 8088 single-step suite's
//          README;
//   [BIU]  the 8088 bus logic as two separately written cycle-accurate
//          emulators implement it (MartyPC's cpu_808x BIU, 86Box's
//          808x_biu.c) and their authors describe it;
//   [TR]   IBM PC 5150 Technical Reference: system board, DMA and timer.
// Times are clocks from the run's start; a bus cycle is T1 T2 T3 (Tw...) T4.
class Bus8088 {
public:
    Bus8088(uint32_t ioWaitStates, uint32_t refreshPeriod, const RunConditions& at);

    struct Result {
        int64_t done;  // when the instruction has completed
        int64_t ioAt;  // when its I/O write or read took effect (the start of T4)
        bool io;
    };
    Result execute(unsigned bytes, Instruction instruction);
    // Lets the BIU run on up to `until`, as it does while the EU works.
    void runUntil(int64_t until) { prefetchThrough(until - 1); }

private:
    // A bus cycle is 4 clocks, T1 to T4, and more with wait states. [TR]
    static constexpr int64_t CycleClocks = 4;
    // A byte fetched into an empty queue is taken by the EU at T1 + 5: in
    // the queue at the end of T4, taken in the clock after. [80C88] (T1 at
    // 0, the instruction at 5); [t] a jump's target fetch at 12, the next
    // instruction at 17, and the odd-IP tests of 75.
    static constexpr int64_t FetchToEu = 5;
    // From an idle bus, the BIU starts the EU's cycle 3 clocks after the
    // request [BIU]: the captured tests' T1s (queue full, bus idle) are the
    // EU's requests plus 3.
    static constexpr int64_t IdleToT1 = 3;
    // At T2 of a cycle the BIU decides on the next one; a fetch so decided
    // is aborted when the EU asks in T3 or T4 (or a wait state), which costs
    // 2 dead clocks before the EU's T1 [BIU]; asked in T1 or T2 the cycle
    // under way simply finishes. [t] the odd-IP 50 and 1E (PUSH) write at
    // clock 8, not 7: asked at 4, in the T3 of the fetch begun at 2.
    static constexpr int64_t AbortClocks = 2;
    // A fetch into a full queue begins 2 clocks after the EU takes a byte
    // from it. [t] (the first byte taken at 0, the fetch's T1 at 2)
    static constexpr int64_t SlotNotice = 2;
    // A code fetch that will leave the queue no room for the next one (the
    // queue, as it stands at the end of the fetch's T3, holding 3 bytes on
    // the 8088, 3 or 4 on the 8086) puts the next fetch off by 3 clocks past
    // its T4; an EU request after that T4 aborts the fetch put off, its T1
    // then 2 clocks after the fetch's would have been. [BIU] (MartyPC's
    // queue "policy length" delay) [t] CALL FAR [BX+disp16], both parities:
    // no fetch in the idle clocks before its first read, which starts at
    // clock 12 (even IP) and 11 (odd); the odd-IP 83 /7 (CMP), a byte taken
    // in the T3 and a fetch straight after.
    static constexpr int64_t FullFetchDelay = 3;
    // The refresh: timer 1 asks DMA channel 0 every refreshPeriod clocks
    // [TR]; the request reaches the hold logic 2 clocks later, which grants
    // the bus (HLDA) at the first clock the processor is not in a cycle's T1
    // or T2; the DMA cycle then holds READY low for 7 clocks from 2 clocks
    // after HLDA, and a processor cycle whose T3 or wait state meets them
    // waits until READY returns, its T4 the clock after. [BIU] (a fetch
    // begun during it takes 10 clocks, not 4) [TR] (the DMA wait logic)
    static constexpr int64_t RequestToHold = 2, HoldToReadyLow = 2, ReadyLowClocks = 7;
    // A refresh still able to hold READY at the entry of a run entered by a
    // transfer of control: requested at most this many clocks before it (the
    // run before priced the target fetch, its last cycle, without it).
    static constexpr uint32_t PendingPhases = 9;

    // Places a cycle at `t1` (the bus free by then) with `waits` wait states
    // of its own; returns the clock of its T4.
    int64_t placeCycle(int64_t t1, int64_t waits, BusCycle8088::Use use);
    // The T1 of the EU's cycle wanted at `wanted` (as from an idle bus).
    int64_t euCycleStart(int64_t wanted);
    // Starts the next fetch if its T1 can be at or before `limit`.
    bool fetchOne(int64_t limit);
    void prefetchThrough(int64_t limit) {
        while (fetchOne(limit)) {
        }
    }
    // The bytes the next fetch brings: a word from an even address on the
    // 8086's bus, a byte otherwise.
    size_t fetchWidth() const { return wordFetch_ && !fetchAddressOdd_ ? 2 : 1; }
    // Whether the last fetch, a prefetch, left the next one no room in the
    // queue as it stood at its T3.
    bool nextFetchDelayed() const;
    int64_t byteArrival(size_t index);
    void consume(int64_t at);

    const uint32_t ioWaitStates_;
    const uint32_t refreshPeriod_;
    const size_t queueBytes_;
    const bool wordFetch_;
    std::vector<BusCycle8088>* log_;

    // The bus: the clock after the last cycle's T4, that cycle's T1 and use.
    int64_t busFree_ = 0, lastT1_ = INT64_MIN / 2;
    BusCycle8088::Use lastUse_ = BusCycle8088::Memory;
    // The queue: bytes fetched and taken since the start, the first byte
    // of the code since the last transfer of control, when each byte may be
    // taken and when each was.
    size_t fetched_ = 0, consumed_ = 0, streamBase_ = 0;
    int64_t streamStart_ = 0;
    bool fetchAddressOdd_ = false;
    // The bytes fetched before the last code fetch, if it was a prefetch.
    int64_t lastFetchFrom_ = -1;
    bool suspended_ = false;  // by a transfer of control, until its target's fetch
    std::vector<int64_t> arrivals_, consumeTimes_;
    // The EU: when it finished its last instruction.
    int64_t euFree_ = 0;
    // The refresh: its next request, and the clocks READY is held low.
    int64_t nextRequest_ = 0;
    int64_t readyLowFrom_ = INT64_MIN / 2, readyLowTo_ = INT64_MIN / 2;
};

}  // namespace sim
