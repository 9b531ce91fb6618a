// The simulated PC as the tools see it: voxbeep run on one of its models and
// watched. The rest of the simulated PC is its own affair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The model when none is set (PC_CPU unset): the machine a program runs on
// by default.
std::string defaultCpuModel();

// Whether `cpu` names a model of the simulated PC; false with
// "unknown CPU model 'NAME' (known: 8088, ...)".
bool knownCpuModel(const std::string& cpu, std::string* error);

// One write to port 61h: its CPU cycle, and whether it sets bit 1 (speaker
// data).
struct SpeakerWrite {
    uint64_t cycle;
    bool speakerData;
};

struct PlayerRun {
    int status = -1;             // voxbeep's exit status
    std::string output, errors;  // what it wrote to standard output and standard error
    // The count its routines were built for, as its "generating code for N
    // bits per sample..." line says: the one asked for or its calibration's;
    // 0 when it printed none.
    unsigned bits = 0;
    uint64_t clockHz = 0;  // the model's CPU clock
    // The clocks between two DRAM refresh requests on the model (the phases
    // of PlayerRequest::refreshPhase); 0 where it has no refresh.
    unsigned refreshPeriod = 0;
    // The port 61h writes made with interrupts disabled, in order: the
    // playback's (the calibration runs with interrupts on and is not kept).
    std::vector<SpeakerWrite> playbackWrites;
};

// A model whose speaker is DOSBox's (the dosbox models): the level it keeps
// moves toward +rail while the speaker bit is set and toward -rail while it
// is clear, by `levelPerCycle` each CPU cycle, and stops at the rail.
struct IntegratingSpeaker {
    double rail = 0;
    double levelPerCycle = 0;
    // The count files for this model are made and played at (given to
    // voxbeep: the calibration finds another).
    unsigned playSteps = 0;
};
// False for a model whose speaker is a PC's cone, or an unknown one.
bool integratingSpeakerOf(const std::string& cpu, IntegratingSpeaker* speaker);

// The count files for an emulator's model (the dosbox and staging models)
// are made and played at, the one that sounds best there; 0 for a PC, whose
// files are made for the count its calibration finds.
unsigned playStepsOf(const std::string& cpu);

// The grid that the speaker of the model `cpu` places each change of the
// speaker bit on, in seconds (DOSBox Staging's: 1/32 of a sample of its
// 32 kHz stream), as seen from the sound: each change lands up to a grid
// step late, by an amount that moves with the player's phase against the
// emulator's millisecond. 0 where changes keep their exact time.
double speakerEdgeGridSeconds(const std::string& cpu);

// Where the model `cpu` cuts a write's I/O delay short at the end of a time
// slice (DOSBox Staging's rule), and its slices end at places the player
// does not know: the mean square of the cycles one write loses there, in
// cycles squared (a write with m of its D delay cycles past the end loses
// m, each m as likely as an end on a given cycle). 0 where no write loses
// any (a PC, and DOSBox 0.74, whose rule keeps to its slices' phase).
double sliceEndLossSquared(const std::string& cpu);

struct PlayerRequest {
    std::string cpu;                 // the model, as PC_CPU names it
    unsigned bits = 0;               // steps a sample; 0: the count its calibration finds
    std::vector<uint8_t> voiceFile;  // the bytes it plays
    // The DRAM refresh's phase at start, in clocks (as PC_REFRESH_PHASE
    // gives it), on the models that have refresh; or one of:
    static constexpr int ArbitraryPhase = -1;  // whatever it happens to be, as on a real PC
    static constexpr int NoRefresh = -2;       // none: every sample of a value takes the same time
    int refreshPhase = ArbitraryPhase;
    // On the DOSBox Staging models, every I/O delay charged whole (see
    // MachineOptions::wholeIoDelays): every sample of a value timed alike.
    bool wholeIoDelays = false;
};

// Runs voxbeep as asked, without sound, the BIOS count starting at 0. The
// voice file has no name in any directory, so nothing is left behind
// whatever ends the process. False with a message when the model is unknown
// or the file cannot be made; a player that fails is a run with its status.
bool runPlayer(const PlayerRequest& request, PlayerRun* run, std::string* error);

}  // namespace sim
