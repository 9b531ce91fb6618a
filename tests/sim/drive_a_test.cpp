// Drive A: of the simulated PC: which disks and fault descriptions the
// settings take, and writes that must reach the medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_safety_support.h"
#include "floppy.h"
#include "settings.h"

namespace {

using namespace safety_test;

class DriveASettingsTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("PC_DRIVE_A");
        unsetenv("PC_DRIVE_A_FAULTS");
    }
    // fromEnvironment's verdict, with its message.
    bool read(const char* variable, const std::string& value, std::string* error) {
        setenv(variable, value.c_str(), 1);
        return sim::Settings::fromEnvironment(&settings, error);
    }
    ScratchDir dir;
    sim::Settings settings;
};

TEST_F(DriveASettingsTest, AnImageFileMustHoldExactlyOneDisk) {
    struct Case {
        const char* name;
        int64_t size;  // -1: no file
        bool taken;
    } cases[] = {
        {"exact.img", 1228800, true},   {"missing.img", -1, true},      {"floppy144.img", 1474560, false},
        {"one_more.img", 1228801, false}, {"one_less.img", 1228799, false}, {"empty.img", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        if (c.size >= 0) writeFile(path, std::vector<uint8_t>(size_t(c.size)));
        std::string error;
        EXPECT_EQ(read("PC_DRIVE_A", (dir / "exact.img").string() + "," + path.string(), &error), c.taken) << error;
        if (!c.taken) {
            EXPECT_NE(error.find(path.string()), std::string::npos) << error;
            EXPECT_NE(error.find(std::to_string(c.size) + " bytes"), std::string::npos) << error;
        }
    }
}

TEST_F(DriveASettingsTest, ADiskThatIsNeitherAnImageNorABlockDeviceIsRefused) {
    fs::create_directory(dir / "folder");
    for (const std::string& path : {(dir / "folder").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(read("PC_DRIVE_A", path, &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

TEST_F(DriveASettingsTest, AFaultDescriptionThatCannotBeReadIsRefused) {
    fs::create_directory(dir / "folder");
    std::string big(sim::MaxSettingFileSize + 1, '#');
    writeFile(dir / "big.txt", std::vector<uint8_t>(big.begin(), big.end()));
    for (const std::string& path : {(dir / "folder").string(), std::string("/dev/zero"), (dir / "missing.txt").string(),
                                    (dir / "big.txt").string()}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(read("PC_DRIVE_A_FAULTS", path, &error));
        EXPECT_EQ(error.rfind("PC_DRIVE_A_FAULTS: ", 0), 0u) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

// Read once, by the settings: the machine's drive takes the parsed list.
TEST_F(DriveASettingsTest, AFaultDescriptionIsParsedIntoTheSettings) {
    const std::string text = "disk 2\nwrite 79 1 status 0x20\nsector 1 0 3 always status 10h\n";
    writeFile(dir / "faults.txt", std::vector<uint8_t>(text.begin(), text.end()));
    std::string error;
    ASSERT_TRUE(read("PC_DRIVE_A_FAULTS", (dir / "faults.txt").string(), &error)) << error;
    ASSERT_EQ(settings.diskFaults.size(), 2u);
    EXPECT_EQ(settings.diskFaults[0].kind, sim::DiskFault::Kind::Write);
    EXPECT_EQ(settings.diskFaults[0].disk, 2);
    EXPECT_EQ(settings.diskFaults[0].status, 0x20);
    EXPECT_EQ(settings.diskFaults[1].status, 0x10);
}

TEST(HexByteTest, OneRuleForEveryHexadecimalSetting) {
    struct Case {
        const char* text;
        bool valid;
        uint8_t value;
    } cases[] = {
        {"48", true, 0x48}, {"0x4d", true, 0x4D}, {"4Dh", true, 0x4D}, {"f", true, 0x0F}, {"0", true, 0},
        {"", false, 0},     {"h", false, 0},      {"0x", false, 0},    {"123", false, 0}, {"g1", false, 0},
        {"0x4dh", false, 0}, {"-1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t value = 0;
        EXPECT_EQ(sim::parseHexByte(c.text, &value), c.valid);
        if (c.valid) EXPECT_EQ(value, c.value);
    }
    std::vector<sim::DiskFault> faults;
    std::string error;
    EXPECT_FALSE(sim::parseDiskFaultText("track 1 0 status 0\n", &faults, &error)) << "status 0 is success";
}

// ---------------------------------------------------- a failing medium --

// In a child process of its own mount namespace: a loop device over an image
// file in a tmpfs too small for it, so that the device's write-back fails
// once the tmpfs is full, as a worn diskette or a full file system under an
// image does. Every side of the disk is written through INT 13h; the drive
// must report the failure on a call instead of success. Exit status: 0 a
// call failed (right), 1 every call succeeded, 77 the set-up is not possible
// here (with the reason on standard error).
int writeDiskOverFailingDevice(const fs::path& mountPoint) {
    auto skip = [](const char* why) {
        std::fprintf(stderr, "%s: %s\n", why, std::strerror(errno));
        return 77;
    };
    if (unshare(CLONE_NEWNS) != 0) return skip("no mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return skip("mounts not private");
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) return skip("no tmpfs");
    const std::string backing = (mountPoint / "disk.img").string();
    const int file = ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ftruncate(file, sim::DiskGeometry::ImageSize) != 0) return skip("no backing file");
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return skip("no /dev/loop-control");
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (number < 0) return skip("no free loop device");
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) return skip("cannot open the loop device");
    // Detached by the kernel once the last descriptor closes.
    struct loop_config config = {};
    config.fd = uint32_t(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) return skip("cannot configure the loop device");
    ::close(file);

    int failures = 0;
    {
        sim::FloppyDrive drive({device}, {});
        drive.insertNextDisk();
        ::close(loop);  // the drive holds its own descriptor now
        sim::Memory memory;
        std::vector<uint8_t> side(size_t(sim::DiskGeometry::Sectors) * sim::DiskGeometry::SectorSize);
        for (size_t i = 0; i < side.size(); ++i) side[i] = uint8_t(i * 13 + 1);
        memory.writeBytes(sim::Memory::linear(0x1000, 0), side.data(), uint32_t(side.size()));
        for (int track = 0; track < sim::DiskGeometry::Tracks; ++track) {
            for (int head = 0; head < sim::DiskGeometry::Heads; ++head) {
                InterruptRegisters r = {};
                r.ax = uint16_t(sim::DiskFunction::WriteSectors << 8 | sim::DiskGeometry::Sectors);
                r.cx = uint16_t(track << 8 | 1);
                r.dx = uint16_t(head << 8);
                r.es = 0x1000;
                drive.service(&r, memory);
                if (r.flags & 1) {
                    ++failures;
                    if ((r.ax >> 8) != sim::DiskStatus::SectorNotFound) return 2;
                }
            }
        }
    }
    return failures > 0 ? 0 : 1;
}

TEST(DriveAMediumTest, AWriteTheDeviceCannotStoreFailsItsCall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs and a loop device";
    ScratchDir dir;
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(writeDiskOverFailingDevice(dir.path()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no failing device can be made here (see the reason above)";
    EXPECT_NE(WEXITSTATUS(status), 1) << "every write reported success on a device that could not store them";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed write gave another status than 04h";
}

}  // namespace
