// The PC_* settings of the simulated PC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/run_outputs.h"
#include "host/settings.h"
#include "support/test_support.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* name : {"PC_CPU", "PC_REFRESH_PHASE", "PC_CALL_REPLAY", "PC_PORT61", "PC_SPEAKER", "PC_DRIVE_A", "PC_DRIVE_A_FAULTS", "PC_DRIVE_C"})
            unsetenv(name);
    }
};

TEST_F(SettingsTest, DefaultsAreAnIbmPcWithSoundOnTheDefaultDevice) {
    sim::Settings s;
    std::string error;
    ASSERT_TRUE(sim::Settings::fromEnvironment(&s, &error)) << error;
    EXPECT_EQ(s.cpu, "8088");
    EXPECT_EQ(s.port61, 0x48);
    EXPECT_EQ(s.speaker, "");
    EXPECT_EQ(s.driveC, ".");
    EXPECT_EQ(s.refreshPhase, sim::Settings::ArbitraryPhase);
    EXPECT_TRUE(s.replayCalls);
}

TEST_F(SettingsTest, ReadsEachVariable) {
    const testsupport::TempDirectory driveC;
    setenv("PC_PORT61", "4d", 1);
    setenv("PC_SPEAKER", "out.wav", 1);
    setenv("PC_DRIVE_A", "none,none", 1);
    setenv("PC_DRIVE_C", driveC.path().c_str(), 1);
    setenv("PC_REFRESH_PHASE", "71", 1);
    setenv("PC_CALL_REPLAY", "off", 1);
    sim::Settings s;
    std::string error;
    ASSERT_TRUE(sim::Settings::fromEnvironment(&s, &error)) << error;
    EXPECT_EQ(s.port61, 0x4D);
    EXPECT_EQ(s.speaker, "out.wav");
    EXPECT_EQ(s.driveA, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(s.driveC, driveC.path().string());
    EXPECT_EQ(s.refreshPhase, 71);
    EXPECT_FALSE(s.replayCalls);
    setenv("PC_REFRESH_PHASE", "none", 1);
    ASSERT_TRUE(sim::Settings::fromEnvironment(&s, &error)) << error;
    EXPECT_EQ(s.refreshPhase, sim::Settings::NoRefresh);
}

TEST_F(SettingsTest, BadValuesAreRefusedWithAMessage) {
    struct Case {
        const char* name;
        const char* value;
    };
    for (Case c : {Case{"PC_CPU", "z80"}, Case{"PC_PORT61", "4G"}, Case{"PC_PORT61", "123"},
                   Case{"PC_SPEAKER", "speakers"}, Case{"PC_DRIVE_A", "a.img,,b.img"},
                   Case{"PC_REFRESH_PHASE", "72"}, Case{"PC_REFRESH_PHASE", "-1"}, Case{"PC_CALL_REPLAY", "yes"}}) {
        setenv(c.name, c.value, 1);
        sim::Settings s;
        std::string error;
        EXPECT_FALSE(sim::Settings::fromEnvironment(&s, &error)) << c.name << "=" << c.value;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
        unsetenv(c.name);
    }
}

// A name that would break a line of the map or the loss report, a drive C:
// that is not there, and a fault description's stray escape sequence: each
// refused, and shown with its control characters escaped, never raw.
TEST_F(SettingsTest, NamesAreCheckedAndShownEscaped) {
    const testsupport::TempDirectory directory;
    const std::filesystem::path dir = directory.path();
    const std::filesystem::path disk = dir / "old\n0x00000000  0x00012C00  +.img";
    std::ofstream(disk).close();
    std::filesystem::resize_file(disk, 1228800);
    std::ofstream(dir / "faults.txt") << "\x1b[2Jtrack 0 0\n";
    struct Case {
        const char* name;
        std::string value, shown;
    } cases[] = {
        {"PC_DRIVE_A", disk.string(), "old\\n0x00000000"},
        {"PC_DRIVE_C", (dir / "missing").string(), (dir / "missing").string()},
        {"PC_DRIVE_C", (dir / "faults.txt").string(), "is not a folder"},
        {"PC_DRIVE_A_FAULTS", (dir / "faults.txt").string(), "'\\e[2Jtrack'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv(c.name, c.value.c_str(), 1);
        sim::Settings s;
        std::string error;
        EXPECT_FALSE(sim::Settings::fromEnvironment(&s, &error));
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
        EXPECT_NE(error.find(c.shown), std::string::npos) << error;
        EXPECT_EQ(error.find_first_of("\n\x1b"), std::string::npos) << error;
        unsetenv(c.name);
    }
}

// PC_DRIVE_A_MAP is refused before the program starts where it would replace
// an input of the run (by device and inode: a hard link tells only so) or
// trackcopy's image file on drive C:, there yet or not.
TEST_F(SettingsTest, AMapOverAnInputOrTheProgramsFileIsRefusedBeforeTheRun) {
    const testsupport::TempDirectory directory;
    const std::filesystem::path dir = directory.path();
    std::filesystem::create_directory(dir / "c");
    std::filesystem::create_directory(dir / "other");
    for (const char* name : {"old.img", "faults.txt", "kept.img"}) std::ofstream(dir / name) << "x";
    std::filesystem::create_hard_link(dir / "old.img", dir / "old-link");
    std::filesystem::create_hard_link(dir / "faults.txt", dir / "faults-link");
    sim::Settings s;
    s.driveA = {(dir / "old.img").string()};
    s.driveAFaults = (dir / "faults.txt").string();
    s.driveC = (dir / "c").string();
    struct Case {
        std::string map;
        const char* programFile;
        std::string refusal;  // empty: allowed
    } cases[] = {
        {(dir / "old-link").string(), "", "is also " + s.driveA[0] + ", an input of this run"},
        {(dir / "faults-link").string(), "", "is also " + s.driveAFaults + ", an input of this run"},
        {(dir / "c" / "TRANSFER.$$$").string(), "C:TRANSFER.$$$", "is drive C:'s TRANSFER.$$$"},
        {(dir / "c" / "." / "TRANSFER.$$$").string(), "C:TRANSFER.$$$", "is drive C:'s TRANSFER.$$$"},
        {(dir / "c" / "TRANSFER.$$$").string(), "", ""},
        {(dir / "c" / "old.map").string(), "C:TRANSFER.$$$", ""},
        {(dir / "other" / "TRANSFER.$$$").string(), "C:TRANSFER.$$$", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        s.driveAMap = c.map;
        std::string error;
        EXPECT_EQ(sim::checkDriveAMap(s, c.programFile, &error), c.refusal.empty());
        if (!c.refusal.empty()) {
            EXPECT_EQ(error.find("PC_DRIVE_A_MAP: " + c.map + " " + c.refusal), 0u) << error;
        }
    }
    // The image file there already, under another name.
    std::filesystem::create_hard_link(dir / "kept.img", dir / "c" / "TRANSFER.$$$");
    s.driveAMap = (dir / "kept.img").string();
    std::string error;
    EXPECT_FALSE(sim::checkDriveAMap(s, "C:TRANSFER.$$$", &error));
}

}  // namespace
