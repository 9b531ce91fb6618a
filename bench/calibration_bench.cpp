// For every CPU model of the simulated PC: the step count that the
// calibration finds, and the sample rate that playback then reaches on the
// simulated clock (samples per simulated second, from the cycles between the
// CLI and the STI around a block). Each model is calibrated at several
// phases of the BIOS tick (the CPU's cycle count when the program starts),
// since a reading can gain or lose a tick with the phase.
//
//   build/bench/calibration_bench [samples [phases]]     (default 4000 8)
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine.h"
#include "routine_timing.h"
#include "voxbeep.h"

namespace {

using routine_timing::callCycles;

sim::Settings settingsOf(const sim::CpuModel& model) {
    sim::Settings settings;
    settings.cpu = model.name;
    settings.speaker = "none";
    return settings;
}

sim::MachineOptions optionsOf(bool recordBusEvents) {
    sim::MachineOptions options = sim::MachineOptions::recording();
    options.recordBusEvents = recordBusEvents;  // for the interrupt flag changes
    options.startTickCount = 1000;
    return options;
}

std::string writeVoiceFile(const std::string& name, int samples) {
    std::string path = (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()) + ".raw")).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs("RAW!", file);  // four bytes that are not the LIST tag
    for (int i = 0; i < samples; ++i) std::fputc(i * 37 & 0xFF, file);
    std::fclose(file);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? std::atoi(argv[1]) : 4000;
    int phases = argc > 2 ? std::atoi(argv[2]) : 8;
    std::string voice = writeVoiceFile("calibration_bench_", samples);
    std::string empty = writeVoiceFile("calibration_bench_empty_", 0);

    std::printf("%-8s %11s %6s %6s %10s %10s %8s %8s\n", "model", "clock Hz", "phase", "bits", "exact bits",
                "samples/s", "vs 8000", "cal. ms");
    for (const sim::CpuModel& model : sim::cpuModels()) {
        // The step count at which one sample takes 1/8000 s, from the cycle timings.
        double fixed = callCycles(model, 0), perStep = (callCycles(model, 1000) - fixed) / 1000.0;
        double exactBits = (double(model.clockHz) / 8000.0 - fixed) / perStep;
        double cyclesPerTick = double(sim::BiosClock::PitCountsPerTick) * double(model.clockHz) / double(sim::BiosClock::PitHz);
        for (int phase = 0; phase < phases; ++phase) {
            // The calibration, at this phase of the tick.
            sim::Machine calibrating(settingsOf(model), optionsOf(false));
            calibrating.script().startCycle = uint64_t(cyclesPerTick * phase / phases);
            auto start = std::chrono::steady_clock::now();
            calibrating.run(voxbeepMain, {"voxbeep", empty});
            double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            int bits = -1;
            const std::string& out = calibrating.observed().standardOutput;
            size_t at = out.find("generating code for ");
            if (at != std::string::npos) std::sscanf(out.c_str() + at, "generating code for %d", &bits);
            if (bits < 0) {
                std::printf("%-8s %11llu %3d/%-2d no result: %s", model.name.c_str(), (unsigned long long)model.clockHz,
                            phase, phases, calibrating.observed().standardError.c_str());
                continue;
            }

            // Playback of the voice file with that count, its CLI and STI recorded.
            sim::Machine machine(settingsOf(model), optionsOf(true));
            int status = machine.run(voxbeepMain, {"voxbeep", voice, std::to_string(bits)});

            // Playback: the first block runs from a CLI to the next STI.
            double rate = 0;
            const char* how = "played";
            for (size_t i = 0; i + 1 < machine.observed().flagChanges.size(); ++i) {
                if (machine.observed().flagChanges[i].enabled || !machine.observed().flagChanges[i + 1].enabled) continue;
                rate = samples * double(model.clockHz) /
                       double(machine.observed().flagChanges[i + 1].cycle - machine.observed().flagChanges[i].cycle);
                break;
            }
            if (rate == 0) {
                // The routines did not fit memory: the rate one of them would give.
                rate = double(model.clockHz) / callCycles(model, bits);
                how = "not played (out of memory), rate of one routine";
            }
            std::printf("%-8s %11llu %3d/%-2d %6d %10.1f %10.1f %+7.2f%% %8.0f  status %d, %s\n", model.name.c_str(),
                        (unsigned long long)model.clockHz, phase, phases, bits, exactBits, rate,
                        (rate / 8000.0 - 1) * 100, wallMs, status, how);
        }
    }
    std::remove(voice.c_str());
    std::remove(empty.c_str());
    return 0;
}
