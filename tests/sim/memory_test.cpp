// Physical memory and the heap of conventional memory.
#include <gtest/gtest.h>

#include <vector>

#include "dos/heap.h"
#include "memory/memory.h"

namespace {

TEST(Heap, BlocksArePrecededByAControlBlockAndZeroFilled) {
    sim::Memory memory;
    memory.write(sim::Memory::linear(0x2001, 0), 0xAA);
    sim::Heap heap(memory);
    uint16_t first, second;
    ASSERT_TRUE(heap.allocate(17, &first));
    ASSERT_TRUE(heap.allocate(1, &second));
    EXPECT_EQ(first, 0x2001);
    EXPECT_EQ(second, 0x2001 + 2 + 1);
    EXPECT_EQ(memory.read(sim::Memory::linear(0x2001, 0)), 0);
}

TEST(Heap, SaysWhenConventionalMemoryIsExhausted) {
    sim::Memory memory;
    sim::Heap heap(memory, 0x2000, 0x2010);
    uint16_t segment;
    EXPECT_TRUE(heap.allocate(15 * 16, &segment));
    EXPECT_FALSE(heap.allocate(1, &segment));
    EXPECT_EQ(heap.freeParagraphs(), 0u);
}

TEST(Heap, DiskBuffersNeverStraddleA64KiBBoundary) {
    sim::Memory memory;
    sim::Heap heap(memory, 0x2F00, 0xA000);  // 2F01h:0000 + 7680 bytes would cross 30000h
    uint16_t segment;
    ASSERT_TRUE(heap.allocate(7680, &segment, true));
    uint32_t first = uint32_t(segment) << 4, last = first + 7680 - 1;
    EXPECT_EQ(first >> 16, last >> 16);
    EXPECT_EQ(segment, 0x3000);
}

}  // namespace

namespace {

// A run of bytes written at once (a disk transfer, a file read) wraps at
// 1 MiB and counts as a write to the pages it touches, no others: code
// decoded elsewhere stays valid.
TEST(Memory, RunsOfBytesWrapAndCountForTheirPagesOnly) {
    sim::Memory memory;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const uint32_t lastPage = sim::Memory::PageCount - 1;
    memory.writeBytes(sim::Memory::Size - 2, bytes, 4);
    EXPECT_EQ(memory.read(sim::Memory::Size - 1), 2);
    EXPECT_EQ(memory.read(0), 3);
    EXPECT_EQ(memory.read(1), 4);
    EXPECT_EQ(memory.pageWrites(lastPage), 1u);
    EXPECT_EQ(memory.pageWrites(0), 1u);
    EXPECT_EQ(memory.pageWrites(1), 0u);
    uint8_t back[4] = {};
    memory.readBytes(sim::Memory::Size - 2, back, 4);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(bytes, bytes + 4));

    sim::Heap heap(memory, 0x2000, 0xA000);
    uint16_t segment;
    ASSERT_TRUE(heap.allocate(16, &segment));
    EXPECT_EQ(memory.pageWrites(0x2000 >> (sim::Memory::PageBits - 4)), 1u);
    EXPECT_EQ(memory.pageWrites(5), 0u);
}

}  // namespace
