// Memory on real DOS: heap blocks from DOS's memory allocation (INT 21h
// functions 48h and 4Ah) and the bytes of far blocks.
#include "dos_platform.h"

namespace {

void fillFarZero(FarAddress block, uint16_t count) {
    asm volatile("pushw %%es\n\tmovw %w[segment], %%es\n\trep stosb\n\tpopw %%es"
                 : "+D"(block.offset), "+c"(count)
                 : [segment] "r"(block.segment), "a"(0)
                 : "cc", "memory");
}

// Function 48h: a DOS memory block of `paragraphs`; its segment, or 0.
uint16_t allocateParagraphs(uint16_t paragraphs) {
    bool carry;
    uint16_t ax = 0x4800, bx = paragraphs;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(carry) : : "cc", "memory");
    return carry ? 0 : ax;
}

// Function 4Ah: cuts the block at `segment` down to `paragraphs` (a
// shrink, which DOS always grants).
void resizeBlock(uint16_t segment, uint16_t paragraphs) {
    uint16_t ax = 0x4A00, bx = paragraphs;
    asm volatile("pushw %%es\n\tmovw %w[segment], %%es\n\tint $0x21\n\tpopw %%es"
                 : "+a"(ax), "+b"(bx)
                 : [segment] "r"(segment)
                 : "cc", "memory");
}

uint16_t paragraphsFor(uint16_t size) { return uint16_t((uint32_t(size) + 15) / 16); }

bool crossesDmaBoundary(uint16_t segment, uint16_t size) {
    uint32_t first = uint32_t(segment) * 16;
    uint32_t last = first + (size == 0 ? 0 : size - 1u);
    return (first >> 16) != (last >> 16);
}

}  // namespace

bool allocateBlock(uint16_t size, FarAddress* block) {
    uint16_t segment = allocateParagraphs(paragraphsFor(size));
    if (segment == 0) return false;
    *block = FarAddress{0, segment};
    fillFarZero(*block, size);
    return true;
}

// A block that straddles a 64 KiB boundary is cut down to end just below it
// (its memory control block then lies in the last paragraph before the
// boundary) and kept as filler; the next block DOS hands out starts there.
bool allocateDiskBuffer(uint16_t size, FarAddress* block) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint16_t segment = allocateParagraphs(paragraphsFor(size));
        if (segment == 0) return false;
        if (!crossesDmaBoundary(segment, size)) {
            *block = FarAddress{0, segment};
            fillFarZero(*block, size);
            return true;
        }
        uint16_t boundarySegment = uint16_t((uint32_t(segment) + 0x1000) & 0xF000);
        uint16_t filler = uint16_t(boundarySegment - segment - 1);
        if (filler > 0) resizeBlock(segment, filler);
    }
    return false;
}

void writeFarBytes(FarAddress block, uint16_t offset, const uint8_t* bytes, uint16_t count) {
    uint16_t destination = uint16_t(block.offset + offset);
    asm volatile("pushw %%es\n\tmovw %w[segment], %%es\n\trep movsb\n\tpopw %%es"
                 : "+S"(bytes), "+D"(destination), "+c"(count)
                 : [segment] "r"(block.segment)
                 : "cc", "memory");
}

void readFarBytes(FarAddress block, uint16_t offset, uint8_t* bytes, uint16_t count) {
    uint16_t source = uint16_t(block.offset + offset);
    asm volatile("pushw %%ds\n\tmovw %w[segment], %%ds\n\trep movsb\n\tpopw %%ds"
                 : "+S"(source), "+D"(bytes), "+c"(count)
                 : [segment] "r"(block.segment)
                 : "cc", "memory");
}

uint8_t readFarByte(FarAddress block, uint16_t offset) {
    uint8_t value;
    uint32_t address = uint16_t(block.offset + offset);
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(block.segment), "r"(address) : "memory");
    return value;
}
