// The simulated PC's processor: an interpreter of real-mode x86 with a cycle
// clock, enough to run the code that the programs generate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/cpu_models.h"
#include "cpu/dosbox_timing.h"
#include "memory/memory.h"

namespace sim {

// One port write of a replayed far call: when, relative to the call's entry.
struct ReplayedWrite {
    uint32_t cycle;  // when it takes effect, from the entry, every I/O delay before it and its own in full
    uint16_t port;
    uint8_t value;
};

// What a bus works out from a kept call's writes once, kept with the call and
// dropped with it.
struct CallMemo {
    virtual ~CallMemo() = default;
};

// The port writes of a kept call, in order, as they fall when no DOSBox time
// slice ends during the call (every I/O delay in full; on a real PC's model
// always so).
struct ReplayedCall {
    std::vector<ReplayedWrite> writes;
    mutable std::unique_ptr<CallMemo> memo;  // the bus's, empty until it makes one
};

// What the processor reaches outside memory.
class CpuBus {
public:
    virtual ~CpuBus() = default;
    virtual uint8_t portRead(uint16_t port, uint64_t cycle) = 0;
    virtual void portWrite(uint16_t port, uint8_t value, uint64_t cycle) = 0;
    virtual void interruptFlagChanged(bool enabled, uint64_t cycle) = 0;
    // The writes of a replayed call at entry + their cycle (with every I/O
    // delay in full): the same as portWrite for each one in turn (the
    // processor's counts are not kept up to date in between), for a bus that
    // can take them faster together.
    virtual void portWrites(const ReplayedCall& call, uint64_t entry) {
        for (const ReplayedWrite& w : call.writes) portWrite(w.port, w.value, entry + w.cycle);
    }
    // The same for the writes first to last - 1 alone: a run of a call that
    // a DOSBox slice end moved from where its record has it.
    virtual void portWriteRun(const ReplayedCall& call, uint64_t entry, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            portWrite(call.writes[i].port, call.writes[i].value, entry + call.writes[i].cycle);
    }
};

// An instruction the interpreter does not implement, or code that does not
// return; the message names the opcode and its segment:offset.
class CpuFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, sp = 0xFFFE;
    uint16_t cs = 0, ip = 0, ss = 0x1000;
    uint16_t flags = 0x0202;  // IF set, bit 1 always 1
};

// The interpreter decodes the bytes in memory into traces: the straight run
// of instructions from an entry point to the next transfer of control, each
// instruction with its cost on the model's clock. A trace is kept until a
// write to one of the memory pages it was decoded from, and is then decoded
// again from the bytes now there.
//
// A far call is also kept whole: the first call from an entry state (every
// register, and the phase of the DRAM refresh at the entry cycle) runs
// through the traces and records its port writes, its cycles and the
// registers it leaves; a later call from the same state, while the code pages
// it ran are unwritten, replays that record. Only a call whose effects depend
// on nothing else is kept: no port read, no change of the interrupt flag, no
// memory write, no cycles added by the bus, one far return.
//
// On the DOSBox models an IN or OUT also takes the emulator's I/O delay,
// which depends on where the access falls in its time slice
// (cpu/dosbox_timing.h): a kept call holds its writes with every delay in
// full, and a replay that a slice end falls in works out each delay again.
class Cpu {
public:
    static constexpr uint16_t InterruptFlag = 0x0200;
    // Instructions one far call may run before it is taken for code that
    // never returns: hundreds of times the longest routine the player makes.
    static constexpr uint64_t DefaultInstructionBudget = uint64_t(1) << 24;

    Cpu(Memory& memory, CpuBus& bus, const CpuModel& model);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Far-calls the code at segment:offset: pushes a return address and
    // executes until the far return that comes back through it, leaving CS:IP
    // at that address (FFFF:0000, which nothing runs). Only the instructions
    // run are charged. Throws CpuFault.
    void farCall(uint16_t segment, uint16_t offset);

    uint64_t cycles() const { return cycles_; }
    // The clock's charges from outside the interpreter (Machine::charge).
    void addCycles(uint64_t cycles) { cycles_ += cycles; }
    // The I/O delay of a port access at the current cycle, made by code that
    // runs on the host (0 but on the DOSBox models).
    uint32_t hostIoDelay(bool write) const { return slices_ ? slices_->ioDelay(cycles_, write) : 0; }
    // Every I/O delay whole from now on (DosboxSlices::withoutEnds).
    void setWholeIoDelays() {
        if (slices_) slices_->withoutEnds();
    }
    uint64_t instructionsExecuted() const { return instructions_; }

    bool interruptsEnabled() const { return (registers.flags & InterruptFlag) != 0; }
    void setInterruptsEnabled(bool enabled);

    void setInstructionBudget(uint64_t instructions) { budget_ = instructions; }

    // The DRAM refresh's phase at cycle 0 (clocks since its last request),
    // on a model that has one; NoRefresh runs it without (an idealised PC).
    void setRefreshPhase(uint32_t phaseAtStart) { refreshOrigin_ = phaseAtStart; }
    // Clocks since the last refresh request at this cycle, or NoRefresh.
    uint32_t refreshPhaseAt(uint64_t cycle) const {
        if (model_.refreshPeriod == 0 || refreshOrigin_ == NoRefresh) return NoRefresh;
        return uint32_t((cycle + refreshOrigin_) % model_.refreshPeriod);
    }

    // Whether far calls are replayed (the default) or every one is
    // interpreted: the plain path, to check the replay against.
    void setCallReplay(bool enabled);
    // The port writes the kept calls hold, at most.
    static constexpr size_t ReplayWriteLimit = size_t(1) << 21;

    Registers registers;

private:
    struct Trace;
    Trace& traceAt(uint16_t segment, uint16_t offset);  // inline, in trace.h
    Trace& storedTrace(uint32_t key);
    bool current(const Trace& trace) const;
    void decode(Trace& trace);
    struct OpCost;
    const std::vector<OpCost>& costsOf(Trace& trace, uint32_t phase);  // inline, in trace.h
    void price(Trace& trace, uint32_t phase);
    bool run(Trace& trace, uint16_t frameSp);
    void interpretCall(uint16_t segment, uint16_t offset, uint16_t frameSp);

    struct CallRecord;
    struct Recording;
    static size_t callSlot(const Registers& state, uint64_t phase);
    CallRecord* findCall(uint64_t phase);
    bool replay(const CallRecord& call);
    void replayAcrossSliceEnd(const CallRecord& call);
    void keepCall(Recording& recording, const Registers& entry, uint64_t phase, uint64_t cyclesAtEntry,
                  uint64_t instructionsAtEntry);

    Memory& memory_;
    CpuBus& bus_;
    const CpuModel& model_;
    uint64_t cycles_ = 0;
    uint64_t instructions_ = 0;
    uint64_t budget_ = DefaultInstructionBudget;
    uint32_t refreshOrigin_ = 0;
    // The DOSBox models' time slices (null on a real PC's), and a write's
    // full delay there.
    std::unique_ptr<DosboxSlices> slices_;
    uint32_t writeDelay_ = 0;

    std::unordered_map<uint32_t, std::unique_ptr<Trace>> traces_;
    static constexpr unsigned RecentBits = 12;
    struct Recent {
        uint32_t key = 0;
        Trace* trace = nullptr;
    };
    std::vector<Recent> recent_;  // a direct-mapped front for traces_

    bool replayCalls_ = true;
    Recording* recording_ = nullptr;  // the call being recorded, if any
    std::vector<std::unique_ptr<CallRecord>> calls_;  // direct-mapped by entry state
    size_t keptWrites_ = 0;
};

}  // namespace sim
