// What the host answers before a program starts: --help and --version of the
// programs on the simulated PC and of the tools, and the word on drive A:.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/tools_support.h"

namespace {

using toolstest::Outcome;
using toolstest::ScratchDirectory;

struct Program {
    const char* name;
    const char* path;
};
const Program Programs[] = {
    {"voxbeep", VOXBEEP_PATH}, {"trackcopy", TRACKCOPY_PATH}, {"voxmake", VOXMAKE_PATH}, {"voxinfo", VOXINFO_PATH}};

TEST(ProgramOptions, EveryProgramSaysItsVersion) {
    ScratchDirectory scratch;
    for (const Program& program : Programs) {
        SCOPED_TRACE(program.name);
        Outcome o = toolstest::run(scratch, std::string(program.path) + " --version");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.rfind(std::string(program.name) + " (voxbeep-trackcopy) ", 0), 0u) << o.out;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
        EXPECT_EQ(o.err, "");
    }
}

// The DOS programs take --help as a voice file or ignore it and copy an empty
// drive: the host answers it, with the settings each heeds in brief, before
// either starts. Nothing is made on drive C: and no sound is played.
TEST(ProgramOptions, HelpOfTheSimulatedPcsProgramsComesBeforeTheyStart) {
    struct Case {
        Program program;
        std::vector<const char*> listed, unlisted;
    } cases[] = {
        {Programs[0], {"PC_CPU", "PC_SPEAKER", "PC_DRIVE_C"}, {"PC_DRIVE_A"}},
        {Programs[1], {"PC_DRIVE_A=", "PC_DRIVE_A_FAULTS", "PC_DRIVE_A_MAP", "PC_DRIVE_C", "NO_COLOR"},
         {"PC_CPU", "PC_SPEAKER", "PC_PORT61", "PC_CALL_REPLAY", "PC_REFRESH_PHASE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.name);
        ScratchDirectory scratch;
        Outcome o = toolstest::run(scratch, "cd '" + scratch.path() + "' && PC_SPEAKER=none " + c.program.path + " --help");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.rfind(std::string("usage: ") + c.program.name, 0), 0u) << o.out;
        for (const char* setting : c.listed) EXPECT_NE(o.out.find(setting), std::string::npos) << setting;
        for (const char* setting : c.unlisted) EXPECT_EQ(o.out.find(setting), std::string::npos) << setting;
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(scratch.names().empty());
    }
}

// Standard output that takes nothing (a full disk): what the program said
// there is lost, which is said on the error stream and never a success;
// the version of every program, a whole play and a whole clean copy alike.
TEST(ProgramOptions, AStandardOutputThatTakesNothingIsAFailureThatSaysSo) {
    ScratchDirectory scratch;
    toolstest::writeBytes(scratch / "tiny.vxb", std::vector<uint8_t>(104, 0x80));
    toolstest::writeBytes(scratch / "old.img", std::vector<uint8_t>(1228800, 0xE5));
    toolstest::writeBytes(scratch / "new.img", std::vector<uint8_t>(1228800, 0));
    const std::string start = "cd '" + scratch.path() + "' && PC_SPEAKER=none ";
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"voxbeep", start + VOXBEEP_PATH " --version"},
        {"trackcopy", start + TRACKCOPY_PATH " --version"},
        {"voxmake", start + VOXMAKE_PATH " --version"},
        {"voxinfo", start + VOXINFO_PATH " --help"},
        {"voxbeep", start + VOXBEEP_PATH " tiny.vxb 23"},
        {"trackcopy", start + "printf '\\r\\r' | PC_DRIVE_A=old.img,new.img setsid -w " TRACKCOPY_PATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Outcome o = toolstest::run(scratch, "( " + c.command + " > /dev/full )");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(std::string(c.name) + ": cannot write to standard output"), std::string::npos) << o.err;
    }
    // The copy itself was made.
    EXPECT_EQ(toolstest::readBytes(scratch / "new.img"), std::vector<uint8_t>(1228800, 0xE5));
}

// The DOS copier takes no arguments and needs disks: a dd habit
// (trackcopy old.img new.img), -h, or no PC_DRIVE_A at all is a usage error,
// one line and status 2, before a prompt or a file. An empty drive said on
// purpose runs; a mistyped disk is refused before the start, by name.
TEST(ProgramOptions, TrackcopyRefusesArgumentsAndAMissingDriveASayingHowDisksAreGiven) {
    ScratchDirectory scratch;
    toolstest::writeBytes(scratch / "old.img", std::vector<uint8_t>(1228800, 0xE5));
    toolstest::writeBytes(scratch / "new.img", std::vector<uint8_t>(1228800, 0));
    const std::string start = "cd '" + scratch.path() + "' && mkdir -p c && PC_DRIVE_C=c PC_SPEAKER=none ";
    const std::string how = "the disks are given as PC_DRIVE_A=old.img,new.img trackcopy";
    struct Case {
        const char* command;
        const char* err;
    } cases[] = {
        {"PC_DRIVE_A=old.img,new.img " TRACKCOPY_PATH " old.img new.img", "trackcopy: takes no arguments; "},
        {"PC_DRIVE_A=old.img,new.img " TRACKCOPY_PATH " -h", "trackcopy: takes no arguments; "},
        {TRACKCOPY_PATH " old.img new.img", "trackcopy: takes no arguments; "},
        {TRACKCOPY_PATH, "trackcopy: no disks given; they are given as PC_DRIVE_A=old.img,new.img trackcopy "
                         "(PC_DRIVE_A=none for an empty drive)\n"},
        {"PC_DRIVE_A= " TRACKCOPY_PATH, "trackcopy: no disks given; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Outcome o = toolstest::run(scratch, start + "printf '\\r\\r' | setsid -w env " + c.command);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        if (std::string(c.err).find("arguments") != std::string::npos) {
            EXPECT_NE(o.err.find(how), std::string::npos) << o.err;
        }
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(std::filesystem::is_empty(scratch / "c"));
    }
    Outcome empty = toolstest::run(scratch, start + "printf '\\r\\r' | PC_DRIVE_A=none setsid -w " TRACKCOPY_PATH);
    EXPECT_EQ(empty.status, 1);  // nothing could be read
    EXPECT_EQ(empty.err.find("no disks given"), std::string::npos) << empty.err;
    Outcome mistyped = toolstest::run(scratch, start + "PC_DRIVE_A=old.imh " TRACKCOPY_PATH);
    EXPECT_EQ(mistyped.status, 1);
    EXPECT_EQ(mistyped.err, "trackcopy: PC_DRIVE_A: old.imh does not exist (an empty drive is written none)\n");
    EXPECT_EQ(mistyped.out, "");
}

// A map of drive A: that would replace trackcopy's image file is a bad
// setting: refused before the program shows a prompt or makes a file.
TEST(ProgramOptions, TrackcopyRefusesAMapOverItsImageFileBeforeTheStart) {
    ScratchDirectory scratch;
    toolstest::writeBytes(scratch / "old.img", std::vector<uint8_t>(1228800, 0xE5));
    toolstest::writeBytes(scratch / "new.img", std::vector<uint8_t>(1228800, 0));
    const std::string start = "cd '" + scratch.path() + "' && mkdir c && PC_SPEAKER=none PC_DRIVE_A=old.img,new.img ";
    Outcome o = toolstest::run(scratch, start + "PC_DRIVE_C=c PC_DRIVE_A_MAP='c/TRANSFER.$$$' " TRACKCOPY_PATH " </dev/null");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "trackcopy: PC_DRIVE_A_MAP: c/TRANSFER.$$$ is drive C:'s TRANSFER.$$$ (c/TRANSFER.$$$), the file "
                     "the program writes\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "c"));
}

}  // namespace
