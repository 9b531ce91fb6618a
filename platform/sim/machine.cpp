#include "machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace sim {

namespace {

Machine* running = nullptr;

bool sameDevice(int first, int second) {
    struct stat a, b;
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) &&
           a.st_rdev == b.st_rdev;
}

uint32_t hostTimeOfDayTicks() {
    std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    uint64_t seconds = uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec);
    return uint32_t(seconds * BiosClock::PitHz / BiosClock::PitCountsPerTick);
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
    : settings(s),
      options(o),
      cpuModel(findCpuModel(s.cpu) ? *findCpuModel(s.cpu) : defaultCpuModel()),
      heap(memory, Heap::DefaultFirstFreeSegment, o.memoryEndSegment),
      cpu(memory, *this, cpuModel),
      clock(cpuModel.clockHz, o.startTickCount >= 0 ? uint32_t(o.startTickCount) : hostTimeOfDayTicks()),
      keyboard(o.keyboard),
      files(s),
      console(screen, keyboard),
      driveA(s.driveA, s.diskFaults),
      port61(s.port61),
      initialPort61_(s.port61) {
    files.report = [this](const std::string& message) { writeStandardError(message.data(), message.size()); };
    if (o.captureOutput) {
        screen.mirrorTo(&consoleOutput);
        return;
    }
    // The screen is the controlling terminal; without one, standard output
    // carries the picture.
    int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0 && (terminal_ = fdopen(tty, "w")) == nullptr) ::close(tty);
    screen.mirrorTo(terminal_ != nullptr ? terminal_ : stdout);
    standardOutputIsConsole = terminal_ != nullptr && sameDevice(STDOUT_FILENO, fileno(terminal_));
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
    screen.markStart();
    int status = 0;
    try {
        entry(int(storage.size()), argv.data());
        status = 0;
    } catch (const ProgramEnded& ended) {
        status = ended.status;
    } catch (const CpuFault& fault) {
        std::string message = "simulated PC stopped: " + std::string(fault.what()) + "\n";
        writeStandardError(message.data(), message.size());
        status = 1;
    }
    running = previous;
    screen.finish();
    files.closeAll();
    // A WAV file is asked for even when nothing was played: it is made, empty.
    if (!speaker && Speaker::isWavFile(settings.speaker)) openSpeaker();
    if (speaker) speaker->finish(cpu.cycles());
    // A WAV file asked for and not made is a loss: never a success.
    if (speaker && speaker->outputFailed() && status == 0) status = 1;
    if (options.captureOutput) standardError += diagnostics_.str(), diagnostics_.str("");
    std::fflush(stdout);
    return status;
}

uint8_t Machine::portRead(uint16_t port, uint64_t) {
    ++portReads;
    if (port == Port61::Address) return port61;
    return 0xFF;  // nothing else is on the bus
}

void Machine::portWrite(uint16_t port, uint8_t value, uint64_t cycle) {
    if (options.recordPortWrites) portWrites.push_back({cycle, port, value, cpu.interruptsEnabled()});
    if (port == Port61::Address) {
        port61 = value;
        if (!speaker) openSpeaker();
        speaker->port61Written(cycle, value);
    }
}

// The sound output is opened at the first write to the speaker's port, so a
// program that never drives the speaker never opens a sound device.
void Machine::openSpeaker() {
    std::ostream& report = options.captureOutput ? static_cast<std::ostream&>(diagnostics_) : std::cerr;
    speaker.reset(new Speaker(settings.speaker, cpuModel.clockHz, initialPort61_, report,
                              [this](const struct stat& file, std::string* name) { return files.isRunInput(file, name); }));
    if (options.captureOutput) standardError += diagnostics_.str(), diagnostics_.str("");
}

void Machine::serviceTimer(uint32_t interrupts) {
    cpu.addCycles(uint64_t(interrupts) * cpuModel.timerInterruptCycles);
}

void Machine::interruptFlagChanged(bool enabled, uint64_t cycle) {
    if (options.recordPortWrites) flagChanges.push_back({cycle, enabled});
    serviceTimer(clock.interruptFlagChanged(enabled, cycle));
}

void Machine::farCall(uint16_t segment, uint16_t offset) {
    cpu.farCall(segment, offset);
    if (cpu.cycles() >= clock.nextRequestCycle()) serviceTimer(clock.advance(cpu.cycles()));
}

void Machine::setInterruptsEnabled(bool enabled) { cpu.setInterruptsEnabled(enabled); }

void Machine::spendTime(uint64_t microseconds) {
    cpu.addCycles(microseconds * cpuModel.clockHz / 1000000);
    serviceTimer(clock.advance(cpu.cycles()));
}

uint32_t Machine::readTickCount() {
    serviceTimer(clock.advance(cpu.cycles()));
    return clock.readCount(cpu.cycles());
}

// On the console, standard output is text: a line feed is written as CR LF.
void Machine::writeStandardOutput(const char* text, size_t length) {
    if (options.captureOutput) standardOutput.append(text, length);
    if (options.captureOutput || standardOutputIsConsole) {
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == '\n') screen.teletype('\r');
            screen.teletype(uint8_t(text[i]));
        }
        screen.flush();
        return;
    }
    std::fwrite(text, 1, length, stdout);
}

void Machine::writeStandardError(const char* text, size_t length) {
    if (options.captureOutput) {
        standardError.append(text, length);
    } else {
        std::fflush(stdout);
        std::fwrite(text, 1, length, stderr);
    }
}

void Machine::endProgram(uint8_t status) { throw ProgramEnded{status}; }

bool Machine::dosKeyWaiting() {
    if (!keyboard.waiting(cpu.cycles())) return false;
    // DOS looks at the waiting character for Ctrl-C (03h) and, finding one,
    // echoes ^C and runs INT 23h, whose default ends the program.
    if (keyboard.peek(cpu.cycles()) == 0x03) {
        keyboard.read(cpu.cycles());
        writeStandardOutput("^C\r\n", 4);
        endProgram(BreakExitStatus);
    }
    return true;
}

uint8_t Machine::dosReadKey() { return keyboard.read(cpu.cycles()); }

}  // namespace sim
