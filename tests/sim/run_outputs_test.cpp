// What a run writes never lands on what it reads, whatever the spelling: an
// output named twice, a map over the voice file, a WAV on standard output
// opened onto an input, a product meant for a standard output that was
// closed. Each case runs a built program through the shell, which makes the
// redirections as a user types them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDirectory;

const size_t ImageBytes = 1228800;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RunOutputs, NoOutputLandsOnAnInputOrAClosedStandardOutput) {
    const std::string voxbeep = std::string(VOXBEEP_PATH) + " voice.vxb 1";
    struct Case {
        const char* what;
        std::string command;
        int status;
        const char* said;  // a part of the error stream
    } cases[] = {
        {"the map named as the voice file", "PC_DRIVE_A_MAP=voice.vxb PC_SPEAKER=none " + voxbeep, 1,
         "PC_DRIVE_A_MAP: voice.vxb is also"},
        {"the map a hard link of the voice file", "PC_DRIVE_A_MAP=alias PC_SPEAKER=none " + voxbeep, 1,
         "PC_DRIVE_A_MAP: alias is also"},
        {"the map of a run that read no disk", "PC_DRIVE_A_MAP=old.map PC_SPEAKER=none " + voxbeep, 0,
         "no map of drive A: written to old.map: the run read no disk"},
        {"the WAV file and the map on one name", "PC_DRIVE_A_MAP=out.wav PC_SPEAKER=out.wav " + voxbeep, 1,
         "PC_SPEAKER and PC_DRIVE_A_MAP name one file"},
        {"the WAV file and the map on two names of one file", "PC_DRIVE_A_MAP=map-alias PC_SPEAKER=old.wav " + voxbeep,
         1, "PC_SPEAKER and PC_DRIVE_A_MAP name one file"},
        {"PC_SPEAKER=- appended to the voice file", "PC_SPEAKER=- " + voxbeep + " >> voice.vxb", 1,
         "PC_SPEAKER=-: standard output is voice.vxb, an input of this run"},
        {"PC_SPEAKER=- over a disk image", "PC_DRIVE_A=old.img PC_SPEAKER=- " + voxbeep + " 1<> old.img", 1,
         "PC_SPEAKER=-: standard output is old.img, an input of this run"},
        {"PC_SPEAKER=- appended to the voice file given as -",
         "PC_SPEAKER=- " + std::string(VOXBEEP_PATH) + " - 1 < voice.vxb >> voice.vxb", 1,
         "PC_SPEAKER=-: standard output is standard input, an input of this run"},
        {"PC_SPEAKER=- closed", "PC_SPEAKER=- " + voxbeep + " >&-", 1, "standard output is closed"},
        {"voxmake to a closed standard output", std::string(VOXMAKE_PATH) + " voice.vxb - >&-", 1,
         "standard output is closed"},
        {"voxinfo with its standard output closed", std::string(VOXINFO_PATH) + " voice.vxb >&-", 1,
         "standard output is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        Bytes voice(4000);
        for (size_t i = 0; i < voice.size(); ++i) voice[i] = (i / 4) % 2 ? 0xFF : 0x00;
        testsupport::writeFile(dir / "voice.vxb", voice);
        ASSERT_EQ(link((dir / "voice.vxb").c_str(), (dir / "alias").c_str()), 0);
        const Bytes image(ImageBytes, 0xF6), map = {'#', ' ', 'm', 'a', 'p', '\n'};
        testsupport::writeFile(dir / "old.img", image);
        testsupport::writeFile(dir / "old.map", map);
        testsupport::writeFile(dir / "old.wav", map);
        ASSERT_EQ(link((dir / "old.wav").c_str(), (dir / "map-alias").c_str()), 0);
        const int status =
            std::system(("cd '" + dir.path().string() + "' && exec </dev/null && " + c.command + " 2>err").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(text(testsupport::readFile(dir / "err")).find(c.said), std::string::npos)
            << text(testsupport::readFile(dir / "err"));
        EXPECT_EQ(testsupport::readFile(dir / "voice.vxb"), voice);
        EXPECT_EQ(testsupport::readFile(dir / "old.img"), image);
        EXPECT_EQ(testsupport::readFile(dir / "old.map"), map);
        EXPECT_EQ(testsupport::readFile(dir / "old.wav"), map);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
    }
}

}  // namespace
