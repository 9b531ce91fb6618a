#include "machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <random>
#include <stdexcept>

#include "devices/speaker_calls.h"
#include "host/run_outputs.h"

namespace sim {

namespace {

Machine* running = nullptr;

hostfiles::RunFiles runFilesOf(const Settings& settings) {
    hostfiles::RunFiles run;
    collectRunFiles(settings, &run);
    return run;
}

bool sameDevice(int first, int second) {
    struct stat a, b;
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) &&
           a.st_rdev == b.st_rdev;
}

// Settings read from the environment name a known model; a machine set up in
// code with another name is refused rather than run on some other PC.
const CpuModel& knownCpuModel(const std::string& name) {
    std::string error;
    const CpuModel* model = findCpuModel(name, &error);
    if (model == nullptr) throw std::invalid_argument(error);
    return *model;
}

uint32_t hostTimeOfDayTicks() {
    std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    uint64_t seconds = uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec);
    return uint32_t(seconds * BiosClock::PitHz / BiosClock::PitCountsPerTick);
}

// The PC's one keyboard: scheduled keys alone, or the host's terminal. That
// is standard input when standard input is a terminal (DOS's CON, not
// redirected), else the controlling terminal, and without one standard input,
// whatever it is. Standard input that is not the keyboard (a redirected file
// or pipe) is given its own source in `redirectedInput`. A keyboard that is
// also standard input is taken at once, so that keys typed early wait as
// bytes. Scheduled keys are also given to `script`.
// Standard input that is a program's data (voxbeep's voice file "-") is
// neither: the keyboard is the terminal, or without one a keyboard no key is
// typed on.
std::unique_ptr<Keyboard> openKeyboard(bool scripted, bool inputIsData, bool terminalSignals,
                                       std::unique_ptr<Keyboard>* redirectedInput,
                                       ScriptedKeyboard** script) {
    if (scripted) {
        *script = new ScriptedKeyboard();
        return std::unique_ptr<Keyboard>(*script);
    }
    HostKeyboard::keepTerminalSignals(terminalSignals);
    if (isatty(STDIN_FILENO) != 1) {
        int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (inputIsData) redirectedInput->reset(new ScriptedKeyboard());
        if (tty >= 0) {
            if (!inputIsData) redirectedInput->reset(new HostKeyboard(STDIN_FILENO, false));
            return std::unique_ptr<Keyboard>(new HostKeyboard(tty, true));
        }
        if (inputIsData) return std::unique_ptr<Keyboard>(new ScriptedKeyboard());
    }
    std::unique_ptr<HostKeyboard> keyboard(new HostKeyboard(STDIN_FILENO, false));
    keyboard->takeTerminal();
    return std::unique_ptr<Keyboard>(keyboard.release());
}

// The speaker a CPU model's machine sounds through.
SpeakerModel speakerModelOf(const CpuModel& model) {
    if (!model.isDosbox()) return SpeakerModel{};
    return SpeakerModel{model.stagingSpeaker ? SpeakerModel::Staging : SpeakerModel::Dosbox, model.dosbox.cycles};
}

}  // namespace

Machine& currentMachine() {
    if (running == nullptr) {
        std::fputs("simulated PC: no program is running\n", stderr);
        std::abort();
    }
    return *running;
}

Machine::Machine(const Settings& s, const MachineOptions& o)
    : settings_(s),
      options_(o),
      keyboard_(openKeyboard(o.scriptedKeyboard, !o.standardInputName.empty(), o.terminalSignals, &redirectedInput_,
                             &script_.keyboard_)),
      cpuModel_(knownCpuModel(s.cpu)),
      heap_(memory_, Heap::DefaultFirstFreeSegment, o.memoryEndSegment),
      cpu_(memory_, *this, cpuModel_),
      console_(screen_, *keyboard_, redirectedInput_ ? *redirectedInput_ : *keyboard_),
      run_(runFilesOf(s)),
      files_(s.driveC, &run_),
      driveA_(s.driveA, s.diskFaults),
      clock_(cpuModel_.clockHz, o.startTickCount >= 0 ? uint32_t(o.startTickCount) : hostTimeOfDayTicks()),
      port61_(s.port61) {
    cpu_.setCallReplay(s.replayCalls && o.replayCalls);
    if (o.wholeIoDelays) cpu_.setWholeIoDelays();
    // The PC's timers run from power-on, so the refresh's phase against the
    // program is whatever it happens to be, unless a setting fixes it.
    if (s.refreshPhase == Settings::NoRefresh) cpu_.setRefreshPhase(NoRefresh);
    else if (cpuModel_.refreshPeriod != 0)
        cpu_.setRefreshPhase(s.refreshPhase >= 0 ? uint32_t(s.refreshPhase) % cpuModel_.refreshPeriod
                                                : std::random_device()() % cpuModel_.refreshPeriod);
    // A person answering a prompt is the moment to swap the disks.
    console_.onPromptAnswered([this] { driveA_.insertNextDisk(); });
    files_.report = [this](const std::string& message) { console_.writeStandardError(message.data(), message.size()); };
    if (!o.standardInputName.empty()) files_.nameDescriptor(o.standardInputName, STDIN_FILENO);
    if (o.captureOutput) {
        screen_.mirrorTo(&observed_.consoleOutput);
        console_.captureInto(&observed_.standardOutput, &observed_.standardError);
        return;
    }
    // The screen is the controlling terminal; without one, standard output
    // carries the picture.
    int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0 && (terminal_ = fdopen(tty, "w")) == nullptr) ::close(tty);
    screen_.mirrorTo(terminal_ != nullptr ? terminal_ : stdout);
    screen_.setStyle(Screen::styleFor(terminal_ != nullptr ? fileno(terminal_) : STDOUT_FILENO));
    console_.setOutputIsConsole(terminal_ != nullptr && sameDevice(STDOUT_FILENO, fileno(terminal_)));
}

Machine::~Machine() {
    if (running == this) running = nullptr;
    if (terminal_ != nullptr) std::fclose(terminal_);
}

int Machine::run(ProgramEntry entry, const std::vector<std::string>& args) {
    std::vector<std::string> storage(args);
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    Machine* previous = running;
    running = this;
    charge(HostWork::ProgramStart);
    script_.startCycle = 0;
    screen_.markStart();
    int status = 0;
    try {
        entry(int(storage.size()), argv.data());
        status = 0;
    } catch (const ProgramEnded& ended) {
        status = ended.status;
    } catch (const CpuFault& fault) {
        std::string message = "simulated PC stopped: " + std::string(fault.what()) + "\n";
        console_.writeStandardError(message.data(), message.size());
        status = 1;
    }
    running = previous;
    screen_.finish();
    reportDriveA(&status);
    files_.closeAll();
    // A file that could not be read, which the program may have taken for
    // its end, is never a success.
    if (files_.readFailed() && status == 0) status = 1;
    // A WAV file is asked for even when nothing was played: it is made,
    // empty, by a run that succeeded. One that failed before any sound (a
    // voice file that cannot be opened) leaves an older file as it was.
    if (!speaker_ && Speaker::isWavFile(settings_.speaker)) {
        if (status == 0) {
            openSpeaker();
        } else {
            const std::string message = "simulated PC: no WAV file made (" + settings_.speaker +
                                        " is left as it was): the program ended with status " +
                                        std::to_string(status) + " before any sound\n";
            console_.writeStandardError(message.data(), message.size());
        }
    }
    if (speaker_) speaker_->finish(cpu_.cycles());
    // A WAV file asked for and not made is a loss: never a success.
    if (speaker_ && speaker_->outputFailed() && status == 0) status = 1;
    passDiagnostics();
    std::fflush(stdout);
    return status;
}

uint8_t Machine::readPort(uint16_t port) {
    charge(HostWork::PortRead);
    return portRead(port, cpu_.cycles());
}

void Machine::diskService(InterruptRegisters* registers) {
    charge(HostWork::DiskService, driveA_.service(registers, memory_));
}

uint8_t Machine::portRead(uint16_t port, uint64_t) {
    ++observed_.portReads;
    if (port == Port61::Address) return port61_;
    return 0xFF;  // nothing else is on the bus
}

void Machine::portWrite(uint16_t port, uint8_t value, uint64_t cycle) {
    if (options_.recordBusEvents && !(options_.recordOnlyWithInterruptsDisabled && cpu_.interruptsEnabled()))
        observed_.portWrites.push_back({cycle, port, value, cpu_.interruptsEnabled()});
    if (port == Port61::Address) {
        port61_ = value;
        if (!speaker_) openSpeaker();
        speaker_->port61Written(cycle, value);
    }
}

// A replayed call's writes, in voxbeep's routines all to the speaker: its
// moves handed over at once.
void Machine::portWrites(const ReplayedCall& call, uint64_t entry) {
    const SpeakerMoves& moves = speakerMovesOf(call);
    if (options_.recordBusEvents || !moves.onlySpeaker) {
        CpuBus::portWrites(call, entry);
        return;
    }
    if (!moves.anyWrite) return;
    port61_ = moves.lastValue;
    if (!speaker_) openSpeaker();
    moves.playOn(*speaker_, entry);
}

void Machine::portWriteRun(const ReplayedCall& call, uint64_t entry, size_t first, size_t last) {
    if (first == last) return;
    const SpeakerMoves& moves = speakerMovesOf(call);
    if (options_.recordBusEvents || !moves.onlySpeaker) {
        CpuBus::portWriteRun(call, entry, first, last);
        return;
    }
    port61_ = call.writes[last - 1].value;
    if (!speaker_) openSpeaker();
    moves.playRunOn(*speaker_, call, entry, first, last);
}

// What drive A: lost, named at the end of the run whatever the screen showed
// (a terminal without blink, a log); and the map of the disk read, when one
// is asked for: a map asked for and not made fails the run.
void Machine::reportDriveA(int* status) {
    const std::string lost = driveA_.lossReport();
    if (!lost.empty()) console_.writeStandardError(lost.data(), lost.size());
    std::string error, note;
    if (!writeDriveAMap(settings_, driveA_, files_, &error, &note)) {
        const std::string message = "simulated PC: the map of drive A: was not written to " + settings_.driveAMap + ": " + error + "\n";
        console_.writeStandardError(message.data(), message.size());
        if (*status == 0) *status = 1;
    } else if (!note.empty()) {
        const std::string message = "simulated PC: " + note + "\n";
        console_.writeStandardError(message.data(), message.size());
    }
}

// The sound output is opened at the first write to the speaker's port, so a
// program that never drives the speaker never opens a sound device. By
// then voxbeep has its voice file open: a WAV file made of it is no more
// readable than it.
void Machine::openSpeaker() {
    std::ostream& report = options_.captureOutput ? static_cast<std::ostream&>(diagnostics_) : std::cerr;
    speaker_.reset(new Speaker(settings_.speaker, cpuModel_.clockHz, settings_.port61, options_.renderer, report,
                               [this](const struct stat& file, std::string* name) { return files_.isRunInput(file, name); },
                               options_.soundDevice,
                               speakerModelOf(cpuModel_),
                               files_.modeOfOpenInputs()));
    passDiagnostics();
}

// The speaker's reports, when captured, join the captured standard error.
void Machine::passDiagnostics() {
    if (!options_.captureOutput) return;
    std::string text = diagnostics_.str();
    diagnostics_.str("");
    console_.writeStandardError(text.data(), text.size());
}

void Machine::prepareAnotherRun() {
    heap_.releaseAll();
    speaker_.reset();
    port61_ = settings_.port61;
    observed_ = Observations();
}

// The one door for the clock outside the interpreter. Work that lets time
// pass serves the BIOS timer's interrupts that fall due in it; the caller's
// loop leaves them to the end of the call it leads to.
void Machine::charge(HostWork work, uint64_t amount) {
    const uint64_t cycles = priceOf(work, amount);
    switch (work) {
    case HostWork::ProgramStart:
    case HostWork::CallerLoop:
    case HostWork::TimerInterrupts:
    case HostWork::PortRead:
        cpu_.addCycles(cycles);
        return;
    case HostWork::FarWrite:
    case HostWork::PrintedText:
        if (cycles == 0) return;  // a real PC's own code: run as it is, not timed
        [[fallthrough]];
    case HostWork::DiskService:
        cpu_.addCycles(cycles);
        serviceTimer();
        return;
    }
}

uint64_t Machine::priceOf(HostWork work, uint64_t amount) const {
    const DosboxTiming& dosbox = cpuModel_.dosbox;
    switch (work) {
    case HostWork::ProgramStart:
        return script_.startCycle + dosbox.startCycles;
    case HostWork::CallerLoop:
        // On a DOSBox model the calibration's loop, the one that calls with
        // interrupts enabled, is VOXBEEP.COM's own.
        if (cpuModel_.isDosbox() && cpu_.interruptsEnabled()) return dosbox.calibrationLoop;
        return cpuModel_.callerLoopAt(cpu_.refreshPhaseAt(cpu_.cycles()));
    case HostWork::TimerInterrupts: {
        // Each priced where it starts (the refresh's phase).
        uint64_t cycles = 0;
        for (uint64_t i = 0; i < amount; ++i)
            cycles += cpuModel_.timerInterruptAt(cpu_.refreshPhaseAt(cpu_.cycles() + cycles));
        return cycles;
    }
    case HostWork::DiskService:
        return amount * cpuModel_.clockHz / 1000000;
    case HostWork::FarWrite:
        return cpuModel_.isDosbox() ? dosbox.farWrite + amount : 0;
    case HostWork::PrintedText:
        return cpuModel_.isDosbox() ? dosbox.print + dosbox.printCharacter * amount : 0;
    case HostWork::PortRead:
        return cpu_.hostIoDelay(false);
    }
    return 0;
}

void Machine::serviceTimer() {
    if (cpu_.cycles() >= clock_.nextRequestCycle()) charge(HostWork::TimerInterrupts, clock_.advance(cpu_.cycles()));
}

void Machine::interruptFlagChanged(bool enabled, uint64_t cycle) {
    if (options_.recordBusEvents && !options_.recordOnlyWithInterruptsDisabled)
        observed_.flagChanges.push_back({cycle, enabled});
    charge(HostWork::TimerInterrupts, clock_.interruptFlagChanged(enabled, cycle));
}

// The caller's loop around the call runs on the host, so the simulated PC
// charges one priced pass of it before the code called.
void Machine::farCall(uint16_t segment, uint16_t offset) {
    charge(HostWork::CallerLoop);
    cpu_.farCall(segment, offset);
    serviceTimer();
}

void Machine::setInterruptsEnabled(bool enabled) { cpu_.setInterruptsEnabled(enabled); }

uint32_t Machine::readTickCount() {
    serviceTimer();
    uint32_t count = clock_.readCount(cpu_.cycles());
    if (!script_.tickReadings.empty()) {
        count = script_.tickReadings.front();
        script_.tickReadings.pop_front();
    }
    return count;
}

void Machine::endProgram(uint8_t status) { throw ProgramEnded{status}; }

void Script::typeAt(uint64_t cycle, const std::string& keys) {
    if (keyboard_ != nullptr) keyboard_->typeAt(cycle, keys);
}

std::string Script::keysLeft(uint64_t cycle) {
    std::string keys;
    while (keyboard_ != nullptr && keyboard_->waiting(cycle)) keys += char(keyboard_->read(cycle));
    return keys;
}

}  // namespace sim
