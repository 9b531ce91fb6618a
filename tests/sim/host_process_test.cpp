// The simulated PC as a host process: the standard descriptors it is
// started without, the signals that end it and the host's file size limit.
// Each case runs a built program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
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

// Without descriptor 0, voxbeep's voice file would be opened as it and its
// bytes read as keys: playback would stop after the first block.
TEST(HostProcess, VoxbeepStartedWithoutStandardInputPlaysTheWholeFile) {
    TempDirectory directory;
    Bytes voice(4 + 65000 + 2000, 0x80);
    std::string voiceFile = testsupport::writeFile(directory.path() / "voice.vxb", voice);
    auto framesPlayed = [&](int closed, const std::string& name) {
        std::string wav = directory / name;
        EXPECT_EQ(runDetached(VOXBEEP_PATH, {voiceFile, "1"}, {"PC_SPEAKER=" + wav}, "/dev/null", closed), 0);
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

    std::string voiceFile = testsupport::writeFile(directory.path() / "voice.vxb", Bytes(4 + 65000 + 2000, 0x80));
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
