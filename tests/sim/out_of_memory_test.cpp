// A host that runs out of memory: the simulated PC's programs and the tools
// end with a message and status 1, never an uncaught exception, and leave
// the user's files as they were. The failure is injected by a preloaded
// operator new (tests/support/failing_new.cpp) that refuses every request of
// 1 MiB or more: the simulated PC's memory, the tools' buffers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDirectory;

TEST(OutOfMemoryTest, EachProgramSaysSoAndFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's operator new is not replaced by a preloaded one";
#endif
    TempDirectory dir;
    const std::string voice = testsupport::writeFile(dir.path() / "tone.vxb", Bytes(4000, 0x80));
    const std::string wav = testsupport::writeFile(dir.path() / "old.wav", {'o', 'l', 'd'});
    const std::string made = testsupport::writeFile(dir.path() / "old.vxb", {'o', 'l', 'd'});
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"voxbeep", "PC_SPEAKER=" + wav + " " + VOXBEEP_PATH + " " + voice + " 23"},
        {"trackcopy", "cd " + dir.path().string() + " && PC_DRIVE_A=none " + TRACKCOPY_PATH + " </dev/null"},
        {"voxmake", std::string(VOXMAKE_PATH) + " " + wav + ".in.wav " + made},
        {"voxinfo", std::string(VOXINFO_PATH) + " " + voice},
    };
    // voxmake's input: a second of a tone.
    {
        Bytes header = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                        0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a'};
        const uint32_t data = 16000;
        for (int i = 0; i < 4; ++i) header.push_back(uint8_t(data >> (8 * i)));
        for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t((data + 36) >> (8 * i));
        for (uint32_t i = 0; i < data / 2; ++i) header.push_back(0), header.push_back((i / 4) % 2 ? 0x20 : 0xE0);
        testsupport::writeFile(wav + ".in.wav", header);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = (dir.path() / "err").string();
        // The simulated PC's memory is one request of 1 MiB.
        const int status = std::system(("FAILING_NEW_FROM=1048576 LD_PRELOAD=" FAILING_NEW_PATH " sh -c '" + c.command +
                                        "' >/dev/null 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const Bytes said = testsupport::readFile(err);
        EXPECT_EQ(std::string(said.begin(), said.end()), std::string(c.name) + ": out of memory\n");
        EXPECT_EQ(testsupport::readFile(wav), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(testsupport::readFile(made), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 5);  // nothing left beside them
}

// The host's own answers and the settings come before the machine, and run
// out of memory as well: said, never an uncaught exception.
TEST(OutOfMemoryTest, TheHelpAndTheSettingsToo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's operator new is not replaced by a preloaded one";
#endif
    TempDirectory dir;
    const std::string err = (dir.path() / "err").string();
    // voxbeep's help text is a string of some 1500 bytes (trackcopy's is
    // fixed text); trackcopy's fault description of 4000 bytes is read whole.
    const std::string faults = testsupport::writeFile(dir.path() / "faults.txt", Bytes(4000, '#'));
    for (const std::string& command : {std::string(VOXBEEP_PATH " --help"),
                                      "PC_DRIVE_A=none PC_DRIVE_A_FAULTS=" + faults + " " TRACKCOPY_PATH}) {
        SCOPED_TRACE(command);
        const int status = std::system(("FAILING_NEW_FROM=1024 LD_PRELOAD=" FAILING_NEW_PATH " " + command +
                                        " </dev/null >/dev/null 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const Bytes said = testsupport::readFile(err);
        EXPECT_NE(std::string(said.begin(), said.end()).find(": out of memory\n"), std::string::npos)
            << std::string(said.begin(), said.end());
    }
}

}  // namespace
