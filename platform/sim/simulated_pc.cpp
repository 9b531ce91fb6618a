// The tools' door to the simulated PC (public/simulated_pc.h).
#include "simulated_pc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "audio/dosbox_speaker.h"
#include "audio/staging_speaker.h"
#include "machine.h"
#include "voxbeep.h"

namespace sim {

namespace {

// A file of no name holding `bytes`, read back from its start: a memory file
// where the kernel has them, else one unlinked as soon as it is made.
int anonymousFile(const std::vector<uint8_t>& bytes, std::string* error) {
    int descriptor = memfd_create("voxbeep-voice-file", MFD_CLOEXEC);
    if (descriptor < 0) {
        std::error_code failure;
        std::string path = (std::filesystem::temp_directory_path(failure) / "voxbeep-voice-XXXXXX").string();
        // No signal between the name's making and its removal.
        sigset_t all, previous;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous);
        descriptor = mkostemp(&path[0], O_CLOEXEC);
        if (descriptor >= 0) unlink(path.c_str());
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    if (descriptor < 0) {
        *error = std::string("cannot create a voice file to play: ") + std::strerror(errno);
        return -1;
    }
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            *error = std::string("cannot write a voice file to play: ") + std::strerror(written < 0 ? errno : ENOSPC);
            close(descriptor);
            return -1;
        }
        done += size_t(written);
    }
    if (lseek(descriptor, 0, SEEK_SET) != 0) {
        *error = std::string("cannot read back a voice file to play: ") + std::strerror(errno);
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// N of the player's "generating code for N bits per sample..." line.
unsigned countFromOutput(const std::string& output) {
    static const char Line[] = "generating code for ";
    const size_t at = output.find(Line);
    if (at == std::string::npos) return 0;
    const long bits = std::strtol(output.c_str() + at + sizeof Line - 1, nullptr, 10);
    return bits > 0 ? unsigned(bits) : 0;
}

}  // namespace

std::string defaultCpuModel() { return Settings().cpu; }

bool knownCpuModel(const std::string& cpu, std::string* error) { return findCpuModel(cpu, error) != nullptr; }

bool integratingSpeakerOf(const std::string& cpu, IntegratingSpeaker* speaker) {
    const CpuModel* model = findCpuModel(cpu);
    if (model == nullptr || !model->isDosbox() || model->stagingSpeaker) return false;
    speaker->rail = DosboxSpeaker::Rail;
    speaker->levelPerCycle = DosboxSpeaker::LevelPerMillisecond / double(model->dosbox.cycles);
    speaker->playSteps = model->dosbox.playSteps;
    return true;
}

unsigned playStepsOf(const std::string& cpu) {
    const CpuModel* model = findCpuModel(cpu);
    return model == nullptr ? 0 : model->dosbox.playSteps;
}

double speakerEdgeGridSeconds(const std::string& cpu) {
    const CpuModel* model = findCpuModel(cpu);
    if (model == nullptr || !model->stagingSpeaker) return 0;
    return 1.0 / (double(StagingSpeaker::StreamRate) * StagingSpeaker::GridPerSample);
}

double sliceEndLossSquared(const std::string& cpu) {
    const CpuModel* model = findCpuModel(cpu);
    if (model == nullptr) return 0;
    const DosboxTiming& timing = model->dosbox;
    if (timing.nearSliceEnd != DosboxTiming::NearSliceEnd::Clamp || timing.cycles == 0) return 0;
    // Ends a cycle: the milliseconds' and the scanlines' that end slices.
    double ends = 1.0 / timing.cycles;
    if (timing.sliceSpacing > 0) {
        const double lines = timing.endingLines != 0 ? double(timing.endingLines) / timing.frameLines : 1.0;
        ends += lines / timing.sliceSpacing;
    }
    const double delay = timing.fullIoDelay(true);
    return ends * delay * (delay + 1) * (2 * delay + 1) / 6;
}

static_assert(PlayerRequest::ArbitraryPhase == Settings::ArbitraryPhase && PlayerRequest::NoRefresh == Settings::NoRefresh,
              "the refresh's phase as the settings take it");

bool runPlayer(const PlayerRequest& request, PlayerRun* run, std::string* error) {
    const CpuModel* model = findCpuModel(request.cpu, error);
    if (model == nullptr) return false;
    const int descriptor = anonymousFile(request.voiceFile, error);
    if (descriptor < 0) return false;
    Settings settings;
    settings.cpu = request.cpu;
    settings.refreshPhase = request.refreshPhase;
    settings.speaker = "none";
    MachineOptions options = MachineOptions::recording();
    options.recordOnlyWithInterruptsDisabled = true;
    options.wholeIoDelays = request.wholeIoDelays;
    Machine machine(settings, options);
    // The player opens the file by name: the descriptor's own, which the
    // file service is given under a name of its own (no /proc needed).
    const std::string name = "VOICE.VXB";
    machine.files().nameDescriptor(name, descriptor);
    std::vector<std::string> args = {"voxbeep", name};
    if (request.bits != 0) args.push_back(std::to_string(request.bits));
    run->status = machine.run(voxbeepMain, args);
    close(descriptor);
    run->output = machine.observed().standardOutput;
    run->errors = machine.observed().standardError;
    run->bits = countFromOutput(run->output);
    run->clockHz = model->clockHz;
    run->refreshPeriod = model->refreshPeriod;
    run->playbackWrites.clear();
    for (const PortWrite& w : machine.observed().portWrites)
        if (w.port == Port61::Address) run->playbackWrites.push_back({w.cycle, (w.value & Port61::SpeakerData) != 0});
    return true;
}

}  // namespace sim
