// The file-safety library both writers use: permissions kept, both ways of
// writing beside the name (unnamed, and the named file where the file
// system has no unnamed ones), and a signal that leaves no name behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "replacing_file.h"
#include "support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::writeFile;

std::vector<std::string> namesIn(const TempDirectory& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool writeWhole(const std::string& path, const hostfiles::ReplacingFile::Options& options, const Bytes& bytes,
                std::string* error) {
    hostfiles::ReplacingFile file;
    return file.open(path, options, error) && file.write(bytes.data(), bytes.size(), error) && file.commit(error);
}

// The permissions a file ends with: a replaced file's kept, a new file's
// from the umask, and never more readable than the data's source.
TEST(ReplacingFileTest, PermissionsAreTheReplacedFilesLessWhatTheSourceMayNotShow) {
    const mode_t savedMask = umask(022);
    struct Case {
        const char* what;
        int oldMode;     // -1: no older file
        int sourceMode;  // -1: no source
        mode_t expected;
    } cases[] = {
        {"new", -1, -1, 0644},
        {"replacing a private file", 0600, -1, 0600},
        {"replacing an odd mode", 0640, -1, 0640},
        {"new, from a private source", -1, 0600, 0600},
        {"replacing, from a source others may not read", 0664, 0640, 0660},
        {"a read-only source still gives a writable file", -1, 0444, 0644},
        {"replacing a set-user-ID program keeps its read and write bits alone", 04755, -1, 0644},
        {"replacing a set-group-ID, sticky, executable file", 03775, 0644, 0664},
    };
    for (bool unnamed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (unnamed ? ", unnamed" : ", named"));
            TempDirectory dir;
            const std::string out = dir / "out.bin";
            if (c.oldMode >= 0) {
                writeFile(out, {'o', 'l', 'd'});
                ASSERT_EQ(chmod(out.c_str(), mode_t(c.oldMode)), 0);
            }
            hostfiles::ReplacingFile::Options options;
            options.sourceMode = c.sourceMode;
            options.unnamed = unnamed;
            std::string error;
            ASSERT_TRUE(writeWhole(out, options, {'n', 'e', 'w'}, &error)) << error;
            EXPECT_EQ(readFile(out), (Bytes{'n', 'e', 'w'}));
            EXPECT_EQ(modeOf(out), c.expected);
            EXPECT_EQ(namesIn(dir), std::vector<std::string>{"out.bin"});
        }
    }
    umask(savedMask);
}

// Where the file system has no unnamed files the file has a hidden name of
// its own while it is written; abandoning it, or a signal that ends the
// process, removes that name and leaves the older file.
TEST(ReplacingFileTest, TheNamedFileGoesWithAnAbandonAndWithASignal) {
    TempDirectory dir;
    const std::string out = dir / "out.bin";
    writeFile(out, {'o', 'l', 'd'});
    hostfiles::ReplacingFile::Options options;
    options.unnamed = false;
    {
        hostfiles::ReplacingFile file;
        std::string error;
        ASSERT_TRUE(file.open(out, options, &error)) << error;
        EXPECT_FALSE(file.unnamed());
        const std::vector<std::string> names = namesIn(dir);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0].rfind(".out.bin.", 0), 0u) << names[0];
        file.abandon();
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"out.bin"});
    }
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        const pid_t child = fork();
        if (child == 0) {
            signal(number, SIG_DFL);
            hostfiles::ReplacingFile file;
            std::string error;
            if (!file.open(out, options, &error) || !file.write("new", 3, &error)) _exit(3);
            raise(number);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"out.bin"});
        EXPECT_EQ(readFile(out), (Bytes{'o', 'l', 'd'}));
    }
}

// A temporary name says whose it is (".NAME.part-PID-xxxxxxxx"): one that a
// process now gone left (SIGKILL while it was written under it) goes with
// the next write of NAME; a live process's, another name's and a file that
// only looks like one stay.
TEST(ReplacingFileTest, TemporaryNamesOfAProcessGoneGoWithTheNextWrite) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(getppid());
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDirectory dir;
        const std::vector<std::string> stale = {".out.bin.part-" + dead + "-0123abcd", ".new.part-" + dead + "-89abcdef"};
        const std::vector<std::string> kept = {".out.bin.part-" + alive + "-0123abcd", ".other.part-" + dead + "-0123abcd",
                                               ".out.bin.part-" + dead + "-notahex0", "out.bin"};
        for (const std::string& name : stale) writeFile(dir / name, {'x'});
        for (const std::string& name : kept) writeFile(dir / name, {'x'});
        hostfiles::ReplacingFile::Options options;
        options.unnamed = unnamed;
        std::string error;
        ASSERT_TRUE(writeWhole(dir / "out.bin", options, {'n', 'e', 'w'}, &error)) << error;
        std::vector<std::string> expected = kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(dir), expected);
    }
}

TEST(ReplacingFileTest, WhatMayNotBeReplacedIsRefusedUntouched) {
    TempDirectory dir;
    writeFile(dir / "input", {'i', 'n'});
    struct stat input;
    ASSERT_EQ(stat((dir / "input").c_str(), &input), 0);
    ASSERT_EQ(symlink("input", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(link((dir / "input").c_str(), (dir / "alias").c_str()), 0);
    hostfiles::ReplacingFile::Options options;
    options.isInput = [&](const struct stat& file, std::string* name) {
        *name = "the input";
        return file.st_dev == input.st_dev && file.st_ino == input.st_ino;
    };
    const std::vector<std::string> before = namesIn(dir);
    struct Case {
        std::string path;
        hostfiles::Refusal refusal;
    } cases[] = {
        {dir / "link", hostfiles::Refusal::SymbolicLink}, {dir / "fifo", hostfiles::Refusal::NotRegular},
        {dir / "folder", hostfiles::Refusal::Directory},  {dir / "folder/", hostfiles::Refusal::Directory},
        {dir / "alias", hostfiles::Refusal::Input},       {dir / "missing/out", hostfiles::Refusal::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        hostfiles::ReplacingFile file;
        std::string error;
        EXPECT_FALSE(file.open(c.path, options, &error));
        EXPECT_EQ(file.refusal(), c.refusal);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(namesIn(dir), before);
    }
    EXPECT_EQ(readFile(dir / "input"), (Bytes{'i', 'n'}));
}

// A symbolic link or a FIFO that takes the name while the file is written
// is met at the commit: refused and left as it is, the file it points to
// untouched, no temporary name left.
TEST(ReplacingFileTest, ALinkOrFifoTakingTheNameMidWayIsRefusedAtTheCommit) {
    for (bool unnamed : {true, false}) {
        for (bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(fifo ? "a FIFO" : "a symbolic link") + (unnamed ? ", unnamed" : ", named"));
            TempDirectory dir;
            const std::string out = dir / "out.bin";
            writeFile(dir / "target", {'t'});
            hostfiles::ReplacingFile::Options options;
            options.unnamed = unnamed;
            hostfiles::ReplacingFile file;
            std::string error;
            ASSERT_TRUE(file.open(out, options, &error)) << error;
            ASSERT_TRUE(file.write("new", 3, &error)) << error;
            ASSERT_EQ(fifo ? mkfifo(out.c_str(), 0600) : symlink("target", out.c_str()), 0);
            EXPECT_FALSE(file.commit(&error));
            EXPECT_EQ(file.refusal(), fifo ? hostfiles::Refusal::NotRegular : hostfiles::Refusal::SymbolicLink);
            struct stat info;
            ASSERT_EQ(lstat(out.c_str(), &info), 0);
            EXPECT_TRUE(fifo ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
            EXPECT_EQ(readFile(dir / "target"), (Bytes{'t'}));
            EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"out.bin", "target"}));
        }
    }
}

}  // namespace
