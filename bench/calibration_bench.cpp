// For every CPU model of the simulated PC: the step count that the
// calibration finds, and the sample rate that playback then reaches on the
// simulated clock (samples per simulated second, from the cycles between the
// CLI and the STI around a block). Each model is calibrated at several
// phases of the BIOS tick (the CPU's cycle count when the program starts),
// since a reading can gain or lose a tick with the phase.
//
//   build/bench/calibration_bench [samples [phases]]     (default 4000 8)
//
// With --spread, one model's calibration from many starting points: every
// one of `tick` phases of the BIOS tick at each of `refresh` phases of the
// DRAM refresh, the results and the readings they come from counted.
//
//   build/bench/calibration_bench --spread [model [tick [refresh]]]   (8088 64 8)
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The step count the calibration found, and its readings ("bits: s  ticks: t").
int calibrate(const sim::CpuModel& model, uint64_t startCycle, int refreshPhase, const std::string& empty,
              std::string* readings) {
    sim::Settings settings = settingsOf(model);
    settings.refreshPhase = refreshPhase;
    sim::Machine calibrating(settings, optionsOf(false));
    calibrating.script().startCycle = startCycle;
    calibrating.run(voxbeepMain, {"voxbeep", empty});
    const std::string& out = calibrating.observed().standardOutput;
    int bits = -1;
    for (size_t at = out.find("bits: "); at != std::string::npos; at = out.find("bits: ", at + 1)) {
        int s = 0, t = 0;
        if (std::sscanf(out.c_str() + at, "bits: %d  ticks: %d", &s, &t) == 2)
            *readings += (readings->empty() ? "" : ", ") + std::to_string(s) + ":" + std::to_string(t);
    }
    size_t at = out.find("generating code for ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "generating code for %d", &bits);
    return bits;
}

int spread(const char* name, int tickPhases, int refreshPhases, const std::string& empty) {
    const sim::CpuModel* model = sim::findCpuModel(name);
    if (model == nullptr) {
        std::fprintf(stderr, "calibration_bench: no model %s\n", name);
        return 2;
    }
    const double cyclesPerTick =
        double(sim::BiosClock::PitCountsPerTick) * double(model->clockHz) / double(sim::BiosClock::PitHz);
    std::map<int, int> results;
    std::map<std::string, std::pair<int, int>> byReadings;  // readings: (result, starts)
    for (int r = 0; r < refreshPhases; ++r) {
        const int refresh = model->refreshPeriod != 0 ? int(r * model->refreshPeriod / refreshPhases) : -1;
        for (int t = 0; t < tickPhases; ++t) {
            std::string readings;
            const int bits = calibrate(*model, uint64_t(cyclesPerTick * t / tickPhases), refresh, empty, &readings);
            ++results[bits];
            byReadings[readings].first = bits;
            ++byReadings[readings].second;
        }
    }
    std::printf("%s: %d tick phases x %d refresh phases\n", name, tickPhases, refreshPhases);
    for (const auto& [bits, count] : results) std::printf("  finds %d at %d starts\n", bits, count);
    for (const auto& [readings, found] : byReadings)
        std::printf("  readings %s -> %d (%d starts)\n", readings.c_str(), found.first, found.second);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--spread") == 0) {
        std::string empty = writeVoiceFile("calibration_bench_empty_", 0);
        int status = spread(argc > 2 ? argv[2] : "8088", argc > 3 ? std::atoi(argv[3]) : 64,
                            argc > 4 ? std::atoi(argv[4]) : 8, empty);
        std::remove(empty.c_str());
        return status;
    }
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
