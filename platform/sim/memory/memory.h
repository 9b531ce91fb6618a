// The simulated PC's real-mode address space: 1 MiB of physical memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace sim {

// Storage that starts zeroed by calloc: the system's zero pages, mapped as
// they are first touched, rather than cleared by hand at every start.
template <typename T>
struct ZeroedAllocator {
    typedef T value_type;
    ZeroedAllocator() = default;
    template <typename U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(size_t count) {
        void* storage = std::calloc(count, sizeof(T));
        if (storage == nullptr) throw std::bad_alloc();
        return static_cast<T*>(storage);
    }
    void deallocate(T* storage, size_t) { std::free(storage); }
    template <typename U>
    void construct(U*) {}  // value-initialised: already zero
    template <typename U>
    bool operator==(const ZeroedAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const ZeroedAllocator<U>&) const { return false; }
};

// 1 MiB of real-mode memory, addressed as segment:offset (wrapping at 1 MiB
// as on an 8088).
//
// Every write is counted per 4 KiB page, so that the processor's decode cache
// can tell when code it has decoded may have changed.
class Memory {
public:
    static constexpr uint32_t Size = 1u << 20;
    static constexpr unsigned PageBits = 12;
    static constexpr uint32_t PageCount = Size >> PageBits;

    Memory();

    static uint32_t linear(uint16_t segment, uint16_t offset) {
        return ((uint32_t(segment) << 4) + offset) & (Size - 1);
    }
    uint8_t read(uint32_t address) const { return bytes_[address & (Size - 1)]; }
    void write(uint32_t address, uint8_t value) {
        address &= Size - 1;
        bytes_[address] = value;
        ++pageWrites_[address >> PageBits];
        ++writes_;
    }
    // Writable access to all of memory counts as a write to every page; after
    // writing through a pointer kept from earlier, call markWritten.
    uint8_t* data() {
        markWritten(0, Size);
        return bytes_.data();
    }
    const uint8_t* data() const { return bytes_.data(); }
    void markWritten(uint32_t address, uint32_t length);

    // Runs of bytes from a linear address on, wrapping at 1 MiB; a write
    // counts for the pages it touches only.
    void writeBytes(uint32_t address, const uint8_t* bytes, uint32_t count);
    void fill(uint32_t address, uint8_t value, uint32_t count);
    void readBytes(uint32_t address, uint8_t* bytes, uint32_t count) const;

    // Writes so far to one page, and to all of memory.
    uint64_t pageWrites(uint32_t page) const { return pageWrites_[page & (PageCount - 1)]; }
    uint64_t writes() const { return writes_; }

private:
    std::vector<uint8_t, ZeroedAllocator<uint8_t>> bytes_;
    std::vector<uint64_t> pageWrites_;
    uint64_t writes_ = 0;
};

}  // namespace sim
