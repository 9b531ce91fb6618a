// The 286 on the IBM PC/AT's bus: code fetches, data and I/O cycles sharing
// the system board's bus, priced as throughput.
#pragma once

#include <cstdint>

#include "cpu/cpu_models.h"
#include "cpu/timing_table.h"

namespace sim {

// The 286 on the AT's bus, as throughput: every instruction's code bytes
// (a word a memory cycle), its data words and its I/O cycle take their time
// on the one bus, and an instruction ends when both its published count (in
// which its bus cycles are free) and the bus work up to it are done; the I/O
// access lands at the end of its cycle. A transfer of control restarts the
// fetching when it ends. Times in half clocks: code comes a byte in half a
// memory cycle.
class AtBus {
public:
    explicit AtBus(const CpuTimings& t) : t_(t) {}
    InstructionCost execute(unsigned bytes, Instruction instruction);

private:
    const CpuTimings& t_;
    uint64_t done_ = 0, busFree_ = 0;
};

}  // namespace sim
