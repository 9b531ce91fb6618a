#include "cpu/at_bus.h"

#include <algorithm>

namespace sim {

InstructionCost AtBus::execute(unsigned bytes, Instruction instruction) {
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

}  // namespace sim
