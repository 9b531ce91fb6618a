// The interpreter on the routines the player generates: instructions and
// port writes per second of host time, and (with --models) the table of CPU
// models with the routine timing each one gives.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "model_tables.h"
#include "memory/memory.h"

namespace {

class CountingBus : public sim::CpuBus {
public:
    uint8_t portRead(uint16_t, uint64_t) override { return 0xFF; }
    void portWrite(uint16_t, uint8_t value, uint64_t cycle) override {
        ++writes;
        last = cycle + value;
    }
    void interruptFlagChanged(bool, uint64_t) override {}
    uint64_t writes = 0, last = 0;
};

// A routine of `steps` steps for `value` out of 255, laid out as the player
// lays them out: MOV DX,61h; MOV CH,4Ah; MOV CL,48h; steps; RETF.
std::vector<uint8_t> routine(unsigned steps, unsigned value) {
    std::vector<uint8_t> code = {0xBA, 0x61, 0x00, 0xB5, 0x4A, 0xB1, 0x48};
    for (unsigned k = 1; k <= steps; ++k) {
        bool on = (k * value) / 255 != ((k - 1) * value) / 255;
        code.insert(code.end(), {0x8A, uint8_t(on ? 0xC5 : 0xC1), 0xEE});
    }
    code.push_back(0xCB);
    return code;
}

struct Setup {
    sim::Memory memory;
    CountingBus bus;
    std::vector<uint16_t> segments;
    Setup(unsigned steps, unsigned routines) {
        uint16_t segment = 0x2000;
        for (unsigned v = 0; v < routines; ++v) {
            std::vector<uint8_t> code = routine(steps, v * 255 / (routines > 1 ? routines - 1 : 1));
            for (size_t i = 0; i < code.size(); ++i) memory.write(sim::Memory::linear(segment, uint16_t(i)), code[i]);
            segments.push_back(segment);
            segment = uint16_t(segment + (code.size() + 15) / 16 + 1);
        }
    }
};

void runRoutines(benchmark::State& state, const char* modelName) {
    unsigned steps = unsigned(state.range(0));
    Setup setup(steps, 16);
    sim::Cpu cpu(setup.memory, setup.bus, *sim::findCpuModel(modelName));
    cpu.setInterruptsEnabled(false);
    const uint8_t samples[] = {0, 7, 3, 15, 9, 1, 12, 5, 14, 2, 8, 11, 4, 13, 6, 10};
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i) cpu.farCall(setup.segments[samples[next++ & 15]], 0);
    }
    benchmark::DoNotOptimize(setup.bus.last);
    state.counters["instructions/s"] =
        benchmark::Counter(double(cpu.instructionsExecuted()), benchmark::Counter::kIsRate);
    state.counters["port writes/s"] = benchmark::Counter(double(setup.bus.writes), benchmark::Counter::kIsRate);
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()) * 1024, benchmark::Counter::kIsRate);
}

void routines8088(benchmark::State& state) { runRoutines(state, "8088"); }
void routinesFast(benchmark::State& state) { runRoutines(state, "fast"); }
BENCHMARK(routines8088)->Arg(40)->Arg(120)->Arg(400);
BENCHMARK(routinesFast)->Arg(40);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--models") == 0) {
            std::fputs(sim::modelTables().c_str(), stdout);
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
