// The trace cache's entries: a straight run of decoded code, with its cost
// for each refresh phase it is entered at.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoder.h"

namespace sim {

// What an operation costs where it runs.
struct Cpu::OpCost {
    uint32_t cycles = 0;
    uint32_t ioAt = 0;  // cycles from the operation's start to its I/O access
};

struct Cpu::Trace {
    uint16_t cs = 0, ip = 0;
    std::vector<Op> ops;
    // The costs of the ops; on a model with DRAM refresh one list per refresh
    // phase at the entry, each priced when first run.
    std::vector<PricedInstruction> run;  // the instructions, before fusing
    std::vector<std::vector<OpCost>> costs;
    std::vector<std::pair<uint32_t, uint64_t>> pages;  // page, its write count when decoded
    // Where a run that ends in no transfer of control stops: at a byte the
    // interpreter cannot run (then `fault` says which), or at the length
    // limit, where the next trace goes on.
    uint16_t end = 0;
    std::string fault;
    uint32_t instructions = 0;  // all of its instructions
};

// A trace is current while none of the pages it was decoded from has been
// written since.
inline bool Cpu::current(const Trace& trace) const {
    for (const auto& page : trace.pages)
        if (memory_.pageWrites(page.first) != page.second) return false;
    return true;
}

// The trace entered at segment:offset, decoded again if its code has been
// written.
inline Cpu::Trace& Cpu::traceAt(uint16_t segment, uint16_t offset) {
    const uint32_t key = (uint32_t(segment) << 16) | offset;
    Recent& slot = recent_[(key * 2654435761u) >> (32 - RecentBits)];
    Trace* trace = slot.key == key ? slot.trace : nullptr;
    if (trace == nullptr) {
        trace = &storedTrace(key);
        slot.key = key;
        slot.trace = trace;
    }
    if (!current(*trace)) decode(*trace);
    return *trace;
}

// The costs of a trace's ops entered at this refresh phase, priced when first
// asked for.
inline const std::vector<Cpu::OpCost>& Cpu::costsOf(Trace& trace, uint32_t phase) {
    std::vector<OpCost>& costs = trace.costs[phase == NoRefresh ? model_.refreshPeriod : phase];
    if (costs.empty() && !trace.ops.empty()) price(trace, phase);
    return costs;
}

}  // namespace sim
