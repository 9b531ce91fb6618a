// trackcopy on the simulated PC against drive C: files it must not destroy,
// and a drive C: that fills up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "file_safety_support.h"
#include "support/program_run.h"
#include "trackcopy.h"

namespace {

using namespace safety_test;

const size_t RecordSize = 7680;  // one track side: 15 sectors of 512 bytes

class TrackcopyFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "c");
        writeFile(dir / "old.img", diskImage(1));
        writeFile(dir / "new.img", std::vector<uint8_t>(size_t(sim::DiskGeometry::ImageSize), 0xF6));
        settings.driveA = {(dir / "old.img").string(), (dir / "new.img").string()};
        settings.driveC = (dir / "c").string();
        settings.speaker = "none";
    }

    int run() {
        testsupport::RunSetup setup;
        setup.settings = settings;
        setup.options.recordBusEvents = false;
        setup.keys = {{0, "\r\r"}};
        setup.prepare = prepare;
        result = testsupport::runProgram(trackcopyMain, {"trackcopy"}, setup);
        return result.status;
    }

    fs::path image() const { return dir / "c" / "TRANSFER.$$$"; }

    ScratchDir dir;
    sim::Settings settings;
    std::function<void(sim::Machine&)> prepare;
    testsupport::RunResult result;
};

TEST_F(TrackcopyFilesTest, TemporaryFileThatIsALinkIsRefusedAndNothingIsOverwritten) {
    const std::vector<uint8_t> notes = {'n', 'o', 't', 'e', 's'};
    writeFile(dir / "notes.txt", notes);
    fs::create_symlink("../notes.txt", image());
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(result.out, "Runtime error 005 at 3C00:0000.\n");
    EXPECT_EQ(readFile(dir / "notes.txt"), notes);
    EXPECT_TRUE(isSymlink(image()));
    EXPECT_EQ(readFile(dir / "new.img"), std::vector<uint8_t>(size_t(sim::DiskGeometry::ImageSize), 0xF6));
}

// After "***WRITE ERRORS! OLD DISK IMAGE KEPT IN C:TRANSFER.$$$" the kept
// image may go into the drive as a disk; the copy must not create over it.
TEST_F(TrackcopyFilesTest, KeptImageInsertedAsADiskIsNeverTruncated) {
    const std::vector<uint8_t> kept = diskImage(9);
    writeFile(image(), kept);
    settings.driveA = {image().string(), (dir / "new.img").string()};
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(result.out, "Runtime error 005 at 3C00:0000.\n");
    EXPECT_NE(result.err.find("TRANSFER.$$$"), std::string::npos) << result.err;
    EXPECT_EQ(readFile(image()), kept);
}

// An image kept after "***WRITE ERRORS!" with ln instead of cp shares its
// data with TRANSFER.$$$: the next run's create would truncate both names.
TEST_F(TrackcopyFilesTest, AnImageFileOfMoreThanOneNameIsNeverTruncated) {
    const std::vector<uint8_t> kept = diskImage(9);
    writeFile(image(), kept);
    fs::create_hard_link(image(), dir / "kept.img");
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(result.out, "Runtime error 005 at 3C00:0000.\n");
    EXPECT_NE(result.err.find("has 2 names (hard links)"), std::string::npos) << result.err;
    EXPECT_EQ(readFile(dir / "kept.img"), kept);
    EXPECT_TRUE(result.diskCalls.size() <= 2u);  // 17h and 08h: no sector read
}

// The map of drive A: is written at the end over whatever has its name:
// never over the image file on drive C:, whether the program was refused
// it at its create as the map (a kept image of an earlier run) or the map's
// name reaches it only later (a directory link made between the passes,
// met at its reopening). The run fails and says why.
TEST_F(TrackcopyFilesTest, TheMapOfDriveANeverReplacesTheImageFile) {
    struct Case {
        const char* what;
        bool earlierImage;  // else the map's directory appears at the second disk
    } cases[] = {
        {"the kept image of an earlier run, named as the map", true},
        {"this run's image, reached by the map's name only later", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "c");
        fs::remove(dir / "later");
        fs::create_directory(dir / "c");
        const std::vector<uint8_t> expected = c.earlierImage ? diskImage(9) : diskImage(1);
        if (c.earlierImage) {
            writeFile(image(), expected);
            settings.driveAMap = image().string();
            prepare = nullptr;
        } else {
            settings.driveAMap = (dir / "later" / "TRANSFER.$$$").string();
            const fs::path root = dir.path();
            prepare = [root](sim::Machine& machine) {
                machine.onDiskInserted([root](int disk) {
                    if (disk == 2) fs::create_directory_symlink("c", root / "later");
                });
            };
        }
        EXPECT_EQ(run(), 5);  // "Runtime error 005": the program refused its file
        EXPECT_NE(result.err.find("the map of drive A: was not written to " + settings.driveAMap + ": it is also"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(readFile(image()), expected);
    }
}

// Two runs sharing drive C:: the first holds its image file while it waits
// for the new disk; the second meets it at its create, as DOS refuses a file
// it may not have, and ends before it reads a sector or truncates a byte.
TEST_F(TrackcopyFilesTest, ASecondRunMeetsTheFirstRunsImageFileAtItsCreateAndTouchesNothing) {
    sim::DosFiles firstRun(settings.driveC);
    sim::Memory memory;
    memory.fill(0x1000, 0x33, RecordSize);
    uint16_t handle = 0, put = 0;
    ASSERT_EQ(firstRun.create("C:TRANSFER.$$$", &handle), 0);
    ASSERT_EQ(firstRun.write(handle, memory, 0x1000, RecordSize, &put), 0);
    ASSERT_EQ(firstRun.close(handle), 0);
    const std::vector<uint8_t> firstRunsImage = readFile(image());

    EXPECT_EQ(run(), 5);
    EXPECT_EQ(result.out, "Runtime error 005 at 3C00:0000.\n");
    EXPECT_NE(result.err.find("C:TRANSFER.$$$ (" + image().string() + ") is in use by another run"), std::string::npos)
        << result.err;
    for (const sim::DiskCall& call : result.diskCalls) {
        EXPECT_NE(call.function(), sim::DiskFunction::ReadSectors);
        EXPECT_NE(call.function(), sim::DiskFunction::WriteSectors);
    }
    EXPECT_EQ(readFile(image()), firstRunsImage);
    EXPECT_EQ(readFile(dir / "new.img"), std::vector<uint8_t>(size_t(sim::DiskGeometry::ImageSize), 0xF6));
    // The first run's write pass finds its file as it left it.
    ASSERT_EQ(firstRun.open("C:TRANSFER.$$$", OpenReadWrite, &handle), 0);
    EXPECT_EQ(firstRun.close(handle), 0);
}

// The file size limit stands for a drive C: with room for exactly 8 records:
// the 9th record's write stores nothing, which is a full disk.
TEST_F(TrackcopyFilesTest, DriveCFullAtARecordBoundaryEndsWith101AndKeepsTheRecords) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = 8 * RecordSize;
    auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int status = run();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);

    EXPECT_EQ(status, 101);
    EXPECT_EQ(result.out, "Runtime error 101 at 4000:0008.\n");
    // Record 8 is track 4, head 0: its digit is already on the first row.
    EXPECT_EQ(result.lines.at(4), "00:01234Runtime error 101 at 4000:0008.");
    const std::vector<uint8_t> old = diskImage(1), kept = readFile(image());
    ASSERT_EQ(kept.size(), 8 * RecordSize);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), old.begin()));
}

}  // namespace
