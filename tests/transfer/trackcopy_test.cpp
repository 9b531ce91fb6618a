// trackcopy on the simulated PC: the calls it makes to the BIOS diskette
// service, the temporary file, the screen and the ways a run ends.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "support/program_run.h"
#include "trackcopy.h"

namespace fs = std::filesystem;
using sim::DiskCall;

namespace {

const size_t RecordSize = 7680, SectorBytes = 512, ImageBytes = 160 * RecordSize;
const std::string OldPrompt = "INSERT OLD DISK IN DRIVE <A> AND PRESS <RETURN>";
const std::string NewPrompt = "INSERT NEW DISK IN DRIVE <A> AND PRESS <RETURN>";
const uint8_t Steady = 0x07, Blinking = 0x8F;  // text colours 7 and 143 on black

// Every sector of the old disk tells its record and slot apart from all others.
std::vector<uint8_t> oldDiskImage() {
    std::vector<uint8_t> image(ImageBytes);
    for (size_t i = 0; i < image.size(); ++i) {
        size_t record = i / RecordSize, slot = (i % RecordSize) / SectorBytes, offset = i % SectorBytes;
        image[i] = uint8_t(record * 7 + slot * 29 + offset * 3 + (offset >> 8));
    }
    return image;
}

using testsupport::readFile;
using testsupport::writeFile;

std::vector<uint8_t> slotOf(const std::vector<uint8_t>& image, int track, int head, int sector) {
    size_t start = (size_t(track * 2 + head) * 15 + size_t(sector - 1)) * SectorBytes;
    return std::vector<uint8_t>(image.begin() + long(start), image.begin() + long(start + SectorBytes));
}

struct Transfer {
    int count, sector;
    bool operator==(const Transfer& other) const { return count == other.count && sector == other.sector; }
};

std::ostream& operator<<(std::ostream& out, const Transfer& t) { return out << "{" << t.count << "," << t.sector << "}"; }

class TrackcopyTest : public ::testing::Test {
public:
    void SetUp() override { startAfresh(); }
    void TearDown() override { unmountDriveC(); }

    // A new drive C: and the two disks, as a case of its own starts with them.
    void startAfresh() {
        unmountDriveC();
        directory.reset(new testsupport::TempDirectory);
        dir = directory->path();
        driveC = dir / "c";
        fs::create_directories(driveC);
        oldDisk = dir / "old.img";
        newDisk = dir / "new.img";
        old = oldDiskImage();
        writeFile(oldDisk, old);
        writeFile(newDisk, std::vector<uint8_t>(ImageBytes, 0xF6));  // freshly formatted
        setup = testsupport::RunSetup();
        setup.options.recordBusEvents = false;
        setup.settings.driveA = {oldDisk.string(), newDisk.string()};
        setup.settings.driveC = driveC.string();
    }

    void unmountDriveC() {
        if (mounted) umount(driveC.c_str());
        mounted = false;
    }

    // `change` is made to the image file as the new disk goes in.
    void changeImageFileAtTheSecondPrompt(void (*change)(const fs::path& imageFile)) {
        const fs::path imageFile = driveC / "TRANSFER.$$$";
        setup.prepare = [imageFile, change](sim::Machine& machine) {
            machine.onDiskInserted([imageFile, change](int disk) {
                if (disk == 2) change(imageFile);
            });
        };
    }

    void setFaults(const std::string& text) {
        std::ofstream(dir / "faults.txt") << text;
        setup.settings.driveAFaults = (dir / "faults.txt").string();
        std::string error;
        ASSERT_TRUE(sim::parseDiskFaults(setup.settings.driveAFaults, &setup.settings.diskFaults, &error)) << error;
    }

    // Runs trackcopy; keys are (cycle, text) pairs for the keyboard.
    int run(const std::vector<std::pair<uint64_t, std::string>>& keys = {{0, "\r\r"}}) {
        setup.keys = keys;
        result = testsupport::runProgram(trackcopyMain, {"trackcopy"}, setup);
        return result.status;
    }

    std::vector<DiskCall> callsOf(uint8_t function) const {
        std::vector<DiskCall> found;
        for (const DiskCall& call : result.diskCalls)
            if (call.function() == function) found.push_back(call);
        return found;
    }

    // The read calls of one side, as (sector count, first sector).
    std::vector<Transfer> readsOfSide(int track, int head) const {
        std::vector<Transfer> found;
        for (const DiskCall& call : callsOf(0x02))
            if (call.track() == track && call.head() == head) found.push_back({call.count(), call.sector()});
        return found;
    }

    std::string line(int number) const { return result.line(number); }
    // The attribute of a track's digit on the read pass's grid (lines 5 to
    // 12) or the write pass's (lines 17 to 24).
    uint8_t digitAttribute(int firstGridLine, int track) const {
        return result.attribute(firstGridLine + track / 10, 3 + track % 10);
    }
    bool imageFileExists() const { return fs::exists(driveC / "TRANSFER.$$$"); }
    std::vector<uint8_t> imageFile() const { return readFile(driveC / "TRANSFER.$$$"); }

    std::unique_ptr<testsupport::TempDirectory> directory;
    fs::path dir, driveC, oldDisk, newDisk;
    std::vector<uint8_t> old;
    testsupport::RunSetup setup;
    testsupport::RunResult result;
    bool mounted = false;
};

// The default model's clock: keys are typed at its cycles.
const uint64_t ClockHz = sim::findCpuModel(sim::Settings().cpu)->clockHz;

std::string gridRow(int tens) {
    return std::to_string(tens) + "0:0123456789";
}

TEST_F(TrackcopyTest, CleanRunCopiesTheDiskWithOneCallPerSideAndTheScreenOfTheTable) {
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(readFile(newDisk), old);
    EXPECT_FALSE(imageFileExists());
    EXPECT_EQ(result.out, "");

    // 17h, 08h, 160 whole-track reads, 17h, 08h, 160 whole-track writes.
    const std::vector<DiskCall>& calls = result.diskCalls;
    ASSERT_EQ(calls.size(), 324u);
    for (size_t i = 0; i < calls.size(); ++i) {
        const DiskCall& call = calls[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(call.drive(), 0);
        if (i == 0 || i == 162) {
            EXPECT_EQ(call.ax, 0x1703);
            EXPECT_EQ(call.disk, i == 0 ? 1 : 2);
            // Only AH, AL and DL are set: DH keeps the head of the last read.
            EXPECT_EQ(call.dx, i == 0 ? 0x0000 : 0x0100);
            EXPECT_EQ(call.cx, i == 0 ? 0x0000 : 0x4F01);
            continue;
        }
        // Each disk's sectors a track asked for before its pass.
        if (i == 1 || i == 163) {
            EXPECT_EQ(call.function(), 0x08);
            EXPECT_EQ(call.status, 0);
            continue;
        }
        size_t record = i < 162 ? i - 2 : i - 164;
        EXPECT_EQ(call.function(), i < 162 ? 0x02 : 0x03);
        EXPECT_EQ(call.count(), 15);
        EXPECT_EQ(call.cx, uint16_t((record / 2) << 8 | 1));
        EXPECT_EQ(call.head(), record % 2);
        EXPECT_EQ(call.status, 0);
        EXPECT_LE((sim::Memory::linear(call.es, call.bx) & 0xFFFF) + RecordSize, 0x10000u);
    }

    std::vector<std::string> expected(28);
    expected[1] = OldPrompt;
    for (int row = 0; row < 8; ++row) expected[size_t(4 + row)] = gridRow(row);
    expected[13] = NewPrompt;
    for (int row = 0; row < 8; ++row) expected[size_t(16 + row)] = gridRow(row);
    expected[25] = "***ALL DONE!";
    ASSERT_EQ(result.lines.size(), 28u);
    for (int n = 1; n <= 28; ++n) EXPECT_EQ(line(n), expected[size_t(n - 1)]) << "screen line " << n;
    EXPECT_EQ(result.cursorColumn, 0);
    EXPECT_EQ(result.cursorRow, sim::Screen::Rows - 1);  // line 28, after 3 lines scrolled off
    EXPECT_EQ(result.bells, 3);
    for (int track = 0; track < 80; ++track) {
        EXPECT_EQ(digitAttribute(5, track), Steady);
        EXPECT_EQ(digitAttribute(17, track), Steady);
    }
}

// Each Return puts the next disk of the list in; the last one stays.
TEST_F(TrackcopyTest, DiskListsSwapAtEachReturn) {
    struct Case {
        const char* name;
        std::vector<std::string> disks;
        int status;
        uint8_t writeStatus;
        bool imageFileKept;
    } cases[] = {
        {"one disk stays for both passes", {"old.img"}, 0, 0x00, false},
        {"a missing new disk", {"old.img", "none.img"}, 1, 0x80, true},
        {"no disk at all", {}, 1, 0x80, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        setup.settings.driveA.clear();
        for (const std::string& disk : c.disks) setup.settings.driveA.push_back((dir / disk).string());
        ASSERT_EQ(run(), c.status);
        std::vector<DiskCall> writes = callsOf(0x03);
        ASSERT_EQ(writes.size(), 160u);
        EXPECT_EQ(writes.front().status, c.writeStatus);
        EXPECT_EQ(writes.front().disk, int(c.disks.size() == 1 ? 1 : c.disks.size()));
        EXPECT_EQ(imageFileExists(), c.imageFileKept);
        EXPECT_EQ(readFile(oldDisk), old);
    }
}

// An image that cannot be opened for writing: a read-only file system for
// root (who may write any file), the file's mode for anyone else.
TEST_F(TrackcopyTest, ReadOnlyImageIsAWriteProtectedDisk) {
    fs::path shelf = dir / "shelf";
    fs::create_directory(shelf);
    if (geteuid() == 0) {
        if (!testsupport::mountTmpfs(shelf, 0, "size=2m")) GTEST_SKIP() << "no mounting here";
        fs::copy_file(newDisk, shelf / "new.img");
        ASSERT_EQ(mount("tmpfs", shelf.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=2m"), 0);
    } else {
        fs::copy_file(newDisk, shelf / "new.img");
        fs::permissions(shelf / "new.img", fs::perms::owner_read);
    }
    setup.settings.driveA[1] = (shelf / "new.img").string();
    int status = run();
    std::vector<DiskCall> writes = callsOf(0x03);
    std::string end = line(26);
    if (geteuid() == 0) {
        EXPECT_EQ(umount(shelf.c_str()), 0);
    }
    ASSERT_EQ(status, 1);
    EXPECT_EQ(writes.size(), 160u);
    for (const DiskCall& write : writes) EXPECT_EQ(write.status, 0x03);
    EXPECT_EQ(end, "***WRITE ERRORS! OLD DISK IMAGE KEPT IN C:TRANSFER.$$$");
    EXPECT_EQ(imageFile(), old);
}

TEST_F(TrackcopyTest, InterruptSignalStandsForCtrlBreak) {
    setup.prepare = [](sim::Machine& machine) { machine.onDiskInserted([](int) { std::raise(SIGINT); }); };
    ASSERT_EQ(run(), 255);
    EXPECT_EQ(line(2), OldPrompt);
    EXPECT_EQ(line(3), "^C");  // at the line break that ends the prompt
    EXPECT_FALSE(imageFileExists());
    EXPECT_TRUE(result.diskCalls.empty());
}

TEST_F(TrackcopyTest, TypedAnswersAreEchoedAndIgnored) {
    ASSERT_EQ(run({{0, "old disk\r"}, {0, "x\x7f" "ab\r"}}), 0);
    EXPECT_EQ(line(2), OldPrompt + " old disk");
    EXPECT_EQ(line(14), NewPrompt + " ab");
    EXPECT_EQ(line(26), "***ALL DONE!");
    EXPECT_EQ(readFile(newDisk), old);
}

// One faulty side of the old disk: the calls its reading takes, and what
// the copy holds.
struct SideCase {
    const char* faults;
    int track, head;
    std::vector<Transfer> reads;
    int status;
};

std::vector<Transfer> fallback(int sector, int attempts) {
    std::vector<Transfer> reads = {{15, 1}};
    for (int s = 1; s <= 15; ++s)
        for (int a = 0; a < (s == sector ? attempts : 1); ++a) reads.push_back({1, s});
    return reads;
}

TEST_F(TrackcopyTest, FaultySidesFallBackToSectorsWithFiveAttempts) {
    const SideCase cases[] = {
        {"track 5 1", 5, 1, fallback(0, 1), 0},                        // every sector at once: 16 calls
        {"sector 7 0 4 1", 7, 0, fallback(4, 1), 0},                   // fails once: the whole-track read
        {"sector 7 0 4 3", 7, 0, fallback(4, 3), 0},                   // succeeds at attempt 3
        {"sector 7 0 4 5", 7, 0, fallback(4, 5), 0},                   // succeeds at the last attempt
        {"sector 9 1 12 always", 9, 1, fallback(12, 5), 1},            // given up, the rest still read
        {"sector 9 1 1 always status 04", 9, 1, fallback(1, 5), 1},
    };
    for (const SideCase& c : cases) {
        SCOPED_TRACE(c.faults);
        startAfresh();
        setFaults(c.faults);
        ASSERT_EQ(run(), c.status);
        EXPECT_EQ(readsOfSide(c.track, c.head), c.reads);
        EXPECT_EQ(callsOf(0x02).size(), 159 + c.reads.size());
        EXPECT_EQ(callsOf(0x03).size(), 160u);
        EXPECT_EQ(callsOf(0x17).size(), 2u);
        EXPECT_EQ(line(26), "***ALL DONE!");
        EXPECT_EQ(result.bells, 4);
        EXPECT_EQ(digitAttribute(5, c.track), Blinking);
        EXPECT_EQ(digitAttribute(5, c.track + 1), Steady);
        EXPECT_EQ(digitAttribute(17, c.track), Steady);
        std::vector<uint8_t> copy = readFile(newDisk);
        if (c.status == 0) {
            EXPECT_EQ(copy, old);
            continue;
        }
        // Only the given-up sector's slot differs from the old disk.
        for (int track = 0; track < 80; ++track)
            for (int head = 0; head < 2; ++head)
                for (int sector = 1; sector <= 15; ++sector) {
                    bool givenUp = track == c.track && head == c.head &&
                                   std::count(c.reads.begin(), c.reads.end(), Transfer{1, sector}) == 5;
                    if (givenUp != (slotOf(copy, track, head, sector) != slotOf(old, track, head, sector)))
                        ADD_FAILURE() << "slot " << track << "/" << head << "/" << sector;
                }
    }
}

TEST_F(TrackcopyTest, GivenUpSectorKeepsWhatTheTransfersLeftInItsSlot) {
    // A CRC error delivers the sector damaged; "address mark not found"
    // delivers nothing, so the slot keeps the side read before it.
    setFaults("sector 9 1 12 always\nsector 20 0 3 always status 02\n");
    ASSERT_EQ(run(), 1);
    std::vector<uint8_t> copy = readFile(newDisk), damaged = slotOf(old, 9, 1, 12);
    for (uint8_t& b : damaged) b ^= 0x5A;
    EXPECT_EQ(slotOf(copy, 9, 1, 12), damaged);
    EXPECT_EQ(slotOf(copy, 20, 0, 3), slotOf(old, 19, 1, 3));
}

TEST_F(TrackcopyTest, TrackWithBothSidesFailingRingsTwice) {
    setFaults("track 3 *\n");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(result.bells, 5);
    EXPECT_EQ(line(5), gridRow(0));
    EXPECT_EQ(digitAttribute(5, 2), Steady);
    EXPECT_EQ(digitAttribute(5, 3), Blinking);
    EXPECT_EQ(digitAttribute(5, 4), Steady);
    // On the terminal: bright white blinking, the bell, then back to grey.
    EXPECT_NE(result.console.find("\x1b[0;5;97m3\a"), std::string::npos);
    EXPECT_NE(result.console.find("\x1b[0;37m4"), std::string::npos);
    EXPECT_EQ(readFile(newDisk), old);
}

// A failed write leaves the old disk only in the file: it is kept, the end
// says so, and the status is 1.
TEST_F(TrackcopyTest, FailedWritesAreMarkedAndKeepTheImageFile) {
    struct Case {
        const char* faults;
        int failedSides;
    } cases[] = {{"disk 2\nwrite 42 1\n", 1}, {"disk 2\nprotected\n", 160}, {"disk 2\nwrite * *\n", 160}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        startAfresh();
        setFaults(c.faults);
        ASSERT_EQ(run(), 1);
        EXPECT_EQ(callsOf(0x03).size(), 160u);
        EXPECT_EQ(line(26), "***WRITE ERRORS! OLD DISK IMAGE KEPT IN C:TRANSFER.$$$");
        EXPECT_EQ(line(24), gridRow(7));
        EXPECT_EQ(result.bells, 3 + c.failedSides);
        EXPECT_EQ(digitAttribute(17, 42), Blinking);
        EXPECT_EQ(digitAttribute(17, 43), c.failedSides == 1 ? Steady : Blinking);
        EXPECT_EQ(digitAttribute(5, 42), Steady);
        EXPECT_EQ(imageFile(), old);
    }
    std::vector<uint8_t> copy = readFile(newDisk);
    EXPECT_EQ(copy, std::vector<uint8_t>(ImageBytes, 0xF6));
}

TEST_F(TrackcopyTest, LeftoverImageFileIsTruncatedAndHoldsTheRecordsInTrackAndHeadOrder) {
    writeFile(driveC / "TRANSFER.$$$", std::vector<uint8_t>(2000000, 0xEE));
    // Ctrl-C at the second prompt: the file of the read pass stays.
    ASSERT_EQ(run({{0, "\r"}, {100 * ClockHz, "\x03"}}), 255);
    EXPECT_EQ(imageFile(), old);
    EXPECT_EQ(line(14), NewPrompt + " ^C");
    EXPECT_EQ(result.cursorRow, 14);  // at the start of line 15
    EXPECT_EQ(result.cursorColumn, 0);
    EXPECT_EQ(callsOf(0x03).size(), 0u);
    EXPECT_EQ(result.out, "");
}

TEST_F(TrackcopyTest, CtrlBreakDuringTheReadPassEndsAtTheNextConsoleOperation) {
    uint64_t fiveSeconds = 5 * ClockHz;
    ASSERT_EQ(run({{0, "\r"}, {fiveSeconds, "typed ahead\x03 more"}}), 255);
    size_t records = imageFile().size() / RecordSize;
    EXPECT_GT(records, 2u);
    EXPECT_LT(records, 160u);
    EXPECT_EQ(imageFile().size() % RecordSize, 0u);
    EXPECT_EQ(callsOf(0x02).size(), records);
    // The break shows at the cursor, after the digit of the last track read.
    int lastTrack = int(records / 2) - 1;
    std::string row = std::to_string(lastTrack / 10) + "0:" + std::string("0123456789").substr(0, size_t(lastTrack % 10 + 1));
    EXPECT_EQ(line(5 + lastTrack / 10), row + "^C");
    EXPECT_EQ(result.keysLeft, "");  // typeahead discarded
    EXPECT_EQ(result.out, "");
}

// A full drive C:, really: a small tmpfs where mounting is allowed, else the
// host's file size limit.
TEST_F(TrackcopyTest, DriveCFillingUpEndsWithFailure101OnTheGridRow) {
    const size_t limit = 200 * 1024;
    mounted = testsupport::mountTmpfs(driveC, 0, "size=200k");
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    if (!mounted) {
        struct rlimit small = saved;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    int status = run();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);
    ASSERT_EQ(status, 101);

    size_t size = imageFile().size(), record = size / RecordSize;
    EXPECT_GT(record, 10u);
    EXPECT_LT(record, 30u);
    EXPECT_NE(size % RecordSize, 0u);  // the record cut short stays
    char report[64];
    std::snprintf(report, sizeof report, "Runtime error 101 at 4000:%04X.", unsigned(record));
    EXPECT_EQ(result.out, std::string(report) + "\n");
    int track = int(record / 2);
    std::string row = std::to_string(track / 10) + "0:" + std::string("0123456789").substr(0, size_t(track % 10 + 1));
    EXPECT_EQ(line(5 + track / 10), row + report);
    EXPECT_EQ(callsOf(0x03).size(), 0u);
}

TEST_F(TrackcopyTest, FileThatCannotBeCreatedIsReportedBeforeAnyRead) {
    struct Case {
        const char* name;
        std::function<bool(TrackcopyTest&)> prepare;
        std::string report;
        int status;
    } cases[] = {
        {"drive C: missing", [](TrackcopyTest& t) { t.setup.settings.driveC = (t.dir / "missing").string(); return true; },
         "Runtime error 003 at 3C00:0000.", 3},
        {"a directory of that name",
         [](TrackcopyTest& t) { return fs::create_directory(t.driveC / "TRANSFER.$$$"); },
         "Runtime error 005 at 3C00:0000.", 5},
        {"drive C: write-protected",
         [](TrackcopyTest& t) {
             return t.mounted = testsupport::mountTmpfs(t.driveC, MS_RDONLY, "size=64k");
         },
         "Runtime error 150 at 3C00:0000.", 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        if (!c.prepare(*this)) continue;  // no mounting here
        ASSERT_EQ(run(), c.status);
        EXPECT_EQ(result.out, c.report + "\n");
        EXPECT_EQ(line(2), OldPrompt);
        EXPECT_EQ(line(3), "");
        EXPECT_EQ(line(4), c.report);  // where the first grid row would start
        EXPECT_EQ(callsOf(0x02).size(), 0u);
        EXPECT_EQ(callsOf(0x17).size(), 1u);
    }
}

// The loss named at the end, whatever the screen could show: a sector never
// read and a side never written, by track, head, sector and status; a side
// the sector fallback recovered is not a loss, and a clean copy says nothing.
TEST_F(TrackcopyTest, WhatTheCopyLostIsNamedOnTheErrorStreamAtTheEnd) {
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(result.err, "");
    startAfresh();
    setFaults("disk 1\ntrack 3 *\nsector 10 1 7 3\nsector 42 0 14 always\nsector 42 0 15 always\n"
              "disk 2\nwrite 79 1 status 20\n");
    ASSERT_EQ(run(), 1);
    const std::string old = "simulated PC: drive A: disk 1 (" + oldDisk.string() + "): ";
    EXPECT_EQ(result.err, old + "track 42, head 0, sectors 14-15 not read (BIOS status 10h)\n" +
                              "simulated PC: drive A: disk 2 (" + newDisk.string() + "): " +
                              "track 79, head 1 not written (at sector 1, BIOS status 20h)\n" +
                              "simulated PC: drive A: 2 sectors not read, 1 side not written\n");
}

// PC_DRIVE_A_MAP: the old disk as GNU ddrescue's mapfile, which ddrescuelog
// reads and lists the bad sectors of (512-byte blocks: sector s of track t,
// head h is block (t * 2 + h) * 15 + s - 1). No more readable than the disk.
TEST_F(TrackcopyTest, TheMapOfTheOldDiskListsItsBadSectorsToDdrescuelog) {
    if (std::system("ddrescuelog --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ddrescuelog (gddrescue)";
    fs::permissions(oldDisk, fs::perms::owner_read | fs::perms::owner_write);
    setup.settings.driveAMap = (dir / "old.map").string();
    setFaults("sector 0 0 1 always status 4\nsector 42 1 15 always\nsector 43 0 1 always\nsector 10 1 7 3\n");
    ASSERT_EQ(run(), 1);
    const std::string listed = dir.string() + "/listed.txt";
    ASSERT_EQ(std::system(("ddrescuelog -l- '" + setup.settings.driveAMap + "' >'" + listed + "'").c_str()), 0);
    const std::vector<uint8_t> blocks = readFile(listed);
    EXPECT_EQ(std::string(blocks.begin(), blocks.end()), "0\n1289\n1290\n");
    EXPECT_EQ(fs::status(setup.settings.driveAMap).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A map that cannot be written fails the run, with a word on why.
    startAfresh();
    fs::create_directory(dir / "old.map");
    setup.settings.driveAMap = (dir / "old.map").string();
    ASSERT_EQ(run(), 1);
    EXPECT_NE(result.err.find("the map of drive A: was not written to " + setup.settings.driveAMap), std::string::npos)
        << result.err;
}

// Between the passes the image file waits on drive C:; whatever happens to
// it there, the write pass goes on only with the very file the read pass
// wrote. Anything else ends at the reopening, before a sector is written.
TEST_F(TrackcopyTest, AnImageFileChangedBetweenThePassesIsNeverWritten) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& imageFile);
        int status;
    } cases[] = {
        {"shortened", [](const fs::path& f) { fs::resize_file(f, 50 * RecordSize); }, 5},
        {"replaced by another file of the same size",
         [](const fs::path& f) {
             writeFile(f.string() + ".other", std::vector<uint8_t>(ImageBytes, 0x11));
             fs::rename(f.string() + ".other", f);
         },
         5},
        {"deleted", [](const fs::path& f) { fs::remove(f); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        changeImageFileAtTheSecondPrompt(c.change);
        ASSERT_EQ(run(), c.status);
        char report[64];
        std::snprintf(report, sizeof report, "Runtime error %03d at 3D02:0000.\n", c.status);
        EXPECT_EQ(result.out, report);
        EXPECT_TRUE(callsOf(0x03).empty());
        EXPECT_EQ(readFile(newDisk), std::vector<uint8_t>(ImageBytes, 0xF6));
        for (const std::string& screenLine : result.lines) EXPECT_EQ(screenLine.find("ALL DONE"), std::string::npos);
    }
}

// The same file at the same size, its bytes changed between the passes (a
// second program on the folder, cp other.img TRANSFER.$$$, truncate to 0
// and back): the write pass writes a side only when it reads back what the
// read pass stored, and stops at the first that differs, before writing it.
TEST_F(TrackcopyTest, AnImageFileWhoseBytesChangedBetweenThePassesStopsTheWriteBeforeTheChangedSide) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& imageFile);
        int firstChangedRecord;
    } cases[] = {
        {"another disk copied over it",
         [](const fs::path& f) { writeFile(f, std::vector<uint8_t>(ImageBytes, 0x11)); }, 0},
        {"truncated to nothing and back", [](const fs::path& f) {
             fs::resize_file(f, 0);
             fs::resize_file(f, ImageBytes);
         }, 0},
        {"one byte of record 37 changed", [](const fs::path& f) {
             std::fstream file(f, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(37 * RecordSize + 5000);
             file.put('\x5A');
         }, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        changeImageFileAtTheSecondPrompt(c.change);
        ASSERT_EQ(run(), 102);
        const int track = c.firstChangedRecord / 2, head = c.firstChangedRecord % 2;
        char report[64];
        std::snprintf(report, sizeof report, "Runtime error 102 at 3F00:%04X.\n", unsigned(c.firstChangedRecord));
        EXPECT_EQ(result.out, report);
        EXPECT_EQ(result.err, "C:TRANSFER.$$$ changed during the copy:\nthe new disk is not written from track " +
                                  std::to_string(track) + ", head " + std::to_string(head) + " on.\n");
        EXPECT_EQ(callsOf(0x03).size(), size_t(c.firstChangedRecord));
        const std::vector<uint8_t> copy = readFile(newDisk);
        const size_t written = size_t(c.firstChangedRecord) * RecordSize;
        EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + long(written), old.begin()));
        EXPECT_EQ(std::vector<uint8_t>(copy.begin() + long(written), copy.end()),
                  std::vector<uint8_t>(ImageBytes - written, 0xF6));
        EXPECT_TRUE(imageFileExists());
        for (const std::string& screenLine : result.lines) EXPECT_EQ(screenLine.find("ALL DONE"), std::string::npos);
    }
}

// A 1.44 MB diskette (a loop device over its image stands for it: the
// drive then reports 18 sectors a track) would be copied 15 sectors of 18:
// as the old disk it is refused before the file is made, as the new one
// before a sector is written, the image of the old disk kept.
TEST_F(TrackcopyTest, ADisketteOfMoreThanFifteenSectorsATrackIsRefusedBeforeAnythingIsWritten) {
    const std::vector<uint8_t> large(1474560, 0x4D);
    writeFile(dir / "large.img", large);
    std::FILE* pipe = popen(("losetup -f --show '" + (dir / "large.img").string() + "' 2>/dev/null").c_str(), "r");
    char name[64] = "";
    if (pipe == nullptr || std::fgets(name, sizeof name, pipe) == nullptr) name[0] = 0;
    if (pipe != nullptr) pclose(pipe);
    std::string device = name;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) GTEST_SKIP() << "no loop devices here";
    struct Detach {
        std::string device;
        ~Detach() { EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0); }
    } detach{device};

    setup.settings.driveA = {device, newDisk.string()};
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(line(2), OldPrompt);
    EXPECT_EQ(line(4), "***OLD DISK IS NOT A 1.2 MB DISKETTE: ONLY 1.2 MB DISKETTES ARE COPIED");
    EXPECT_EQ(callsOf(0x02).size(), 0u);
    EXPECT_FALSE(imageFileExists());

    setup.settings.driveA = {oldDisk.string(), device};
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(line(14), NewPrompt);
    EXPECT_EQ(line(16), "***NEW DISK IS NOT A 1.2 MB DISKETTE: ONLY 1.2 MB DISKETTES ARE COPIED");
    EXPECT_EQ(line(17), "OLD DISK IMAGE KEPT IN C:TRANSFER.$$$");
    EXPECT_EQ(callsOf(0x03).size(), 0u);
    EXPECT_EQ(imageFile(), old);
    EXPECT_EQ(readFile(device), large);
}

TEST_F(TrackcopyTest, NoMemoryForTheTrackBufferIsReported) {
    setup.prepare = [](sim::Machine& machine) {
        uint16_t segment;
        while (machine.heap().allocate(4096, &segment)) {
        }
    };
    ASSERT_EQ(run(), 8);
    EXPECT_EQ(result.out, "Runtime error 008 at 4800:0000.\n");
    EXPECT_TRUE(result.diskCalls.empty());
    EXPECT_FALSE(imageFileExists());
}

TEST(DiskFaultDescription, ParsesEveryKindAndRejectsMistakesWithTheLine) {
    std::vector<sim::DiskFault> faults;
    std::string error;
    ASSERT_TRUE(sim::parseDiskFaultText("# flaky\ntrack 3 0\n\ndisk 2\nsector * 1 15 always status 10h  # bad\n"
                                        "write 79 * status 20\nprotected\ndisk *\nsector 0 0 1 2\n",
                                        &faults, &error))
        << error;
    ASSERT_EQ(faults.size(), 5u);
    EXPECT_EQ(faults[0].kind, sim::DiskFault::Kind::TrackRead);
    EXPECT_EQ(faults[0].disk, 0);
    EXPECT_EQ(faults[0].status, 0x02);
    EXPECT_EQ(faults[1].kind, sim::DiskFault::Kind::SectorRead);
    EXPECT_EQ(faults[1].disk, 2);
    EXPECT_EQ(faults[1].track, -1);
    EXPECT_EQ(faults[1].sector, 15);
    EXPECT_EQ(faults[1].failures, -1);
    EXPECT_EQ(faults[1].status, 0x10);
    EXPECT_EQ(faults[2].status, 0x20);
    EXPECT_EQ(faults[3].kind, sim::DiskFault::Kind::Protected);
    EXPECT_EQ(faults[4].disk, 0);
    EXPECT_EQ(faults[4].failures, 2);

    for (const char* bad : {"track 80 0", "sector 1 0 16 1", "sector 1 0 0 1", "write 1", "tracks 1 0",
                            "sector 1 1 1 sometimes", "track 1 1 status 0", "disk 0"}) {
        EXPECT_FALSE(sim::parseDiskFaultText(std::string("# ok\n") + bad + "\n", &faults, &error)) << bad;
        EXPECT_EQ(error.substr(0, 7), "line 2:") << bad;
    }
}

}  // namespace
