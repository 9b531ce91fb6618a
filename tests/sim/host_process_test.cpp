// The simulated PC as a host process: the standard descriptors it is
// started without, the signals that end it and the host's file size limit.
// Each case runs a built program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/terminal_session.h"
#include "support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDirectory;

const size_t ImageBytes = 1228800;

// Runs `program` with `args` without a controlling terminal (so the screen
// goes to standard output), its standard input from `input` and descriptor
// `closed` closed (-1: none). Returns the exit status, -1 for a signal.
int runDetached(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, const std::string& input, int closed) {
    pid_t child = fork();
    if (child == 0) {
        setsid();  // no controlling terminal
        int in = open(input.c_str(), O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(120);
        close(in), close(out);
        if (closed >= 0) close(closed);
        for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes oldDisk() {
    Bytes image(ImageBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 512);
    return image;
}

sf_count_t wavFrames(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    sf_close(file);
    return info.frames;
}

// Without descriptor 1, trackcopy's first disk would be opened as it and the
// screen (standard output, with no terminal) drawn into the disk.
TEST(HostProcess, TrackcopyStartedWithoutStandardOutputLeavesTheDisksAsCopied) {
    TempDirectory directory;
    Bytes old = oldDisk();
    std::string oldImage = testsupport::writeFile(directory.path() / "old.img", old);
    std::string newImage = testsupport::writeFile(directory.path() / "new.img", Bytes(ImageBytes, 0xF6));
    std::string answers = testsupport::writeFile(directory.path() / "answers", {'\r', '\r'});
    int status = runDetached(TRACKCOPY_PATH, {},
                             {"PC_DRIVE_A=" + oldImage + "," + newImage, "PC_DRIVE_C=" + directory.path().string()},
                             answers, STDOUT_FILENO);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(testsupport::readFile(oldImage) == old) << "the old disk is as it was";
    EXPECT_TRUE(testsupport::readFile(newImage) == old) << "the new disk holds the copy";
}

// A raw voice file of a tone, so that a WAV file of it (which starts with
// the sound) lasts as long as the playing.
Bytes toneFile(size_t bytes) {
    Bytes tone(bytes);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 4) % 2 ? 0xFF : 0x00;
    return tone;
}

// Without descriptor 0, voxbeep's voice file would be opened as it and its
// bytes read as keys: playback would stop after the first block.
TEST(HostProcess, VoxbeepStartedWithoutStandardInputPlaysTheWholeFile) {
    TempDirectory directory;
    std::string voiceFile = testsupport::writeFile(directory.path() / "voice.vxb", toneFile(4 + 65000 + 2000));
    auto framesPlayed = [&](int closed, const std::string& name) {
        std::string wav = directory / name;
        // The refresh phase at power-on moves the sound's length by a frame:
        // both runs start at the same one.
        EXPECT_EQ(runDetached(VOXBEEP_PATH, {voiceFile, "1"}, {"PC_REFRESH_PHASE=0", "PC_SPEAKER=" + wav}, "/dev/null",
                              closed),
                  0);
        return wavFrames(wav);
    };
    sf_count_t whole = framesPlayed(-1, "whole.wav");
    EXPECT_GT(whole, 0);
    EXPECT_EQ(framesPlayed(STDIN_FILENO, "closed.wav"), whole);
}

testsupport::TerminalRun trackcopyRun(const TempDirectory& directory) {
    testsupport::TerminalRun run;
    run.program = TRACKCOPY_PATH;
    run.directory = directory.path().string();
    std::string oldImage = testsupport::writeFile(directory.path() / "old.img", oldDisk());
    std::string newImage = testsupport::writeFile(directory.path() / "new.img", Bytes(ImageBytes, 0xF6));
    run.environment = {"PC_DRIVE_A=" + oldImage + "," + newImage, "PC_DRIVE_C=" + directory.path().string()};
    return run;
}

// A signal that ends the program puts the terminal back first, then ends it
// as the signal does.
TEST(HostProcess, EndingSignalsRestoreTheTerminalAndEndTheProgramAsTheyWould) {
    for (int signal : {SIGUSR1, SIGALRM, SIGTERM, SIGHUP, int(SIGRTMIN)}) {
        SCOPED_TRACE(strsignal(signal));
        TempDirectory directory;
        testsupport::TerminalRun run = trackcopyRun(directory);
        run.signalAtPrompt = signal;
        testsupport::TerminalSession session = testsupport::runOnTerminal(run);
        EXPECT_EQ(session.signal, signal) << session.screen;
        EXPECT_TRUE(session.cookedAfter);
    }
}

// On Linux Ctrl-C stops voxbeep at once, as aplay and sox stop (Ctrl-\ too,
// as a quit), not at the end of the block: the terminal is put back, the
// run ends by the signal (130 and 131 in a shell), and the WAV file being
// rendered leaves nothing behind.
TEST(HostProcess, CtrlCAndCtrlBackslashStopVoxbeepAtOnce) {
    struct Case {
        const char* key;
        int signal;
    } cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempDirectory directory;
        // Forty blocks of a tone: seconds of rendering, the key typed in the first.
        Bytes voice = toneFile(4 + 40 * 65000);
        testsupport::writeFile(directory.path() / "voice.vxb", voice);
        testsupport::TerminalRun run;
        run.program = VOXBEEP_PATH;
        run.args = {"voice.vxb", "400"};
        run.directory = directory.path().string();
        run.environment = {"PC_SPEAKER=out.wav"};
        run.prompt = "bits per sample...";
        run.answers = {c.key};
        run.beforeStart = [] {
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
        };
        const testsupport::TerminalSession session = testsupport::runOnTerminal(run);
        EXPECT_EQ(session.signal, c.signal) << session.status << session.screen;
        EXPECT_TRUE(session.cookedAfter);
        // A generous bound for a loaded machine: the whole play takes longer.
        EXPECT_GE(session.secondsAfterLastAnswer, 0);
        EXPECT_LT(session.secondsAfterLastAnswer, 2.0);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"voice.vxb"});
    }
}

// The PC's one keyboard is the terminal; standard input redirected to a file
// is that file. So with a Ctrl-C in the file trackcopy still takes its
// answers from the terminal and copies, while voxbeep takes the file's key
// as a key and stops after the first block.
TEST(HostProcess, RedirectedStandardInputIsNotTheKeyboard) {
    TempDirectory directory;
    std::string keys = testsupport::writeFile(directory.path() / "keys", {0x03, 'x'});
    auto readingKeys = [keys] {
        int fd = open(keys.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(122);
        close(fd);
    };

    testsupport::TerminalRun copy = trackcopyRun(directory);
    copy.answers = {"\r", "\r"};
    copy.beforeStart = readingKeys;
    testsupport::TerminalSession session = testsupport::runOnTerminal(copy);
    EXPECT_EQ(session.status, 0) << session.screen;
    EXPECT_TRUE(session.cookedAfter);

    std::string voiceFile = testsupport::writeFile(directory.path() / "voice.vxb", toneFile(4 + 65000 + 2000));
    auto framesPlayed = [&](const std::string& name, std::function<void()> beforeStart) {
        testsupport::TerminalRun play;
        play.program = VOXBEEP_PATH;
        play.args = {voiceFile, "1"};
        play.environment = {"PC_SPEAKER=" + (directory / name)};
        play.beforeStart = beforeStart;
        testsupport::TerminalSession played = testsupport::runOnTerminal(play);
        EXPECT_TRUE(played.cookedAfter);
        EXPECT_EQ(played.status, 0) << played.screen;
        return wavFrames(directory / name);
    };
    sf_count_t whole = framesPlayed("whole.wav", nullptr), stopped = framesPlayed("stopped.wav", readingKeys);
    EXPECT_GT(whole, stopped);
    EXPECT_GT(stopped, 0);
}

// Past the host's file size limit the write of a record fails as on a full
// drive C:, reported as such, instead of SIGXFSZ ending the program.
TEST(HostProcess, FileSizeLimitEndsTrackcopyWithTheFullDiskFailure) {
    TempDirectory directory;
    testsupport::TerminalRun run = trackcopyRun(directory);
    run.answers = {"\r", "\r"};
    run.beforeStart = [] {
        struct rlimit limit = {200 * 1024, 200 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    testsupport::TerminalSession session = testsupport::runOnTerminal(run);
    EXPECT_EQ(session.signal, 0);
    EXPECT_EQ(session.status, 101) << session.screen;
    EXPECT_NE(session.screen.find("Runtime error 101 at 4000:"), std::string::npos);
    EXPECT_TRUE(session.cookedAfter);
}

}  // namespace

namespace {

// A voice file fed through a FIFO or a pipe (or as "-", standard input)
// plays whole, as from the file:
// the note below looks into regular files only and takes no byte of a
// stream from the player.
TEST(HostProcess, VoxbeepPlaysAStreamedVoiceFileWhole) {
    TempDirectory directory;
    const std::string voice = testsupport::writeFile(directory.path() / "tone.vxb", toneFile(4000));
    const std::string fifo = directory / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string play = "PC_REFRESH_PHASE=0 PC_SPEAKER=" + (directory / "");
    const std::string voxbeep = std::string(" timeout 20 ") + VOXBEEP_PATH;
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"file", play + "file.wav" + voxbeep + " " + voice + " 23"},
        {"fifo", "(cat " + voice + " > " + fifo + " &) && " + play + "fifo.wav" + voxbeep + " " + fifo + " 23"},
        {"pipe", "cat " + voice + " | " + play + "pipe.wav" + voxbeep + " /dev/stdin 23"},
        {"dash", "cat " + voice + " | " + play + "dash.wav" + voxbeep + " - 23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = std::system((c.command + " >/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(testsupport::readFile(directory / (std::string(c.name) + ".wav")), testsupport::readFile(directory / "file.wav"));
    }
}

// A WAV file given to voxbeep is played as any file is (its header as
// samples), with a note on the error stream of what it is and how to make a
// voice file of it; a voice file gets none.
TEST(HostProcess, VoxbeepNotesAWaveFile) {
    TempDirectory directory;
    Bytes wave = {'R', 'I', 'F', 'F', 0x24, 0x10, 0, 0, 'W', 'A', 'V', 'E'};
    wave.resize(4000, 0x80);
    struct Case {
        const char* name;
        Bytes file;
        bool noted;
    } cases[] = {{"speech.wav", wave, true}, {"speech.vxb", toneFile(4000), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testsupport::writeFile(directory.path() / c.name, c.file);
        const std::string err = directory / "err", out = directory / "out";
        const int status = std::system(("PC_SPEAKER=none " + std::string(VOXBEEP_PATH) + " " + path + " 23 >" + out +
                                        " 2>" + err).c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const Bytes said = testsupport::readFile(err), played = testsupport::readFile(out);
        EXPECT_EQ(std::string(said.begin(), said.end()),
                  c.noted ? "voxbeep: '" + path + "' is a RIFF WAVE file, not a voice file: it plays as raw samples, "
                                                  "its header too; make a voice file of it with voxmake '" + path +
                                "' OUT.vxb\n"
                          : "");
        EXPECT_NE(std::string(played.begin(), played.end()).find("generating code for 23 bits"), std::string::npos);
    }
}

}  // namespace
