// What a run writes never lands on what it reads, whatever the spelling: an
// output named twice, a map over the voice file, a WAV on standard output
// opened onto an input, a product meant for a standard output that was
// closed (and a voice file from a closed standard input). Each case runs a built program through the shell, which makes the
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
        {"the messages appended to the voice file", "PC_SPEAKER=none " + voxbeep + " >> voice.vxb", 1,
         "standard output is voice.vxb, an input of this run"},
        {"PC_SPEAKER=- closed", "PC_SPEAKER=- " + voxbeep + " >&-", 1, "standard output is closed"},
        {"voxbeep - from a closed standard input", "PC_SPEAKER=none " + std::string(VOXBEEP_PATH) + " - 1 <&-", 1,
         "standard input is closed"},
        {"voxmake to a closed standard output", std::string(VOXMAKE_PATH) + " voice.vxb - >&-", 1,
         "standard output is closed"},
        {"voxinfo with its standard output closed", std::string(VOXINFO_PATH) + " voice.vxb >&-", 1,
         "standard output is closed"},
        {"voxinfo's report appended to the voice file", std::string(VOXINFO_PATH) + " old.img voice.vxb >> voice.vxb",
         1, "standard output is voice.vxb, an input of this run: the report would be written over it"},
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

// A map that can never be made is refused before the copy, not found so at
// the end of it, when a failing disk has been read for an hour and its map
// would be lost: nothing is read, written or left behind.
TEST(RunOutputs, AMapThatCannotBeMadeIsRefusedBeforeTheCopy) {
    struct Case {
        const char* map;
        const char* said;
    } cases[] = {
        {"missing/old.map", "PC_DRIVE_A_MAP: missing/old.map cannot be written: No such file or directory"},
        {"folder", "PC_DRIVE_A_MAP: folder cannot be written: it is a directory"},
        {"link.map", "PC_DRIVE_A_MAP: link.map cannot be written: it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        TempDirectory dir;
        const Bytes image(ImageBytes, 0xF6), blank(ImageBytes, 0);
        testsupport::writeFile(dir / "old.img", image);
        testsupport::writeFile(dir / "new.img", blank);
        std::filesystem::create_directory(dir / "folder");
        std::filesystem::create_symlink("elsewhere.map", dir / "link.map");
        const int status = std::system(("cd '" + dir.path().string() + "' && printf '\\r\\r' | PC_SPEAKER=none " +
                                        "PC_DRIVE_A=old.img,new.img PC_DRIVE_A_MAP=" + c.map + " setsid -w " +
                                        TRACKCOPY_PATH + " >out 2>err").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(text(testsupport::readFile(dir / "err")), "trackcopy: " + std::string(c.said) + "\n");
        EXPECT_TRUE(testsupport::readFile(dir / "new.img") == blank) << "the new disk written";
        EXPECT_FALSE(std::filesystem::exists(dir / "TRANSFER.$$$"));
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.map"));
    }
}

// Where the host lacks what the safe writing of a file likes to use, the
// outputs are still written: without /proc (a chroot, a bare container: no
// unnamed file can be named, and voxmake -O's player has its voice file
// without one), and on a file system that takes no permissions (every chmod
// fails with ENOSYS, as on FAT under FUSE). Each output is the one made with
// everything there.
TEST(RunOutputs, OutputsAreWrittenWithoutProcOrPermissions) {
    TempDirectory dir;
    Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // 8000 samples a second, 8-bit mono PCM: a tone of 0.1 s.
    const Bytes format = {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0,
                          'd', 'a', 't', 'a', 0x20, 0x03, 0, 0};
    wav.insert(wav.end(), format.begin(), format.end());
    for (int i = 0; i < 800; ++i) wav.push_back((i / 5) % 2 ? 0xC0 : 0x40);
    const uint32_t riff = uint32_t(wav.size() - 8);
    for (int b = 0; b < 4; ++b) wav[4 + b] = uint8_t(riff >> (8 * b));
    testsupport::writeFile(dir / "tone.wav", wav);
    const std::string make = std::string(VOXMAKE_PATH) + " -O 8088:20 tone.wav ";
    const std::string play = std::string(" PC_REFRESH_PHASE=0 ") + VOXBEEP_PATH + " made.vxb 20 </dev/null >/dev/null";
    auto run = [&](const std::string& command) {
        const int status = std::system(("cd '" + dir.path().string() + "' && " + command + " 2>>err").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run(make + "made.vxb >/dev/null && PC_SPEAKER=played.wav" + play), 0)
        << text(testsupport::readFile(dir / "err"));
    const std::string noModes = std::string("LD_PRELOAD=") + NO_MODES_PATH +
                                " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";
    EXPECT_EQ(run(noModes + make + "no-modes.vxb >/dev/null && " + noModes + "PC_SPEAKER=no-modes.wav" + play), 0)
        << text(testsupport::readFile(dir / "err"));
    EXPECT_EQ(testsupport::readFile(dir / "no-modes.vxb"), testsupport::readFile(dir / "made.vxb"));
    EXPECT_EQ(testsupport::readFile(dir / "no-modes.wav"), testsupport::readFile(dir / "played.wav"));
    // A mount namespace of its own, /proc covered by an empty file system.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "built with AddressSanitizer, which cannot run without /proc (it reads its options and the "
                    "threads there): the run without /proc went unchecked";
#endif
    if (run("unshare -m sh -c 'mount -t tmpfs none /proc && test ! -e /proc/self'") != 0) {
        GTEST_SKIP() << "no mount namespace to hide /proc in (needs root and unshare(1)): the run without /proc "
                        "went unchecked";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's run-time needs /proc: the run without /proc went unchecked in this build";
#endif
    EXPECT_EQ(run("unshare -m sh -c 'mount -t tmpfs none /proc && " + make +
                  "no-proc.vxb >/dev/null && PC_SPEAKER=no-proc.wav" + play + "'"),
              0)
        << text(testsupport::readFile(dir / "err"));
    EXPECT_EQ(testsupport::readFile(dir / "no-proc.vxb"), testsupport::readFile(dir / "made.vxb"));
    EXPECT_EQ(testsupport::readFile(dir / "no-proc.wav"), testsupport::readFile(dir / "played.wav"));
}

}  // namespace
