// voxbeep's command line, start-up order, messages and playback loop.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "voxbeep_fixture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes rawFile(size_t samples, uint8_t value = 0x80) {
    Bytes file = {0, 0, 0, 0};
    file.resize(4 + samples, value);
    return file;
}

TEST(BitsArgument, ReadsASignedDecimalReducedToItsLow16Bits) {
    struct Case {
        const char* text;
        uint16_t bits;
    };
    for (Case c : {Case{"0", 0}, Case{"abc", 0}, Case{"+0", 0}, Case{"-0", 0}, Case{"", 0}, Case{"12x", 12},
                   Case{"70000", 4464}, Case{"65536", 0}, Case{"-1", 65535}, Case{"  \t42", 42}, Case{"+7", 7},
                   Case{"21842", 21842}, Case{"99999999999", uint16_t(99999999999ull % 65536)}, Case{"- 5", 0}})
        EXPECT_EQ(parseBitsArgument(c.text), c.bits) << '"' << c.text << '"';
}

class VoxbeepDriverTest : public VoxbeepTest {};

TEST_F(VoxbeepDriverTest, NoArgumentPrintsUsageAndTouchesNothing) {
    newMachine();
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(out(), "usage: voxbeep <voicefile> [<bits>]\n");
    EXPECT_EQ(result.freeParagraphsAfter, result.freeParagraphsBefore);
    EXPECT_EQ(result.portReads, 0u);
}

TEST_F(VoxbeepDriverTest, UnopenableFileIsNamedAsTypedBeforeMemoryOrPortIsTouched) {
    newMachine();
    std::string name = directory / "no such dir/Voice File.VXB";
    EXPECT_EQ(run({name, "8"}), 1);
    EXPECT_EQ(out(), "Can't open voice file: " + name + "\n");
    EXPECT_EQ(result.freeParagraphsAfter, result.freeParagraphsBefore);
    EXPECT_EQ(result.portReads, 0u);
}

// The player takes a read that fails for the end of its data; the simulated
// PC, which never asks "Abort, Retry, Fail?" as DOS does, says so and lets
// the run end as a failure. /proc/self/mem opens and fails every read at
// its start with EIO, as a bad sector under the voice file does.
TEST_F(VoxbeepDriverTest, AVoiceFileThatCannotBeReadIsAFailureThatIsSaid) {
    newMachine();
    EXPECT_EQ(run({"/proc/self/mem", "8"}), 1);
    EXPECT_EQ(out(), "generating code for 8 bits per sample...\n") << "the player's own messages as before";
    EXPECT_EQ(result.err, "simulated PC: reading /proc/self/mem failed: " + std::string(std::strerror(EIO)) + "\n");
}

TEST_F(VoxbeepDriverTest, NoMemoryForTheInputBufferEndsBeforeThePortIsRead) {
    // 4063 paragraphs of free memory: one short of InputBuffer and its
    // control block.
    newMachine(0x48, uint16_t(sim::Heap::DefaultFirstFreeSegment + 4063));
    EXPECT_EQ(run({writeFile("voice", rawFile(10)), "8"}), 1);
    EXPECT_EQ(out(), "Can't get memory for input buffer!\n");
    EXPECT_EQ(result.portReads, 0u);

    newMachine(0x48, uint16_t(sim::Heap::DefaultFirstFreeSegment + 4064 + 256 * 3));
    EXPECT_EQ(run({writeFile("voice", rawFile(10)), "8"}), 0) << "exactly enough memory";
}

TEST_F(VoxbeepDriverTest, FurtherArgumentsAreIgnored) {
    newMachine();
    EXPECT_EQ(run({writeFile("voice", rawFile(5)), "8", "extra", "more"}), 0);
    EXPECT_EQ(out(), "generating code for 8 bits per sample...\n");
    EXPECT_EQ(blockSampleCounts(8), std::vector<size_t>{5});
}

TEST_F(VoxbeepDriverTest, EachBlockIsPlayedWholeWithInterruptsDisabledAndOnlyThen) {
    newMachine();
    EXPECT_EQ(run({writeFile("voice", rawFile(65000 + 70)), "3"}), 0);
    EXPECT_EQ(blockSampleCounts(3), (std::vector<size_t>{65000, 70}));
    for (const sim::PortWrite& w : result.portWrites) ASSERT_FALSE(w.interruptsEnabled);
    ASSERT_EQ(result.flagChanges.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(result.flagChanges[i].enabled, i % 2 == 1);
    EXPECT_TRUE(result.interruptsEnabled);
    EXPECT_EQ(result.openFiles, 0);
}

TEST_F(VoxbeepDriverTest, PortWritesAreEvenlyTimedAndThePortKeepsTheLastStep) {
    newMachine(0x4D);
    setup.settings.refreshPhase = sim::Settings::NoRefresh;  // the PC's refresh stretches some steps
    Bytes file = rawFile(0);
    for (uint8_t v : {0, 128, 255, 64, 191, 254}) file.push_back(v);
    EXPECT_EQ(run({writeFile("voice", file), "8"}), 0);
    const auto& writes = result.portWrites;
    ASSERT_EQ(writes.size(), 6u * 8);
    // Every step costs the same; only the step from one sample to the next
    // adds the loop and the routine's header and return.
    std::set<uint64_t> withinSample, betweenSamples;
    for (size_t i = 1; i < writes.size(); ++i)
        (i % 8 == 0 ? betweenSamples : withinSample).insert(writes[i].cycle - writes[i - 1].cycle);
    EXPECT_EQ(withinSample.size(), 1u);
    EXPECT_EQ(betweenSamples.size(), 1u);
    for (const sim::PortWrite& w : writes) {
        EXPECT_EQ(w.port, 0x61);
        EXPECT_TRUE(w.value == 0x4C || w.value == 0x4E);
    }
    // The last sample, 254, ends with an on-step; nothing restores the port.
    EXPECT_EQ(writes.back().value, 0x4E);
    EXPECT_EQ(result.port61, 0x4E);
}

TEST_F(VoxbeepDriverTest, AKeyTypedAheadLetsTheFirstBlockPlayInFull) {
    newMachine();
    setup.keys = {{0, "x"}};
    EXPECT_EQ(run({writeFile("voice", rawFile(65000 + 500)), "1"}), 0);
    EXPECT_EQ(blockSampleCounts(1), std::vector<size_t>{65000});
    EXPECT_EQ(result.keysLeft, "") << "the key is read, not left for the prompt";
}

TEST_F(VoxbeepDriverTest, AKeyDuringTheLastBlockIsReadAfterItEnds) {
    newMachine();
    setup.keys = {{2000, "q"}};  // well inside the only block
    EXPECT_EQ(run({writeFile("voice", rawFile(1000)), "2"}), 0);
    EXPECT_EQ(blockSampleCounts(2), std::vector<size_t>{1000});
    EXPECT_EQ(result.keysLeft, "");
}

TEST_F(VoxbeepDriverTest, OnlyTheFirstCharacterOfATwoCharacterKeyIsRead) {
    newMachine();
    setup.keys = {{0, std::string("\0\x3B", 2)}};  // F1
    EXPECT_EQ(run({writeFile("voice", rawFile(65000 + 10)), "1"}), 0);
    EXPECT_EQ(blockSampleCounts(1), std::vector<size_t>{65000});
    EXPECT_EQ(result.keysLeft, "\x3B");
}

TEST_F(VoxbeepDriverTest, CtrlCIsActedOnByDosAtThePollAfterTheBlock) {
    newMachine();
    setup.keys = {{0, "\x03"}};
    EXPECT_EQ(run({writeFile("voice", rawFile(65000 + 10)), "1"}), sim::Console::DosBreakExitStatus);
    EXPECT_EQ(out(), "generating code for 1 bits per sample...\n^C\r\n");
    EXPECT_EQ(blockSampleCounts(1), std::vector<size_t>{65000});
}

TEST_F(VoxbeepDriverTest, ABitsArgumentOtherThanZeroIsUsedUnchanged) {
    struct Case {
        const char* argument;
        const char* line;
    };
    for (Case c : {Case{"12x", "generating code for 12 bits per sample...\n"},
                   Case{"70000", "generating code for 4464 bits per sample...\n"}}) {
        newMachine();
        run({writeFile("voice", rawFile(0)), c.argument});
        EXPECT_EQ(out().substr(0, std::string(c.line).size()), c.line) << c.argument;
    }
}

}  // namespace
