// main() of a program on the simulated PC: the host process made safe, the
// PC_* settings from the environment, then one run of the program. Built
// once per program with PROGRAM_ENTRY and PROGRAM_NAME defined, and
// PROGRAM_PLAYS_SOUND for the one that renders sound and has the sound device.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/run_outputs.h"
#include "host_process.h"
#include "machine.h"
#ifdef PROGRAM_PLAYS_SOUND
#include "host_audio/sound_device.h"
#include "audio/speaker_renderer.h"
#endif

void PROGRAM_ENTRY(int argc, char** argv);

namespace {

// What the host says of each program before it starts it: the DOS program
// itself has no options, so --help and --version are the host's.
struct ProgramFacts {
    const char* name;
    const char* usage;
    bool usesDriveA;
    const char* driveCFile;  // the file it writes on drive C:, or ""
    const char* settings;    // the PC_* settings it heeds, for --help; nullptr: all of them
};

const ProgramFacts Programs[] = {
    {"voxbeep",
     "usage: voxbeep VOICEFILE [BITS]\n"
     "Plays a voice file (- for standard input) through the PC speaker of a simulated IBM PC, BITS\n"
     "speaker steps a sample (absent or 0: the CPU is timed first for 8000 samples a second). Any\n"
     "key stops it between blocks.\n",
     false, "", nullptr},
    {"trackcopy",
     "usage: trackcopy\n"
     "Copies a 1.2 MB diskette in drive A: to another in the same drive through C:TRANSFER.$$$ on a\n"
     "simulated IBM PC: Return at each prompt puts the next disk of PC_DRIVE_A in. Scripted, with the\n"
     "answers on standard input and no terminal:\n"
     "  printf '\\r\\r' | PC_DRIVE_A=old.img,new.img setsid -w trackcopy\n",
     true, "C:TRANSFER.$$$",
     "The simulated PC's settings that trackcopy heeds, from the environment:\n"
     "  PC_DRIVE_A=DISK,...      the disks of drive A:, in turn (old, then new): 1.2 MB image files\n"
     "                           or a block device; none for an empty drive. Required.\n"
     "  PC_DRIVE_A_FAULTS=FILE   faults of drive A:'s disks, one a line\n"
     "  PC_DRIVE_A_MAP=FILE      a GNU ddrescue mapfile of the disk read, written at the end\n"
     "  PC_DRIVE_C=DIR           the directory that is drive C:, where TRANSFER.$$$ is made\n"
     "                           (default: the current one)\n"
     "  NO_COLOR                 set: the screen without colours\n"},
};

const ProgramFacts& thisProgram() {
    for (const ProgramFacts& program : Programs)
        if (std::string(program.name) == PROGRAM_NAME) return program;
    static const ProgramFacts unknown = {PROGRAM_NAME, "", false, "", nullptr};
    return unknown;
}

// What the program or the host wrote on standard output and could not
// deliver (a full disk, /dev/full) is a loss: said, and never a success.
int checkedStandardOutput(int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "%s: cannot write to standard output\n", PROGRAM_NAME);
    return status == 0 ? 1 : status;
}

// --help and --version, as the first argument; true when answered, with
// the status in `status`.
bool answerHostOption(int argc, char** argv, int* status) {
    if (argc < 2) return false;
    const std::string option = argv[1];
    if (option == "--version") {
        std::printf("%s (voxbeep-trackcopy) %s\n", PROGRAM_NAME, PACKAGE_VERSION);
    } else if (option == "--help") {
        std::printf("%s\n%s\n  --help     show this text\n  --version  show the version\n"
                    "See the manual page %s(1) for the whole story.\n",
                    thisProgram().usage,
                    thisProgram().settings != nullptr ? thisProgram().settings : sim::settingsSummary().c_str(),
                    PROGRAM_NAME);
    } else {
        return false;
    }
    *status = checkedStandardOutput(0);
    return true;
}

}  // namespace

#ifdef PROGRAM_VOICE_FILE_ARGUMENT
// The player plays any file, a WAV file too, its header as samples: the
// Linux side around it says, on the error stream, what such a file is and
// how to make a voice file of it. The DOS program itself is left as it is.
static void noteWaveFile(const sim::Settings& settings, const std::string& name) {
    // Only a regular file is looked into: bytes read from a FIFO or a pipe
    // would be gone from what the player reads.
    const std::string path = sim::DosFiles(settings.driveC).hostPath(name);
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;  // the player says so itself
    char head[12] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got == sizeof head && std::string(head, 4) == "RIFF" && std::string(head + 8, 4) == "WAVE")
        std::fprintf(stderr,
                     "%s: '%s' is a RIFF WAVE file, not a voice file: it plays as raw samples, its header too; make "
                     "a voice file of it with voxmake '%s' OUT.vxb\n",
                     PROGRAM_NAME, name.c_str(), name.c_str());
}
#endif

// Everything after the process is made safe: the host's answers, the
// settings and the run.
static int runHost(int argc, char** argv) {
    int answered = 0;
    if (answerHostOption(argc, argv, &answered)) return answered;
    // The DOS copier takes no arguments: one given here is a habit from dd
    // or cp (trackcopy old.img new.img) and would copy an empty drive.
    if (thisProgram().usesDriveA && argc > 1) {
        std::fprintf(stderr, "%s: takes no arguments; the disks are given as PC_DRIVE_A=old.img,new.img %s\n",
                     PROGRAM_NAME, PROGRAM_NAME);
        return 2;
    }

    sim::Settings settings;
    std::string error;
    if (!sim::Settings::fromEnvironment(&settings, &error)) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, error.c_str());
        return 1;
    }
    // No disks at all is a usage error, refused before a file is made; an
    // empty drive is said on purpose with PC_DRIVE_A=none.
    if (thisProgram().usesDriveA && settings.driveA.empty()) {
        std::fprintf(stderr, "%s: no disks given; they are given as PC_DRIVE_A=old.img,new.img %s "
                             "(PC_DRIVE_A=none for an empty drive)\n",
                     PROGRAM_NAME, PROGRAM_NAME);
        return 2;
    }
    // An output that would replace an input (the voice file among them) or
    // the program's own file, or share a file with another output, is
    // refused before anything is done, as a bad setting is.
    hostfiles::RunFiles run;
    sim::collectRunFiles(settings, &run);
#ifdef PROGRAM_VOICE_FILE_ARGUMENT
    // "-": the voice file is standard input, as voxmake and voxinfo take it.
    const bool voiceFromInput = argc > 1 && std::string(argv[1]) == "-";
    struct stat input;
    if (voiceFromInput && hostfiles::standardInputWasClosed()) {
        std::fprintf(stderr, "%s: -: standard input is closed (started with <&-): there is no voice file to play\n",
                     PROGRAM_NAME);
        return 1;
    }
    if (voiceFromInput && isatty(STDIN_FILENO) == 1) {
        std::fprintf(stderr, "%s: -: standard input is a terminal, not a voice file: give one on it "
                             "(< FILE.vxb, or | voxmake IN -) or name the file\n", PROGRAM_NAME);
        return 1;
    }
    if (voiceFromInput && fstat(STDIN_FILENO, &input) == 0) run.addOpenedInput(input, "standard input");
    else if (argc > 1) run.addInputPath(sim::DosFiles(settings.driveC).hostPath(argv[1]));
#endif
    if (!sim::checkRunOutputs(settings, run, thisProgram().driveCFile, &error)) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, error.c_str());
        return 1;
    }
    // PC_SPEAKER=-: the WAV file is standard output, for | aplay or | sox;
    // the program's own messages go to the error stream. A terminal there
    // would only show the file's bytes, as voxmake refuses it too.
    if (settings.speaker == sim::StandardOutputName && isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr, "%s: PC_SPEAKER=-: standard output is a terminal, and a WAV file is binary: pipe it "
                             "(| aplay) or give a file (PC_SPEAKER=out.wav)\n", PROGRAM_NAME);
        return 1;
    }
    if (settings.speaker == sim::StandardOutputName && !sim::giveStandardOutputToSound()) {
        std::fprintf(stderr, "%s: cannot give standard output to the sound\n", PROGRAM_NAME);
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.push_back(PROGRAM_NAME);
    args[0] = PROGRAM_NAME;
    sim::MachineOptions options;
#ifdef PROGRAM_VOICE_FILE_ARGUMENT
    if (voiceFromInput) options.standardInputName = "-";
    else if (args.size() > 1) noteWaveFile(settings, args[1]);
#endif
#ifdef PROGRAM_PLAYS_SOUND
    // Ctrl-C stops the sound at once, as aplay and sox do (on DOS a key
    // between blocks does).
    options.terminalSignals = true;
    options.soundDevice = sim::openSoundDevice;
    options.renderer = sim::makeSpeakerRenderer;
#endif
    int status = 0;
    {
        sim::Machine machine(settings, options);
        status = machine.run(PROGRAM_ENTRY, args);
    }
    return checkedStandardOutput(status);
}

int main(int argc, char** argv) {
    // A write past the file size limit then reaches the DOS file service as
    // EFBIG, which it reports as the disk being full.
    if (!hostfiles::prepareHostProcess()) return 1;
    // Nothing ends uncaught, the help text and the settings included.
    try {
        return runHost(argc, argv);
    } catch (const std::invalid_argument& refused) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, refused.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // The host ran out of memory (the simulated PC's own is fixed): the
        // machine is gone with the unwinding, and with it the terminal's
        // mode put back and an unfinished WAV file.
        std::fprintf(stderr, "%s: out of memory\n", PROGRAM_NAME);
        return 1;
    } catch (const std::exception& unexpected) {
        std::fprintf(stderr, "%s: unexpected failure: %s\n", PROGRAM_NAME, unexpected.what());
        return 1;
    }
}
