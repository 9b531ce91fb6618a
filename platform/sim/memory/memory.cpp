#include "memory/memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

Memory::Memory() : bytes_(Size), pageWrites_(PageCount, 0) {}

void Memory::markWritten(uint32_t address, uint32_t length) {
    if (length == 0) return;
    if (length > Size) length = Size;
    uint32_t first = (address & (Size - 1)) >> PageBits;
    uint32_t pages = ((address & ((1u << PageBits) - 1)) + length + (1u << PageBits) - 1) >> PageBits;
    if (pages > PageCount) pages = PageCount;
    for (uint32_t i = 0; i < pages; ++i) ++pageWrites_[(first + i) & (PageCount - 1)];
    ++writes_;
}

void Memory::writeBytes(uint32_t address, const uint8_t* bytes, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
        const uint32_t at = (address + done) & (Size - 1), part = std::min(count - done, Size - at);
        std::memcpy(bytes_.data() + at, bytes + done, part);
        done += part;
    }
    markWritten(address, count);
}

void Memory::fill(uint32_t address, uint8_t value, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
        const uint32_t at = (address + done) & (Size - 1), part = std::min(count - done, Size - at);
        std::memset(bytes_.data() + at, value, part);
        done += part;
    }
    markWritten(address, count);
}

void Memory::readBytes(uint32_t address, uint8_t* bytes, uint32_t count) const {
    for (uint32_t done = 0; done < count;) {
        const uint32_t at = (address + done) & (Size - 1), part = std::min(count - done, Size - at);
        std::memcpy(bytes + done, bytes_.data() + at, part);
        done += part;
    }
}

}  // namespace sim
