// The platform interface's memory services on the simulated PC: DOS's heap
// blocks (function 48h) and far bytes.
#include "platform.h"

#include "machine.h"

using sim::currentMachine;
using sim::Memory;

namespace {

uint32_t linearOf(FarAddress block, uint16_t offset) { return Memory::linear(block.segment, 0) + block.offset + offset; }

bool allocate(uint16_t size, FarAddress* block, bool avoidDmaBoundary) {
    uint16_t segment;
    if (!currentMachine().heap().allocate(size, &segment, avoidDmaBoundary)) return false;
    block->offset = 0;
    block->segment = segment;
    return true;
}

}  // namespace

bool allocateBlock(uint16_t size, FarAddress* block) { return allocate(size, block, false); }
bool allocateDiskBuffer(uint16_t size, FarAddress* block) { return allocate(size, block, true); }

void writeFarBytes(FarAddress block, uint16_t offset, const uint8_t* bytes, uint16_t count) {
    sim::Machine& machine = currentMachine();
    Memory& memory = machine.memory();
    for (uint16_t i = 0; i < count; ++i) memory.write(linearOf(block, uint16_t(offset + i)), bytes[i]);
    machine.charge(sim::Machine::HostWork::FarWrite, count);
}

uint8_t readFarByte(FarAddress block, uint16_t offset) { return currentMachine().memory().read(linearOf(block, offset)); }

void readFarBytes(FarAddress block, uint16_t offset, uint8_t* bytes, uint16_t count) {
    const Memory& memory = currentMachine().memory();
    for (uint16_t i = 0; i < count; ++i) bytes[i] = memory.read(linearOf(block, uint16_t(offset + i)));
}
