// Drive A: of the simulated PC: which disks and fault descriptions the
// settings take.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_safety_support.h"
#include "devices/floppy.h"
#include "host/settings.h"
#include "setting_file.h"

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
        {"exact.img", 1228800, true},   {"floppy144.img", 1474560, false},
        {"one_more.img", 1228801, false}, {"one_less.img", 1228799, false}, {"empty.img", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        writeFile(path, std::vector<uint8_t>(size_t(c.size)));
        std::string error;
        EXPECT_EQ(read("PC_DRIVE_A", (dir / "exact.img").string() + "," + path.string(), &error), c.taken) << error;
        if (!c.taken) {
            EXPECT_NE(error.find(path.string()), std::string::npos) << error;
            EXPECT_NE(error.find(std::to_string(c.size) + " bytes"), std::string::npos) << error;
        }
    }
}

// A mistyped name is refused, not taken for an empty drive: that is said
// as "none", anywhere in the list.
TEST_F(DriveASettingsTest, AMissingDiskIsRefusedAndAnEmptyDriveIsSaidAsNone) {
    const std::string exact = writeFile(dir / "exact.img", std::vector<uint8_t>(1228800));
    const std::string missing = (dir / "mistyped.img").string();
    std::string error;
    EXPECT_FALSE(read("PC_DRIVE_A", exact + "," + missing, &error));
    EXPECT_EQ(error, "PC_DRIVE_A: " + missing + " does not exist (an empty drive is written none)");
    ASSERT_TRUE(read("PC_DRIVE_A", "none," + exact + ",none", &error)) << error;
    EXPECT_EQ(settings.driveA, (std::vector<std::string>{"", exact, ""}));
}

// A disk the user may not read is refused before the start, not read as a
// drive that is not ready (and copied as zeros). Root reads any file, so the
// check runs as another user in a child.
TEST_F(DriveASettingsTest, ADiskThatCannotBeReadIsRefused) {
    const fs::path reachable = testsupport::folderOthersCanEnter();
    if (geteuid() == 0 && reachable.empty())
        GTEST_SKIP() << "no temporary folder that another user can enter (TMPDIR private, /tmp and /var/tmp too)";
    const ScratchDir dir(geteuid() == 0 ? reachable : fs::temp_directory_path());
    const std::string locked = writeFile(dir / "locked.img", std::vector<uint8_t>(1228800));
    fs::permissions(locked, fs::perms::none);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::string error;
        setenv("PC_DRIVE_A", locked.c_str(), 1);
        if (sim::Settings::fromEnvironment(&settings, &error)) _exit(1);
        _exit(error == "PC_DRIVE_A: " + locked + " cannot be read: Permission denied" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 2: another message, 3: cannot become another user";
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
    std::string big(hostfiles::MaxSettingFileSize + 1, '#');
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
        EXPECT_EQ(hostfiles::parseHexByte(c.text, &value), c.valid);
        if (c.valid) {
            EXPECT_EQ(value, c.value);
        }
    }
    std::vector<sim::DiskFault> faults;
    std::string error;
    EXPECT_FALSE(sim::parseDiskFaultText("track 1 0 status 0\n", &faults, &error)) << "status 0 is success";
}

}  // namespace
