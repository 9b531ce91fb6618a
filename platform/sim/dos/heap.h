// DOS's memory allocation (INT 21h function 48h) over the simulated PC's
// conventional memory.
#pragma once

#include <cstdint>

#include "memory/memory.h"

namespace sim {

// Hands out blocks of conventional memory as DOS function 48h does: each
// block is paragraph-aligned, preceded by a one-paragraph memory control
// block, zero-filled, and never freed. The free area runs from the end of the
// program's own image to the top of conventional memory (640 KiB).
class Heap {
public:
    // Where DOS, its buffers and the .COM program (PSP and its 64 KiB segment)
    // end on a plain 640 KiB PC: free memory starts at segment 2000h.
    static constexpr uint16_t DefaultFirstFreeSegment = 0x2000;
    static constexpr uint16_t DefaultEndSegment = 0xA000;  // 640 KiB

    explicit Heap(Memory& memory, uint16_t firstFreeSegment = DefaultFirstFreeSegment,
                  uint16_t endSegment = DefaultEndSegment);

    // The segment of a new zero-filled block of `size` bytes (offset 0), or
    // false when the rest of conventional memory is too small. With
    // `avoidDmaBoundary` the block never straddles a 64 KiB physical boundary.
    bool allocate(uint32_t size, uint16_t* segment, bool avoidDmaBoundary = false);

    uint32_t freeParagraphs() const;

    // Every block given back at once, as when DOS loads the next program.
    void releaseAll() { next_ = first_; }

private:
    Memory& memory_;
    uint16_t first_;  // segment of the first memory control block
    uint16_t next_;  // segment of the next memory control block
    uint16_t end_;
};

}  // namespace sim
