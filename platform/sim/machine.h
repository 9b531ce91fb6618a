// The simulated PC: one program run on it. Its parts are its own; the
// platform services (platform_*.cpp) reach the ones they serve through narrow
// accessors, and a watched run (tests, tools, benchmarks) has two faces: what
// it observed, and the script it is fed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices/bios_clock.h"
#include "dos/console.h"
#include "cpu/cpu.h"
#include "dos/dos_files.h"
#include "devices/floppy.h"
#include "dos/heap.h"
#include "devices/keyboard.h"
#include "memory/memory.h"
#include "devices/screen.h"
#include "host/settings.h"
#include "devices/speaker.h"

namespace sim {

// A program's entry: voxbeepMain or trackcopyMain. It ends through endProgram.
typedef void (*ProgramEntry)(int argc, char** argv);

struct MachineOptions {
    // Keep what the program writes to standard output and error in
    // Observations::standardOutput / standardError, and the screen's
    // picture in Observations::consoleOutput, instead of the host's streams
    // and terminal.
    bool captureOutput = false;
    // The keyboard gives only the keys scheduled with Script::typeAt, and
    // standard input is the keyboard; otherwise both are the host's (see
    // Machine's constructor).
    bool scriptedKeyboard = false;
    // Keep every port write and interrupt flag change with its cycle.
    bool recordBusEvents = false;
    // With recordBusEvents, only the port writes made with interrupts
    // disabled and no flag changes: a program's timed stretches (voxbeep's
    // playback) without its long ones with interrupts on (the calibration).
    bool recordOnlyWithInterruptsDisabled = false;
    // How the speaker opens the default sound device (host_audio/sound_device.h);
    // none: PC_SPEAKER=audio has no device, as in a program without sound.
    SoundDeviceOpener soundDevice = nullptr;
    // How the speaker's sound is rendered (audio/speaker_renderer.h); none:
    // a program without sound, whose WAV file, asked for, stays empty.
    RendererMaker renderer = nullptr;
    // The BIOS count at start; by default the host's time of day.
    int64_t startTickCount = -1;
    // The top of conventional memory, as a segment (A000h: 640 KiB).
    uint16_t memoryEndSegment = Heap::DefaultEndSegment;
    // Far calls replayed from the processor's records of earlier ones (see
    // Cpu); false interprets every call, the plain path to compare against.
    bool replayCalls = true;
    // Ctrl-C and Ctrl-\ on the terminal end the run at once as the host's
    // SIGINT and SIGQUIT (a player's habit on Linux: the sound stops, the
    // terminal is put back, nothing half-made is left), instead of reaching
    // the program as keys between its blocks.
    bool terminalSignals = false;
    // A file name that opens standard input for reading (voxbeep's "-"):
    // standard input is then the program's data, never the keyboard.
    std::string standardInputName;
    // On the DOSBox models, every port access charged its whole I/O delay,
    // as in the middle of a time slice (DosboxSlices::withoutEnds).
    bool wholeIoDelays = false;

    // For a run that is watched rather than used (tests, tools, benchmarks):
    // output kept, only scripted keys, every port write recorded, the BIOS
    // count from 0.
    static MachineOptions recording() {
        MachineOptions options;
        options.captureOutput = true;
        options.scriptedKeyboard = true;
        options.recordBusEvents = true;
        options.startTickCount = 0;
        return options;
    }
};

struct PortWrite {
    uint64_t cycle;
    uint16_t port;
    uint8_t value;
    bool interruptsEnabled;
};

struct InterruptFlagChange {
    uint64_t cycle;
    bool enabled;
};

// What a watched run leaves to look at (tests, tools, benchmarks): none of
// the machine's own working depends on it.
struct Observations {
    std::string standardOutput, standardError;     // with captureOutput
    std::string consoleOutput;                     // with captureOutput: the screen as a terminal is sent it
    std::vector<PortWrite> portWrites;             // with recordBusEvents
    std::vector<InterruptFlagChange> flagChanges;  // with recordBusEvents
    unsigned portReads = 0;
};

// What a watched run is fed in place of the real thing.
class Script {
public:
    // INT 1Ah readings returned instead of the count, one per call, while
    // any are left (to reproduce exact measurements).
    std::deque<uint32_t> tickReadings;
    // Cycles gone by before the program starts: where in a BIOS tick, and
    // in the refresh's period, it starts.
    uint64_t startCycle = 0;

    // With scriptedKeyboard: keys that become available once the clock has
    // reached `cycle` (0: typed ahead), and those still waiting at `cycle`
    // (taken from the keyboard). Without it, no keys and none left.
    void typeAt(uint64_t cycle, const std::string& keys);
    std::string keysLeft(uint64_t cycle);

private:
    friend class Machine;
    ScriptedKeyboard* keyboard_ = nullptr;
};

class Machine : private CpuBus {
public:
    // Refuses (std::invalid_argument) a CPU model it does not know.
    explicit Machine(const Settings& settings, const MachineOptions& options = MachineOptions());
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs the program with these arguments (args[0] is the program name) and
    // returns its exit status. A machine runs one program.
    int run(ProgramEntry entry, const std::vector<std::string>& args);

    // ------------------------------------------- for the platform services
    // The processor and BIOS services.
    void farCall(uint16_t segment, uint16_t offset);
    void setInterruptsEnabled(bool enabled);
    uint8_t readPort(uint16_t port);
    uint32_t readTickCount();
    // What the clock is charged for outside the interpreter, all through
    // charge(): the model prices it (on the DOSBox models, cpu/dosbox_timing.h).
    enum class HostWork {
        ProgramStart,     // the cycles gone by before the program starts
        CallerLoop,       // one pass of the caller's loop around a far call
        TimerInterrupts,  // `amount` BIOS timer interrupts served
        DiskService,      // `amount` microseconds of the diskette service
        FarWrite,         // the program's writeFarBytes of `amount` bytes
        PrintedText,      // the program's printing of `amount` characters
        PortRead,         // a port read by the program's own code
    };
    void charge(HostWork work, uint64_t amount = 0);
    // INT 13h: the diskette service, its time spent on the clock.
    void diskService(InterruptRegisters* registers);
    [[noreturn]] void endProgram(uint8_t status);
    // The parts the DOS, console and memory services work on.
    Console& console() { return console_; }
    Screen& screen() { return screen_; }
    DosFiles& files() { return files_; }
    Memory& memory() { return memory_; }
    Heap& heap() { return heap_; }
    // The CPU clock, which stamps the keys and the console's waits.
    uint64_t cycles() const { return cpu_.cycles(); }

    // ------------------------------------------------ the observing face
    const Observations& observed() const { return observed_; }
    const CpuModel& cpuModel() const { return cpuModel_; }
    // The state a run leaves: the screen, the drive's calls, the files left
    // open, the heap, the processor.
    const Screen& screen() const { return screen_; }
    const FloppyDrive::Observations& driveObserved() const { return driveA_.observed; }
    const DosFiles& files() const { return files_; }
    const Heap& heap() const { return heap_; }
    const Memory& memory() const { return memory_; }
    uint8_t port61() const { return port61_; }
    bool interruptsEnabled() const { return cpu_.interruptsEnabled(); }
    uint64_t instructionsExecuted() const { return cpu_.instructionsExecuted(); }

    // ------------------------------------------------- the scripting face
    Script& script() { return script_; }
    // Called after every disk insertion with the disk's number in the list.
    void onDiskInserted(std::function<void(int disk)> inserted) { driveA_.observed.diskInserted = std::move(inserted); }
    // For a harness that runs one program many times on one machine (the
    // fuzzer): what a run changes put back as the BIOS left it (a fresh
    // heap, the speaker closed, port 61h's start value) and the observations
    // cleared. The program's own state is the program's affair.
    void prepareAnotherRun();

private:
    // CpuBus
    uint8_t portRead(uint16_t port, uint64_t cycle) override;
    void portWrite(uint16_t port, uint8_t value, uint64_t cycle) override;
    void portWrites(const ReplayedCall& call, uint64_t entry) override;
    void portWriteRun(const ReplayedCall& call, uint64_t entry, size_t first, size_t last) override;
    void interruptFlagChanged(bool enabled, uint64_t cycle) override;

    uint64_t priceOf(HostWork work, uint64_t amount) const;
    void serviceTimer();
    void openSpeaker();
    void passDiagnostics();
    void reportDriveA(int* status);

    // Ahead of the parts, which are built on them.
    const Settings settings_;
    const MachineOptions options_;
    Observations observed_;
    Script script_;
    std::unique_ptr<Keyboard> redirectedInput_;  // standard input when it is not the keyboard
    std::unique_ptr<Keyboard> keyboard_;         // the PC's keyboard

    // The machine's parts.
    const CpuModel& cpuModel_;
    Memory memory_;
    Heap heap_;
    Cpu cpu_;
    // The text screen, mirrored to the host's terminal (or, when capturing,
    // to Observations::consoleOutput).
    Screen screen_;
    Console console_;
    hostfiles::RunFiles run_;  // what the run reads and writes by name
    DosFiles files_;
    FloppyDrive driveA_;
    BiosClock clock_;
    std::unique_ptr<Speaker> speaker_;

    std::ostringstream diagnostics_;
    uint8_t port61_;
    std::FILE* terminal_ = nullptr;  // the controlling terminal, for the screen
};

// The machine whose program is running (the platform interface's target).
Machine& currentMachine();

}  // namespace sim
