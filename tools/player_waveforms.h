// The sound of every sample value as voxbeep plays it on a simulated PC: the
// cycle of each of the routine's port writes, the speaker bit each one sets,
// and the sample period up to the next sample's first write (the last step's
// state holds through the playback loop until then). Learnt by running the
// player itself, so it follows the CPU models as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vox {

struct PlayerWaveforms {
    std::string cpu;
    unsigned bits = 0;              // speaker steps a sample
    double samplesPerSecond = 0;    // the playback rate at that count
    uint64_t periodCycles = 0;      // one sample: from its first port write to the next sample's
    // Value v, step j (j < bits): the cycle of the write after the sample's
    // first, and whether it sets the speaker bit.
    std::vector<uint32_t> stepCycles;  // 256 * bits
    std::vector<uint8_t> speakerOn;    // 256 * bits
    std::vector<double> levelOf;       // 256 shares of the period with the speaker bit set
    // The grid the model's speaker puts each change of the bit on, in
    // seconds (sim::speakerEdgeGridSeconds): 0, or noise of up to a grid
    // step on every edge.
    double edgeGridSeconds = 0;
    // The mean square of the cycles a write loses where the emulator ends a
    // time slice on its I/O delay (sim::sliceEndLossSquared): 0, or every
    // write from there on, and the sample's end, early by that much.
    double sliceEndLossSquared = 0;

    // The timings the samples play at. With the 8088's DRAM refresh a step
    // takes longer where a refresh cycle falls in it, so the step cycles and
    // the period move with the refresh's phase at the sample (not with its
    // value), and the phase at the start of playback is whatever it happens
    // to be: each timing seen, with the share of the samples that played at
    // it over runs started at every phase. Without refresh, the one timing
    // of the fields above. The fields above are then the commonest timing,
    // levelOf and samplesPerSecond the means over all.
    struct Timing {
        std::vector<uint32_t> stepCycles;  // bits, from the sample's first write
        uint32_t periodCycles = 0;
        double share = 0;
    };
    std::vector<Timing> timings;
    double meanPeriodCycles() const;

    uint32_t stepCycle(unsigned value, unsigned step) const { return stepCycles[size_t(value) * bits + step]; }
    bool stepOn(unsigned value, unsigned step) const { return speakerOn[size_t(value) * bits + step] != 0; }
};

// The simulated PC's model when none is set (PC_CPU unset): the machine a
// voice file is for by default.
std::string defaultCpuModel();

// Whether `cpu` names a model of the simulated PC; false with
// "unknown CPU model 'NAME' (known: 8088, ...)".
bool knownCpuModel(const std::string& cpu, std::string* error);

// The count files for an emulator's model (dosbox..., staging...) are made
// and played at; 0 for a PC (sim::playStepsOf).
unsigned playStepsOf(const std::string& cpu);

// Runs voxbeep on the simulated PC model `cpu` over every sample value, at
// `bits` steps a sample (0: the count its calibration finds), and reads the
// waveforms off its port writes. False with a message when the model is
// unknown, voxbeep does not play there or its sample period depends on the
// value.
// `refresh` false, or PC_REFRESH_PHASE=none in the environment (as voxbeep
// reads it): a PC without DRAM refresh, one timing. The player's runs after
// the first go side by side on up to `processes` processes; the waveforms
// are the same whatever their number.
bool measurePlayerWaveforms(const std::string& cpu, unsigned bits, PlayerWaveforms* waveforms, std::string* error,
                            bool refresh = true, unsigned processes = 1);

// The same for `bits` into `target`, and in the same runs side by side for
// the counts at `offsets` from the count found there (those from 1 to
// MaxBitsPerSample), in that order, into `others`.
bool measurePlayerWaveformsAround(const std::string& cpu, unsigned bits, const std::vector<int>& offsets,
                                  unsigned processes, PlayerWaveforms* target, std::vector<PlayerWaveforms>* others,
                                  std::string* error, bool refresh = true);

// The port writes voxbeep makes for `samples` played as one block: the cycle
// of each write counted from the block's first, and the value's speaker bit.
struct PredictedWrite {
    uint64_t cycle;
    bool speakerOn;
};
std::vector<PredictedWrite> predictPortWrites(const PlayerWaveforms& waveforms, const std::vector<uint8_t>& samples);

}  // namespace vox
