// Drive C: of the simulated PC: what its DOS file services may write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "host/run_outputs.h"
#include "file_safety_support.h"

namespace {

using namespace safety_test;

const std::vector<uint8_t> Notes = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'};

// One way for a program to write, truncate or delete C:NAME.
struct Operation {
    const char* name;
    uint16_t (*call)(sim::DosFiles& files, const std::string& dosName);
};

uint16_t createFile(sim::DosFiles& files, const std::string& name) {
    uint16_t handle;
    return files.create(name, &handle);
}
uint16_t openForReadingAndWriting(sim::DosFiles& files, const std::string& name) {
    uint16_t handle;
    return files.open(name, OpenReadWrite, &handle);
}
uint16_t openForWriting(sim::DosFiles& files, const std::string& name) {
    uint16_t handle;
    return files.open(name, 1, &handle);
}
uint16_t deleteFile(sim::DosFiles& files, const std::string& name) { return files.remove(name); }

const Operation Operations[] = {
    {"create (3Ch)", createFile},
    {"open for reading and writing (3Dh, 2)", openForReadingAndWriting},
    {"open for writing (3Dh, 1)", openForWriting},
    {"delete (41h)", deleteFile},
};

TEST(DosFilesTest, WritesNeverGoThroughALinkOrToAnythingButARegularFile) {
    struct Target {
        const char* what;
        void (*make)(const fs::path& at, const fs::path& notes);
    } targets[] = {
        {"a link to a file outside drive C:", [](const fs::path& at, const fs::path& notes) { fs::create_symlink(notes, at); }},
        {"a link to a device", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/null", at); }},
        {"a dangling link", [](const fs::path& at, const fs::path& notes) { fs::create_symlink(notes.string() + ".new", at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"a directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    };
    for (const Target& target : targets) {
        for (const Operation& operation : Operations) {
            SCOPED_TRACE(std::string(target.what) + ", " + operation.name);
            ScratchDir dir;
            fs::create_directory(dir / "c");
            writeFile(dir / "notes.txt", Notes);
            const fs::path name = dir / "c" / "TRANSFER.$$$";
            target.make(name, dir / "notes.txt");
            const auto kind = fs::symlink_status(name).type();

            sim::DosFiles files((dir / "c").string());
            EXPECT_EQ(operation.call(files, "C:TRANSFER.$$$"), sim::DosError::AccessDenied);
            EXPECT_EQ(files.openCount(), 0);
            EXPECT_EQ(fs::symlink_status(name).type(), kind);
            EXPECT_EQ(readFile(dir / "notes.txt"), Notes);
            EXPECT_FALSE(fs::exists(dir / "notes.txt.new"));
        }
    }
}

TEST(DosFilesTest, ReadingTakesALinkAsBefore) {
    ScratchDir dir;
    fs::create_directory(dir / "c");
    writeFile(dir / "notes.txt", Notes);
    fs::create_symlink(dir / "notes.txt", dir / "c" / "NOTES.TXT");
    sim::DosFiles files((dir / "c").string());
    sim::Memory memory;
    uint16_t handle, got = 0;
    ASSERT_EQ(files.open("C:NOTES.TXT", OpenReadOnly, &handle), 0);
    ASSERT_EQ(files.read(handle, memory, 0x1000, 100, &got), 0);
    EXPECT_EQ(got, Notes.size());
    EXPECT_EQ(memory.read(0x1000), 'k');
    EXPECT_EQ(files.close(handle), 0);
}

TEST(DosFilesTest, WritesNeverTouchAFileTheRunReads) {
    enum class Input { DiskOfDriveA, FaultDescription, OpenForReading, SoundOutput };
    struct Case {
        const char* what;
        Input input;
    } cases[] = {
        {"a disk of drive A:", Input::DiskOfDriveA},
        {"the fault description", Input::FaultDescription},
        {"a file open for reading", Input::OpenForReading},
        {"the WAV output", Input::SoundOutput},
    };
    for (const Case& c : cases) {
        for (const Operation& operation : Operations) {
            SCOPED_TRACE(std::string(c.what) + ", " + operation.name);
            ScratchDir dir;
            fs::create_directory(dir / "c");
            const fs::path input = dir / "input";
            writeFile(input, Notes);
            // The same file under the name the program writes: a hard link,
            // so that only the device and inode tell.
            fs::create_hard_link(input, dir / "c" / "TRANSFER.$$$");
            sim::Settings settings;
            settings.driveC = (dir / "c").string();
            if (c.input == Input::DiskOfDriveA) settings.driveA = {"other.img", input.string()};
            if (c.input == Input::FaultDescription) settings.driveAFaults = input.string();
            if (c.input == Input::SoundOutput) settings.speaker = input.string() + ".wav";
            if (c.input == Input::SoundOutput) fs::rename(input, settings.speaker);

            hostfiles::RunFiles run;
            sim::collectRunFiles(settings, &run);
            sim::DosFiles files(settings.driveC, &run);
            std::string said;
            files.report = [&](const std::string& message) { said += message; };
            uint16_t reading = 0;
            if (c.input == Input::OpenForReading) {
                ASSERT_EQ(files.open(input.string(), OpenReadOnly, &reading), 0);
            }
            EXPECT_EQ(operation.call(files, "C:TRANSFER.$$$"), sim::DosError::AccessDenied);
            EXPECT_NE(said.find("C:TRANSFER.$$$"), std::string::npos) << said;
            EXPECT_NE(said.find("this run"), std::string::npos) << said;
            EXPECT_EQ(readFile(dir / "c" / "TRANSFER.$$$"), Notes);
        }
    }
}

// A create of a new name that is refused after the file was made (the name
// is an output of the run only once it exists), or that has no handle for
// it, leaves the directory as it was: no empty file of that name.
TEST(DosFilesTest, ARefusedCreateOfANewNameLeavesNoFile) {
    enum class Refusal { SoundOutput, MapOfDriveA, NoHandle };
    struct Case {
        const char* what;
        Refusal refusal;
        uint16_t error;
    } cases[] = {
        {"the name of the WAV output", Refusal::SoundOutput, sim::DosError::AccessDenied},
        {"the name of drive A:'s map", Refusal::MapOfDriveA, sim::DosError::AccessDenied},
        {"every handle in use", Refusal::NoHandle, sim::DosError::TooManyOpenFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        fs::create_directory(dir / "c");
        sim::Settings settings;
        settings.driveC = (dir / "c").string();
        if (c.refusal == Refusal::SoundOutput) settings.speaker = (dir / "c" / "new.wav").string();
        if (c.refusal == Refusal::MapOfDriveA) settings.driveAMap = (dir / "c" / "new.wav").string();
        writeFile(dir / "input", Notes);
        hostfiles::RunFiles run;
        sim::collectRunFiles(settings, &run);
        sim::DosFiles files(settings.driveC, &run);
        files.report = [](const std::string&) {};
        uint16_t handle = 0;
        if (c.refusal == Refusal::NoHandle) {
            for (int h = sim::DosFiles::FirstFileHandle; h < sim::DosFiles::HandleCount; ++h) {
                ASSERT_EQ(files.open((dir / "input").string(), OpenReadOnly, &handle), 0);
            }
        }
        EXPECT_EQ(files.create("C:new.wav", &handle), c.error);
        EXPECT_TRUE(fs::is_empty(dir / "c"));
    }
}

// A created file is an image of someone's disk: its owner's alone, whatever
// the umask, and a file created over an older one loses the older's mode.
TEST(DosFilesTest, CreatedFilesAreReadableByTheirOwnerAlone) {
    ScratchDir dir;
    writeFile(dir / "OLD.IMG", Notes);
    fs::permissions(dir / "OLD.IMG", fs::perms(0644));
    const mode_t saved = umask(0);
    sim::DosFiles files(dir.path().string());
    uint16_t handle = 0;
    for (const char* name : {"NEW.IMG", "OLD.IMG"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(files.create(std::string("C:") + name, &handle), 0);
        EXPECT_EQ(files.close(handle), 0);
        struct stat info;
        ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    umask(saved);
}

// A file of that name that another user owns and everyone may write cannot
// be made private: it is refused as it is, never given the disk. Run as
// another user in a child, since root may change any file's mode.
TEST(DosFilesTest, AFileThatCannotBeMadePrivateIsRefusedUntouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path reachable = testsupport::folderOthersCanEnter();
    if (reachable.empty())
        GTEST_SKIP() << "no temporary folder that another user can enter (TMPDIR private, /tmp and /var/tmp too)";
    ScratchDir dir(reachable);
    writeFile(dir / "TRANSFER.$$$", Notes);
    ASSERT_EQ(chown((dir / "TRANSFER.$$$").c_str(), 1, 1), 0);
    fs::permissions(dir / "TRANSFER.$$$", fs::perms(0666));
    fs::permissions(dir.path(), fs::perms(0755));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        sim::DosFiles files(dir.path().string());
        std::string said;
        files.report = [&](const std::string& message) { said += message; };
        uint16_t handle = 0;
        if (files.create("C:TRANSFER.$$$", &handle) != sim::DosError::AccessDenied) _exit(1);
        _exit(said.find("cannot be made readable by this user alone") != std::string::npos ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created, 2: not said, 3: cannot become another user";
    EXPECT_EQ(readFile(dir / "TRANSFER.$$$"), Notes);
    struct stat info;
    ASSERT_EQ(stat((dir / "TRANSFER.$$$").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// The host's errors reach the program as the DOS errors that say the same.
TEST(DosFilesTest, HostErrorsAreTheDosErrorsThatSayTheSame) {
    ScratchDir dir;
    fs::create_directory(dir / "c");
    writeFile(dir / "file", Notes);
    struct Case {
        const char* what;
        std::string driveC, name;
        bool create;
        uint16_t error;
    } cases[] = {
        {"drive C:'s directory missing", (dir / "gone").string(), "C:X.DAT", true, sim::DosError::PathNotFound},
        {"drive C: a file, not a directory", (dir / "file").string(), "C:X.DAT", true, sim::DosError::PathNotFound},
        {"a missing directory below drive C:", (dir / "c").string(), "C:\\SUB\\X.DAT", true, sim::DosError::PathNotFound},
        {"a missing file", (dir / "c").string(), "C:X.DAT", false, sim::DosError::FileNotFound},
        {"a missing directory, opened for reading", (dir / "c").string(), "C:\\SUB\\X.DAT", false,
         sim::DosError::PathNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::DosFiles files(c.driveC);
        uint16_t handle = 0;
        EXPECT_EQ(c.create ? files.create(c.name, &handle) : files.open(c.name, OpenReadOnly, &handle), c.error);
    }
    // Out of descriptors, with none left or with one (the directory's), is
    // too many open files, never "path not found".
    sim::DosFiles files((dir / "c").string());
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    for (int free = 0; free <= 1; ++free) {
        SCOPED_TRACE(std::to_string(free) + " descriptors free");
        struct rlimit limit = saved;
        limit.rlim_cur = rlim_t(lowestFree + free);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        uint16_t handle = 0;
        const uint16_t created = files.create("C:X.DAT", &handle);
        const uint16_t opened = free == 0 ? files.open((dir / "file").string(), OpenReadOnly, &handle) : 0;
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(created, sim::DosError::TooManyOpenFiles);
        EXPECT_EQ(opened, free == 0 ? sim::DosError::TooManyOpenFiles : 0);
    }
}

// A write is on the medium once the close has succeeded; the close of a file
// opened for writing syncs it, so the data reads back from another handle.
TEST(DosFilesTest, CreatedFileHoldsWhatWasWrittenOnceClosed) {
    ScratchDir dir;
    sim::DosFiles files(dir.path().string());
    sim::Memory memory;
    memory.writeBytes(0x2000, Notes.data(), uint32_t(Notes.size()));
    uint16_t handle, put = 0;
    ASSERT_EQ(files.create("C:OUT.TXT", &handle), 0);
    ASSERT_EQ(files.write(handle, memory, 0x2000, uint16_t(Notes.size()), &put), 0);
    EXPECT_EQ(put, Notes.size());
    EXPECT_EQ(files.close(handle), 0);
    EXPECT_EQ(readFile(dir / "OUT.TXT"), Notes);
    EXPECT_EQ(files.close(handle), sim::DosError::InvalidHandle);
}

}  // namespace
