// voxinfo on the telling voice files: the blocks it says the player makes
// are the blocks voxbeep's own reader delivers, and its report names each
// special case.
#include <gtest/gtest.h>

#include <algorithm>

#include "machine.h"
#include "tools_support.h"
#include "voice_file.h"
#include "voice_layout.h"
#include "voxbeep.h"

using namespace toolstest;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes tag(const char* text) { return Bytes(text, text + 4); }
Bytes words(std::initializer_list<uint32_t> list) {
    Bytes bytes;
    for (uint32_t w : list) bytes.push_back(uint8_t(w)), bytes.push_back(uint8_t(w >> 8));
    return bytes;
}
Bytes samples(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

struct EdgeCase {
    const char* name;
    Bytes file;
    std::vector<uint32_t> blocks;  // what the player plays
    const char* note;              // part of the report, or ""
};

std::vector<EdgeCase> edgeCases() {
    Bytes manySizes = tag("LIST");
    for (int i = 0; i < 201; ++i) manySizes = manySizes + words({1});
    Bytes farTooManySizes = tag("LIST") + Bytes(2 * 100000, 1);  // sizes of 257
    return {
        {"emptyList", tag("LIST") + words({0}) + samples(10), {}, "the list is empty"},
        {"sizeAboveTheData", tag("LIST") + words({1000, 0}) + samples(300), {300}, "playback ends where the data"},
        {"sizesBelowTheData", tag("LIST") + words({3, 2, 0}) + samples(10), {3, 2}, "the last 5 bytes are never"},
        {"fullBuffer", Bytes{'L', 'I', 'S', 'T', 0xE8, 0xFD, 0, 0} + samples(65000), {65000}, ""},
        {"lowerCaseTag", tag("list") + samples(10), {10}, "only the upper-case"},
        {"otherTag", tag("LISX") + samples(10), {10}, ""},
        {"rawFourBytes", samples(4), {}, ""},
        {"threeBytes", Bytes{'L', 'I', 'S'}, {}, ""},
        {"rawTwoBlocks", samples(65005), {65000, 1}, ""},
        {"moreThan199Sizes", manySizes + words({0}) + samples(300), std::vector<uint32_t>(199, 1),
         "keeps the first 199, so the 2 bytes"},
        {"farMoreThan199Sizes", farTooManySizes + words({0}) + samples(60000), std::vector<uint32_t>(199, 257),
         "the list holds 100000 sizes, more than the player's 199: it reads them all but keeps the first 199, so "
         "the 25648857 bytes"},
        {"listNotEnded", tag("LIST") + words({5}) + Bytes{3}, {}, "the file ends inside the list"},
        {"sizeAbove65000", tag("LIST") + words({65535, 10, 0}) + samples(65540), {65000, 535, 5},
         "block 0 asks for 65535 bytes, more than the player's 65000: it plays them in 2 pieces"},
    };
}

// Entry of a stand-in program: voxbeep's own reader over the file.
std::vector<uint32_t> readerBlocks;
void readBlocksEntry(int, char** argv) {
    if (dosOpenFile(argv[1], OpenReadOnly, &voiceFile) != 0 || !allocateBlock(InputBufferSize, &InputBuffer))
        endProgram(2);
    readVoiceHeader();
    for (uint16_t index = 0; index < 1000; ++index) {
        uint32_t size = readBlock(index);
        if (size == 0) break;
        readerBlocks.push_back(size);
    }
    endProgram(0);
}

std::vector<uint32_t> blocksThePlayerReads(const std::string& path) {
    readerBlocks.clear();
    sim::MachineOptions options;
    options.captureOutput = true;
    options.scriptedKeyboard = true;
    sim::Machine machine(sim::Settings(), options);
    EXPECT_EQ(machine.run(readBlocksEntry, {"reader", path}), 0);
    return readerBlocks;
}

TEST(Voxinfo, PlayedBlocksAreThoseOfThePlayersReader) {
    ScratchDirectory scratch;
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        writeBytes(scratch / c.name, c.file);
        vox::VoiceLayout layout = vox::analyseVoiceFile(c.file);
        EXPECT_EQ(playedBlocks(layout), c.blocks);
        EXPECT_EQ(blocksThePlayerReads(scratch / c.name), c.blocks);
    }
}

TEST(Voxinfo, ReportNamesTheSpecialCases) {
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        std::string report = vox::describeVoiceFile(c.name, vox::analyseVoiceFile(c.file));
        if (*c.note) {
            EXPECT_NE(report.find("note: "), std::string::npos) << report;
            EXPECT_NE(report.find(c.note), std::string::npos) << report;
        } else {
            EXPECT_EQ(report.find("note: "), std::string::npos) << report;
        }
        if (c.blocks.empty()) {
            EXPECT_NE(report.find("player: plays nothing"), std::string::npos) << report;
        }
    }
}

TEST(Voxinfo, ReportsFormSizesSamplesAndDuration) {
    ScratchDirectory scratch;
    writeBytes(scratch / "two.vxb", tag("LIST") + words({12000, 4000, 0}) + samples(16000));
    writeBytes(scratch / "raw.vxb", samples(4 + 130000 + 8000));
    Outcome outcome =
        run(scratch, std::string(VOXINFO_PATH) + " " + (scratch / "two.vxb") + " " + (scratch / "raw.vxb"));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const char* line : {"two.vxb: 16010 bytes, LIST form, 2 block sizes\n", "block sizes: 12000 4000\n",
                             "player: plays 16000 samples, 2.00 s at 8000 samples/s, in 2 blocks",
                             "raw.vxb: 138004 bytes, raw form", "player: plays 138000 samples, 17.25 s at 8000 "
                             "samples/s, in 3 blocks: 65000 65000 8000\n"})
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
}

TEST(Voxinfo, UnreadableFileGivesItsMessageAndStatus) {
    ScratchDirectory scratch;
    writeBytes(scratch / "good.vxb", tag("LIST") + words({3, 0}) + samples(3));
    Outcome outcome =
        run(scratch, std::string(VOXINFO_PATH) + " " + (scratch / "missing.vxb") + " " + (scratch / "good.vxb"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("voxinfo: cannot read '" + (scratch / "missing.vxb") + "': No such file"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.out.find("good.vxb"), std::string::npos);  // the others are still described
    EXPECT_EQ(run(scratch, VOXINFO_PATH).status, 2);
}

// The file read in pieces of every size from one byte: the same layout as
// read whole, whatever falls across a boundary (the tag, half a word).
TEST(Voxinfo, LayoutDoesNotDependOnHowTheFileArrives) {
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        std::string whole = vox::describeVoiceFile(c.name, vox::analyseVoiceFile(c.file));
        for (size_t piece : {1, 3, 4096}) {
            vox::VoiceScan scan;
            for (size_t at = 0; at < c.file.size(); at += piece)
                vox::scanVoiceBytes(&scan, c.file.data() + at, std::min(piece, c.file.size() - at));
            EXPECT_EQ(vox::describeVoiceFile(c.name, vox::finishVoiceScan(&scan)), whole) << "pieces of " << piece;
        }
    }
}

// A FIFO has no length to look up: read through, it gets the report of the
// file itself.
TEST(Voxinfo, PipedFileGetsTheSameReport) {
    ScratchDirectory scratch;
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        writeBytes(scratch / "file", c.file);
        Outcome direct = run(scratch, std::string(VOXINFO_PATH) + " " + (scratch / "file"));
        for (const char* name : {"/dev/stdin", "-"}) {
            Outcome piped = run(scratch, "(cat " + (scratch / "file") + " | " + VOXINFO_PATH + " " + name + ")");
            ASSERT_EQ(piped.status, 0) << piped.err;
            EXPECT_EQ(piped.out.substr(piped.out.find(':')), direct.out.substr(direct.out.find(':')));
        }
    }
}

// Files of /proc and /sys have a size the kernel guesses (0, or 4096 for a
// /proc/cpuinfo of 20 KB): voxinfo reads them through, as voxbeep does.
TEST(Voxinfo, PseudoFilesAreReadToTheirEnd) {
    ScratchDirectory scratch;
    for (const char* path : {"/proc/cpuinfo", "/proc/self/limits", "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(path);
        const size_t length = readBytes(path).size();
        if (length == 0) continue;  // not on this machine
        Outcome outcome = run(scratch, std::string(VOXINFO_PATH) + " " + path);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out.rfind(std::string(path) + ": " + std::to_string(length) + " bytes,", 0), 0u)
            << outcome.out;
    }
}

// A WAV file given for a voice file: described as voxbeep plays it (raw
// samples, its header too), with a note on the error stream of what it is
// and how to convert it.
TEST(Voxinfo, AWaveFileIsDescribedWithANote) {
    ScratchDirectory scratch;
    writeWav(scratch / "speech.wav", std::vector<float>(800, 0.25f), 8000);
    Outcome outcome = run(scratch, std::string(VOXINFO_PATH) + " " + (scratch / "speech.wav"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.out.find("raw form"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "voxinfo: '" + (scratch / "speech.wav") +
                               "' is a RIFF WAVE file, not a voice file: voxbeep plays its bytes as raw samples; make "
                               "a voice file of it with voxmake '" + (scratch / "speech.wav") + "' OUT.vxb\n");
}

TEST(Voxinfo, ABadCommandLineInOneLineWithAPointerToHelp) {
    ScratchDirectory scratch;
    for (const char* arguments : {"", " -x", " --verbose file.vxb"}) {
        SCOPED_TRACE(arguments);
        Outcome outcome = run(scratch, std::string(VOXINFO_PATH) + arguments);
        EXPECT_EQ(outcome.status, 2);
        const size_t lineEnd = outcome.err.find('\n');
        EXPECT_EQ(outcome.err.rfind("voxinfo: ", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.err.substr(lineEnd + 1), "Try 'voxinfo --help' for more information.\n") << outcome.err;
    }
}

// /dev/zero is an endless raw-form file: refused once 4 GiB have been read,
// and the next file is still described.
TEST(Voxinfo, EndlessStreamIsRefused) {
    ScratchDirectory scratch;
    writeBytes(scratch / "good.vxb", tag("LIST") + words({3, 0}) + samples(3));
    Outcome outcome = run(scratch, std::string(VOXINFO_PATH) + " /dev/zero " + (scratch / "good.vxb"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("voxinfo: '/dev/zero' goes on past 4294967296 bytes without ending"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out.find("/dev/zero"), std::string::npos);
    EXPECT_NE(outcome.out.find("good.vxb: 11 bytes, LIST form"), std::string::npos) << outcome.out;
}

// A regular file of 4 GiB or more has a length of its own: described, not
// taken for an endless stream (a sparse file costs no disk).
TEST(Voxinfo, ARegularFileOfMoreThan4GiBIsDescribed) {
    ScratchDirectory scratch;
    const std::string big = scratch / "big.vxb";
    writeBytes(big, tag("RAW0"));
    std::filesystem::resize_file(big, (uint64_t(5) << 30) + 4);
    Outcome outcome = run(scratch, std::string(VOXINFO_PATH) + " " + big);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("player: plays 5368709120 samples"), std::string::npos) << outcome.out;
}

}  // namespace
