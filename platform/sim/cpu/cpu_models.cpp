#include "cpu/cpu_models.h"

#include <algorithm>
#include <cstddef>

namespace sim {

// ---------------------------------------------------------------------------
// Instruction timings
//
// Sources, named by the tag in each row's comment:
//   [88]  Intel, iAPX 88 Book (1983) and 8086 Family User's Manual (1979):
//         8088 clocks with the 8-bit bus's word penalties, EA cycles added.
//   [286] Intel, 80286 Programmer's Reference Manual (1987), real mode.
//   [386] Intel, 80386 Programmer's Reference Manual (1986), real mode.
//   [486] Intel, i486 Microprocessor Programmer's Reference Manual (1990),
//         real mode.
// The four are tabulated side by side in HelpPC 2.10 (D. Jurgens, 1991),
// from which the rows were checked. "+m" (the next instruction's bytes on
// the 286, its components on the 386) is filled in for the code that follows
// in this system: the caller's loop after a RETF (INC SI: m=1), the routine
// after the CALL FAR (MOV DX,imm16: 3 bytes, 2 components) and the loop's
// head after its JNZ (MOV BL,ES:[SI]: 3 bytes, 3 components).

namespace {

// The 8088's figures are those of the instruction tests captured from a real
// 8086 (see docs/cpu-models.md), in the cases where that chip moved every
// word as two byte cycles as the 8088 does, with the queue holding the
// instruction: the count from taking its first byte to taking the next
// instruction's, and the clock of each data bus cycle's T1 within it. [t]
// marks them; [88] rows are published counts the tests do not cover. A
// transfer of control's count includes the fetch of the first byte at its
// target, whose T1 is 5 clocks before the count ends, or (CALL FAR, INT)
// before the return address is pushed.
const unsigned MaxTransfers = 10;
struct InstructionTiming {
    Instruction instruction;
    uint16_t clocks8088;
    uint8_t transfers8088;  // bytes moved over the 8088's bus (not counting code fetches)
    uint8_t byteAt[5];                 // when the execution unit takes each of its bytes
    uint8_t transferAt[MaxTransfers];  // T1 of each, from the instruction's start
    uint8_t targetFetchAt;             // a transfer of control's fetch at its target (0: 5 before its end)
    uint16_t clocks286, clocks386, clocks486;
    bool transfersControl;  // which also empties the 8088's queue
};

constexpr InstructionTiming timingTable[] = {
    {Instruction::MovReg8Imm, 4, 0, {0, 2}, {}, 0, 2, 2, 1, false},       // MOV reg8,imm8: [t] 4, [286] 2, [386] 2, [486] 1
    {Instruction::MovReg16Imm, 4, 0, {0, 2, 3}, {}, 0, 2, 2, 1, false},      // MOV reg16,imm16: [t] 4, [286] 2, [386] 2, [486] 1
    {Instruction::MovReg8Reg8, 2, 0, {0, 1}, {}, 0, 2, 2, 1, false},      // MOV reg8,reg8: [t] 2, [286] 2, [386] 2, [486] 1
    {Instruction::MovReg16Reg16, 2, 0, {0, 1}, {}, 0, 2, 2, 1, false},    // MOV reg16,reg16: [t] 2, [286] 2, [386] 2, [486] 1
    {Instruction::OutImm, 11, 1, {0, 2}, {8}, 0, 3, 10, 16, false},       // OUT imm8,AL: [t] 11 (T1 at 8), [286] 3, [386] 10, [486] 16
    {Instruction::OutDx, 8, 1, {0}, {5}, 0, 3, 11, 16, false},         // OUT DX,AL: [t] 8 (T1 at 5), [286] 3, [386] 11, [486] 16
    {Instruction::InImm, 10, 1, {0, 2}, {6}, 0, 5, 12, 14, false},        // IN AL,imm8: [t] 10 (T1 at 6), [286] 5, [386] 12, [486] 14
    {Instruction::InDx, 8, 1, {0}, {4}, 0, 5, 13, 14, false},          // IN AL,DX: [t] 8 (T1 at 4), [286] 5, [386] 13, [486] 14
    {Instruction::Nop, 3, 0, {0}, {}, 0, 3, 3, 1, false},              // NOP: [t] 3, [286] 3, [386] 3, [486] 1
    {Instruction::Cli, 2, 0, {0}, {}, 0, 3, 3, 5, false},              // CLI: [t] 2, [286] 3, [386] 3, [486] 5
    {Instruction::Sti, 2, 0, {0}, {}, 0, 2, 3, 5, false},              // STI: [t] 2, [286] 2, [386] 3, [486] 5
    {Instruction::Retf, 34, 4, {0}, {6, 10, 19, 23}, 0, 16, 19, 13, true},     // RETF: [t] 34, [286] 15+m, [386] 18+m, [486] 13
    {Instruction::RetfImm, 36, 4, {0, 2, 3}, {8, 12, 21, 25}, 0, 16, 19, 14, true},  // RETF imm16: [t] 36, [286] 15+m, [386] 18+m, [486] 14
    {Instruction::JmpShort, 15, 0, {0, 2}, {}, 0, 8, 8, 3, true},         // JMP rel8: [t] 15, [286] 7+m, [386] 7+m, [486] 3
    {Instruction::SegmentPrefix, 2, 0, {0}, {}, 0, 0, 0, 1, false},    // segment prefix: [88] 2, [286] 0, [386] 0, [486] 1
    {Instruction::MovReg8MemSi, 13, 1, {0, 1}, {7}, 0, 5, 4, 1, false},   // MOV reg8,[SI]: [t] 13 (T1 at 7), [286] 5, [386] 4, [486] 1
    {Instruction::ShlReg16By1, 2, 0, {0, 1}, {}, 0, 2, 3, 3, false},      // SHL reg16,1: [t] 2, [286] 2, [386] 3, [486] 3
    // CALL FAR m16:16 [BX+disp]: [t] 64, [286] 16+m, [386] 22+m, [486] 17
    {Instruction::CallFarMemBx, 64, 8, {0, 1, 5, 6}, {12, 16, 26, 30, 40, 44, 57, 61}, 53, 19, 24, 17, true},
    {Instruction::IncReg16, 2, 0, {0}, {}, 0, 2, 2, 1, false},         // INC reg16: [t] 2, [286] 2, [386] 2, [486] 1
    {Instruction::DecReg16, 2, 0, {0}, {}, 0, 2, 2, 1, false},         // DEC reg16: [t] 2, [286] 2, [386] 2, [486] 1
    {Instruction::JccTaken, 17, 0, {0, 2}, {}, 0, 10, 10, 3, true},       // Jcc taken: [t] 17, [286] 7+m, [386] 7+m, [486] 3
    {Instruction::PushReg16, 14, 2, {0}, {7, 11}, 0, 3, 2, 1, false},  // PUSH reg16: [t] 14, [286] 3, [386] 2, [486] 1
    {Instruction::PushSegment, 14, 2, {0}, {7, 11}, 0, 3, 2, 3, false},  // PUSH segreg: [t] 14, [286] 3, [386] 2, [486] 3
    {Instruction::PopReg16, 12, 2, {0}, {4, 8}, 0, 5, 4, 1, false},    // POP reg16: [t] 12, [286] 5, [386] 4, [486] 1
    {Instruction::PopSegment, 12, 2, {0}, {4, 8}, 0, 5, 7, 3, false},  // POP segreg: [t] 12, [286] 5, [386] 7, [486] 3
    {Instruction::MovSegmentReg16, 2, 0, {0, 1}, {}, 0, 2, 2, 3, false},  // MOV segreg,reg16: [t] 2, [286] 2, [386] 2, [486] 3
    {Instruction::IncMem16, 30, 4, {0, 1, 3, 4}, {9, 13, 23, 27}, 0, 7, 6, 3, false},  // INC mem16: [t] 30, [286] 7, [386] 6, [486] 3
    {Instruction::CmpMem16Imm8, 22, 2, {0, 1, 3, 4, 14}, {9, 13}, 0, 6, 5, 2, false},      // CMP mem16,imm8: [t] 22, [286] 6, [386] 5, [486] 2
    {Instruction::DecMem8, 22, 2, {0, 1, 3, 4}, {9, 19}, 0, 7, 6, 3, false},           // DEC mem8: [t] 22, [286] 7, [386] 6, [486] 3
    // INT imm8: [t] 70, an estimate from the 8086 tests' 66 with an odd
    // stack (the vector's two words read as two cycles there): 4 more for
    // reading it as four bytes. [286] 23+m, [386] 37, [486] 30
    {Instruction::IntImm, 70, 10, {0, 2}, {13, 17, 21, 25, 33, 37, 47, 51, 63, 67}, 59, 24, 37, 30, true},
    // IRET: [t] 44, [286] 17+m, [386] 22, [486] 15
    {Instruction::Iret, 44, 6, {0}, {6, 10, 19, 23, 31, 35}, 0, 19, 22, 15, true},
    // An external interrupt runs the INT microcode with two INTA bus cycles
    // in place of the immediate byte; priced as INT imm8 ([t], [286],
    // [386], [486] as above).
    {Instruction::HardwareInterrupt, 70, 10, {0}, {13, 17, 21, 25, 33, 37, 47, 51, 63, 67}, 59, 24, 37, 30, true},
};

constexpr bool rowsInInstructionOrder() {
    for (size_t i = 0; i < sizeof timingTable / sizeof timingTable[0]; ++i)
        if (size_t(timingTable[i].instruction) != i) return false;
    return size_t(Instruction::HardwareInterrupt) + 1 == sizeof timingTable / sizeof timingTable[0];
}
static_assert(rowsInInstructionOrder(), "one timing row per instruction, in the order of Instruction");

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

enum class Pricing { Bus8088, Published, OneClock, Dosbox };

}  // namespace

bool transfersControl(Instruction instruction) { return timingOf(instruction).transfersControl; }

unsigned dataTransfers8088(Instruction instruction) { return timingOf(instruction).transfers8088; }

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
// delay comes on top (see dosboxIoDelay).
const CpuTimings timingsDosbox = {Pricing::Dosbox, 0, 0, 0};

uint32_t publishedClocks(const CpuTimings& t, Instruction instruction, bool bareChip) {
    const InstructionTiming& row = timingOf(instruction);
    uint32_t clocks = t.column == 286 ? row.clocks286 : t.column == 386 ? row.clocks386 : row.clocks486;
    return isIo(instruction) && !bareChip ? std::max(clocks, t.ioCycles) : clocks;
}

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
    Bus8088(uint32_t ioWaitStates, uint32_t refreshPeriod, const RunConditions& at)
        : ioWaitStates_(ioWaitStates), refreshPeriod_(at.refreshPhase == NoRefresh ? 0 : refreshPeriod) {
        if (at.queueFull) {
            // The queue holds the run's first instruction (the 8086's holds
            // 6 bytes) and the bus is idle; the fetcher is quiet until a
            // transfer of control (the tests' start).
            arrivals_.assign(SuiteQueueBytes, 0);
            fetched_ = SuiteQueueBytes;
            quiet_ = true;
        } else {
            // Entered by a transfer of control, whose fetch of the byte at
            // the target (T1 5 clocks before the entry) is the last bus cycle.
            arrivals_.assign(1, 0);
            fetched_ = 1;
            busFree_ = -1;
            streamStart_ = -FirstByteLatency;
        }
        if (refreshPeriod_ != 0) {
            // A request since that fetch began is still to be served.
            uint32_t phase = at.refreshPhase % refreshPeriod_;
            nextRefresh_ = phase < FirstByteLatency ? -int64_t(phase) : int64_t(refreshPeriod_ - phase);
        }
    }

    struct Result {
        int64_t done;   // when the instruction has completed
        int64_t ioAt;   // when its I/O write or read took effect (the start of T4)
        bool io;
    };

    Result execute(unsigned bytes, Instruction instruction) {
        const InstructionTiming& row = timingOf(instruction);
        const bool io = isIo(instruction);
        // It starts with its first byte and takes the others at their own
        // clocks; a byte not yet there makes the rest of it late.
        int64_t start = euFree_, late = 0, ioAt = 0;
        for (unsigned k = 0; k < bytes; ++k) {
            int64_t arrival = byteArrival(consumed_);
            if (k == 0) start = std::max(start, arrival);
            int64_t wanted = start + late + row.byteAt[std::min(k, 4u)] + (k > 4 ? k - 4 : 0);
            late += std::max<int64_t>(0, arrival - wanted);
            consume(std::max(arrival, wanted));
        }
        const int64_t targetAt = row.targetFetchAt ? row.targetFetchAt : int64_t(row.clocks8088) - FirstByteLatency;
        bool fetchedTarget = !row.transfersControl;
        for (unsigned i = 0; i <= row.transfers8088; ++i) {
            if (!fetchedTarget && (i == row.transfers8088 || row.transferAt[i] > targetAt)) {
                int64_t wanted = start + targetAt + late;
                prefetchBefore(wanted - RequestNotice);
                int64_t t1 = busCycle(wanted, 4);
                late += t1 - wanted;
                // The queue now holds only the byte at the target.
                quiet_ = false;
                fetched_ = streamBase_ = consumed_;
                arrivals_.resize(std::max(arrivals_.size(), fetched_ + 1));
                arrivals_[fetched_++] = t1 + FirstByteLatency;
                streamStart_ = t1;
                fetchedTarget = true;
            }
            if (i == row.transfers8088) break;
            int64_t wanted = start + row.transferAt[i] + late;
            prefetchBefore(wanted - RequestNotice);
            int64_t t1 = busCycle(wanted, 4 + (io ? ioWaitStates_ : 0));
            late += t1 - wanted;
            if (io) {
                late += ioWaitStates_;
                ioAt = t1 + 3 + ioWaitStates_;
            }
        }
        const int64_t done = start + row.clocks8088 + late;
        euFree_ = done;
        return {done, ioAt, io};
    }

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

    void consume(int64_t at) {
        if (consumeTimes_.size() <= consumed_) consumeTimes_.resize(consumed_ + 1);
        consumeTimes_[consumed_++] = at;
    }

    // Starts a bus cycle of `clocks` at `wanted` or as soon after as the bus
    // is free, serving first any refresh requested by then; returns its T1.
    int64_t busCycle(int64_t wanted, int64_t clocks) {
        int64_t t1 = std::max(wanted, busFree_);
        while (refreshPeriod_ != 0 && nextRefresh_ <= t1) {
            busFree_ = std::max(nextRefresh_, busFree_) + RefreshClocks;
            nextRefresh_ += refreshPeriod_;
            t1 = std::max(t1, busFree_);
        }
        busFree_ = t1 + clocks;
        return t1;
    }

    // Schedules the next fetch if it can start before `limit`.
    bool fetchOne(int64_t limit) {
        if (quiet_) return false;
        int64_t slotFree = streamStart_;
        if (fetched_ >= streamBase_ + QueueBytes) {
            size_t freed = fetched_ - QueueBytes;
            if (freed >= consumed_) return false;  // the queue is full
            slotFree = std::max(slotFree, consumeTimes_[freed] + SlotNotice);
        }
        int64_t begin = std::max(busFree_, slotFree);
        if (begin >= limit) return false;
        int64_t t1 = busCycle(begin, 4);
        if (arrivals_.size() <= fetched_) arrivals_.resize(fetched_ + 1);
        arrivals_[fetched_++] = t1 + 4;
        return true;
    }
    void prefetchBefore(int64_t limit) {
        while (fetchOne(limit)) {
        }
    }
    int64_t byteArrival(size_t index) {
        quiet_ = quiet_ && index < fetched_;
        while (fetched_ <= index) fetchOne(INT64_MAX);
        return arrivals_[index];
    }

    uint32_t ioWaitStates_;
    uint32_t refreshPeriod_;
    bool quiet_ = false;
    int64_t nextRefresh_ = 0;
    int64_t euFree_ = 0, busFree_ = 0, streamStart_ = 0;
    size_t fetched_ = 0, consumed_ = 0, streamBase_ = 0;
    std::vector<int64_t> arrivals_, consumeTimes_;
};

// The 286 on the AT's bus, as throughput: every instruction's code bytes
// (a word a memory cycle), its data words and its I/O cycle take their time
// on the one bus, and an instruction ends when both its published count (in
// which its bus cycles are free) and the bus work up to it are done; the I/O
// access lands at the end of its cycle. A transfer of control restarts the
// fetching when it ends. Times in half clocks: code comes a byte in half a
// memory cycle.
class SharedBus {
public:
    explicit SharedBus(const CpuTimings& t) : t_(t) {}

    InstructionCost execute(unsigned bytes, Instruction instruction) {
        const uint32_t memoryCycle = 2 * (2 + t_.memoryWaitStates);  // half clocks
        const uint32_t count = 2 * publishedClocks(t_, instruction, true);
        const unsigned words = (timingOf(instruction).transfers8088 + 1) / 2;
        const uint64_t start = done_;
        busFree_ += uint64_t(bytes) * memoryCycle / 2;
        uint64_t ioAt = 0;
        if (isIo(instruction)) {
            busFree_ = std::max(busFree_, start) + 2 * t_.ioCycles;
            ioAt = busFree_;
        } else {
            busFree_ += uint64_t(words) * memoryCycle;
        }
        done_ = std::max(start + count, busFree_);
        if (timingOf(instruction).transfersControl) busFree_ = done_;
        // Whole clocks, the halves carried on.
        const uint64_t end = (done_ + 1) / 2, begun = (start + 1) / 2;
        return {uint32_t(end - begun), ioAt ? uint32_t((ioAt + 1) / 2 - begun) : uint32_t(end - begun)};
    }

private:
    const CpuTimings& t_;
    uint64_t done_ = 0, busFree_ = 0;
};

std::vector<InstructionCost> priceRun(const CpuTimings& t, const std::vector<PricedInstruction>& run,
                                      const RunConditions& at) {
    std::vector<InstructionCost> costs;
    costs.reserve(run.size());
    Bus8088 bus(at.bareChip ? 0 : t.ioCycles, t.refreshPeriod, at);
    SharedBus bus286(t);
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
                    &timings};
}

// VOXBEEP.COM's playback loop as g++ -m16 builds it (platform/dos): PUSH
// position, PUSH InputBuffer, CALL readFarByte (11 instructions there: PUSH
// EBP ... MOV AL,FS:[EDX] ... RETL), MOVZX, PUSH the table entry, CALL farCall
// (PUSH EBP, MOV EBP,ESP, CALL FAR, and after the routine POP EBP, RETL), INC,
// ADD ESP, CMP, JB: 26 instructions. DOSBox runs that code itself, so its
// models charge what it costs there.
const uint32_t DosboxCallerLoopInstructions = 26;

// VOXBEEP.COM's calibration loop: PUSH the routine's address, CALL farCall
// (PUSH EBP, MOV EBP,ESP, CALL FAR, then POP EBP, RETL), POP, DEC, JNZ.
const uint32_t DosboxCalibrationLoopInstructions = 10;
// DOSBox's INT 8: its BIOS stub (the callback, INT 1Ch to an IRET, the EOI
// OUT, IRET) in a few instructions; it runs only while the calibration waits.
const uint32_t DosboxTimerInterruptInstructions = 8;

// VOXBEEP.COM's code between two measurements, timed in DOSBox with the
// timer's counter (the same at 3000 and 6000 cycles, as it is instructions):
// a step's writeFarBytes call with the loop around it 33 cycles, the printed
// line with the tick readings around it 1,230 to 1,340, the announcement 1,530.
const uint32_t DosboxFarWriteInstructions = 30;
const uint32_t DosboxPrintInstructions = 960, DosboxPrintCharacterInstructions = 15;

CpuModel makeDosboxModel(uint32_t cycles, uint32_t eventCycles, uint32_t playSteps, uint32_t startCycles) {
    const std::string setting = std::to_string(cycles);
    CpuModel model{"dosbox" + setting,
                   "DOSBox 0.74, core=normal, cycles=fixed " + setting + ", with its PC speaker",
                   uint64_t(cycles) * 1000,
                   DosboxCallerLoopInstructions,
                   DosboxTimerInterruptInstructions + dosboxIoDelay(cycles, true, UINT64_MAX),
                   0,
                   {},
                   {},
                   &timingsDosbox};
    model.dosboxCycles = cycles;
    model.dosboxEventCycles = eventCycles;
    model.dosboxPlaySteps = playSteps;
    model.calibrationLoopCycles = DosboxCalibrationLoopInstructions;
    model.dosboxStartCycles = startCycles;
    model.dosboxFarWriteCycles = DosboxFarWriteInstructions;
    model.dosboxPrintCycles = DosboxPrintInstructions;
    model.dosboxPrintCharacterCycles = DosboxPrintCharacterInstructions;
    return model;
}

}  // namespace

uint32_t dosboxIoDelay(uint32_t cycles, bool write, uint64_t remaining) {
    const uint32_t delay = cycles / (write ? 1365u : 1024u);
    return remaining < 3 * uint64_t(delay) ? 0 : delay;
}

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
        // 71 steps at 3000 and at 127 at 6000 (bench/dosbox_counts.sh).
        // The first program after boot starts 67,000 cycles into a BIOS tick
        // at 3000 and 71,000 at 6000 (measured with the timer's counter);
        // at 3000 the model starts 3,000 earlier, in the middle of the
        // phases at which it reads DOSBox's six ticks (its 160-step reading
        // in DOSBox lies 0.025 ticks short of the next).
        makeDosboxModel(3000, 5000, 71, 64000),
        makeDosboxModel(6000, 6100, 127, 71039),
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
