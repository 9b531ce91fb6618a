// Far calls kept whole: the record of a call's port writes, cycles and
// exit registers that a later call from the same state replays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/trace.h"

namespace sim {

// The far address that the caller's side of a far call returns to: never
// executed, it only marks the caller's frame.
inline constexpr uint16_t ReturnSegment = 0xFFFF, ReturnOffset = 0x0000;

// A far call kept whole, and the state it was entered from. What every
// replay reads comes first, the code pages inline where there are few: a
// replay touches as few cache lines as it can (the records of thousands of
// entry states are far more than a cache holds).
struct Cpu::CallRecord {
    Registers entry;
    uint64_t phase = 0;
    uint64_t cycles = 0, instructions = 0;
    static constexpr size_t InlinePages = 2;
    size_t pageCount = 0;
    std::pair<uint32_t, uint64_t> inlinePages[InlinePages];  // the code pages run, and their write counts
    Registers exit;
    ReplayedCall call;
    std::vector<std::pair<uint32_t, uint64_t>> morePages;  // the pages past InlinePages

    const std::pair<uint32_t, uint64_t>& page(size_t i) const {
        return i < InlinePages ? inlinePages[i] : morePages[i - InlinePages];
    }
};

// What an interpreted call has done so far that a replay must know.
struct Cpu::Recording {
    bool keepable = true;
    unsigned returns = 0;
    std::vector<std::pair<uint32_t, uint64_t>> pages;
    std::vector<ReplayedWrite> writes;
    uint64_t entryCycle = 0;
    // I/O delay cycles short of the full delays so far, which a slice end
    // took (DOSBox models).
    uint64_t shortfall = 0;

    void notePages(const Trace& trace) {
        for (const auto& page : trace.pages) {
            bool known = false;
            for (const auto& p : pages) known = known || p.first == page.first;
            if (!known) pages.push_back(page);
        }
    }
    // A write taking effect at `at`, its delay `shortOfFull` cycles short of
    // the full one.
    void noteWrite(uint16_t port, uint8_t value, uint64_t at, uint32_t shortOfFull) {
        shortfall += shortOfFull;
        const uint64_t cycle = at - entryCycle + shortfall;
        if (cycle > UINT32_MAX) keepable = false;
        else writes.push_back({uint32_t(cycle), port, value});
    }
};

}  // namespace sim
