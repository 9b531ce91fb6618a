// Cycles of one call of an all-on speaker routine on a processor of its own:
// the player loop's pass around the far call, the routine's header, its
// steps and its return. Shared by the calibration's tests and benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/cpu.h"

namespace routine_timing {

class NullBus : public sim::CpuBus {
public:
    uint8_t portRead(uint16_t, uint64_t) override { return 0xFF; }
    void portWrite(uint16_t, uint8_t, uint64_t) override {}
    void interruptFlagChanged(bool, uint64_t) override {}
};

inline double callCycles(const sim::CpuModel& model, int steps) {
    sim::Memory memory;
    NullBus bus;
    // Priced without the slices' ends, which would fall where this one call
    // happens to: the I/O delay of each step is added in full below.
    sim::CpuModel unsliced = model;
    unsliced.dosbox = sim::DosboxTiming();
    sim::Cpu cpu(memory, bus, unsliced);
    std::vector<uint8_t> routine = {0xBA, 0x61, 0x00, 0xB5, 0x4A, 0xB1, 0x48};
    for (int i = 0; i < steps; ++i) routine.insert(routine.end(), {0x8A, 0xC5, 0xEE});
    routine.push_back(0xCB);
    const uint16_t segment = 0x3000;
    for (size_t i = 0; i < routine.size(); ++i) memory.write(sim::Memory::linear(segment, uint16_t(i)), routine[i]);
    uint64_t before = cpu.cycles();
    cpu.farCall(segment, 0);
    // On DOSBox the calibration's own loop, and the I/O delay of each step.
    const uint32_t loop = model.isDosbox() ? model.dosbox.calibrationLoop : model.callerLoopCycles;
    const uint64_t delays = uint64_t(steps) * model.dosbox.fullIoDelay(true);
    return double(loop + delays + cpu.cycles() - before);
}

}  // namespace routine_timing
