// Voice files of both forms at their edges, played on the simulated PC: which
// blocks are played, with how many samples, and which bytes.
#include <string>
#include <vector>

#include "voice_file.h"
#include "voxbeep_fixture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes listFile(const std::vector<uint16_t>& words, const Bytes& samples) {
    Bytes file = {'L', 'I', 'S', 'T'};
    for (uint16_t w : words) {
        file.push_back(uint8_t(w));
        file.push_back(uint8_t(w >> 8));
    }
    file.insert(file.end(), samples.begin(), samples.end());
    return file;
}

Bytes counting(size_t count, uint8_t first = 1) {
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(uint8_t(first + i));
    return bytes;
}

class VoiceFileTest : public VoxbeepTest {
protected:
    // The next run brings back the block size table as the reader left it.
    void newMachine() {
        VoxbeepTest::newMachine();
        setup.inspect = [](sim::Machine&) {
            return std::string(reinterpret_cast<const char*>(BlockSizeList), blockSizeCount * sizeof(uint16_t));
        };
    }

    std::vector<uint16_t> blockSizeTable() const {
        std::vector<uint16_t> table(result.inspected.size() / sizeof(uint16_t));
        result.inspected.copy(reinterpret_cast<char*>(table.data()), table.size() * sizeof(uint16_t));
        return table;
    }

    // Plays the file with one step a sample; returns the sample counts of the
    // blocks.
    std::vector<size_t> play(const Bytes& file) {
        newMachine();
        EXPECT_EQ(run({writeFile("voice", file), "1"}), 0);
        EXPECT_EQ(out(), "generating code for 1 bits per sample...\n");
        return blockSampleCounts(1);
    }

    // Plays the file with 255 steps a sample; returns the values played.
    Bytes values(const Bytes& file) {
        newMachine();
        EXPECT_EQ(run({writeFile("voice", file), "255"}), 0);
        return playedValues();
    }
};

typedef std::vector<size_t> Counts;

TEST_F(VoiceFileTest, BlocksOfTheListForm) {
    EXPECT_EQ(play(listFile({0}, counting(10))), Counts{});
    EXPECT_EQ(play(listFile({1000, 0}, counting(300))), Counts{300});
    EXPECT_EQ(play(listFile({3, 2, 0}, counting(10))), (Counts{3, 2}));
    // Sizes that add up to more than the file holds: a short last block.
    EXPECT_EQ(play(listFile({4, 4, 4, 0}, counting(10))), (Counts{4, 4, 2}));
}

TEST_F(VoiceFileTest, ListSamplesFollowTheTerminatingZeroAndUnlistedBytesAreNeverPlayed) {
    EXPECT_EQ(values(listFile({3, 2, 0}, counting(10, 100))), (Bytes{100, 101, 102, 103, 104}));
}

TEST_F(VoiceFileTest, SizeBytesAreLittleEndianUnsigned) {
    Bytes file = {'L', 'I', 'S', 'T', 0xE8, 0xFD, 0x00, 0x00};  // 65000, then the end of the list
    Bytes samples = counting(65010);
    file.insert(file.end(), samples.begin(), samples.end());
    EXPECT_EQ(play(file), Counts{65000});
}

TEST_F(VoiceFileTest, RawFormPlaysFromTheFifthByteInBlocksOf65000) {
    EXPECT_EQ(play(counting(65004)), Counts{65000});
    EXPECT_EQ(play(counting(65005)), (Counts{65000, 1}));
    EXPECT_EQ(values(Bytes{9, 9, 9, 9, 7, 0, 255}), (Bytes{7, 0, 255}));
}

TEST_F(VoiceFileTest, AnythingButTheExactTagIsRaw) {
    for (Bytes head : {Bytes{'l', 'i', 's', 't'}, Bytes{0x4C, 0x49, 0x53, 0x58}}) {
        Bytes file = head;
        file.insert(file.end(), {0x03, 0x00, 0x00, 0x00, 50});
        EXPECT_EQ(values(file), (Bytes{3, 0, 0, 0, 50}));
    }
}

TEST_F(VoiceFileTest, FilesTooShortToPlay) {
    for (size_t length = 0; length <= 4; ++length) EXPECT_EQ(play(counting(length, 0x20)), Counts{}) << length;
    EXPECT_EQ(play(Bytes{0x4C, 0x49, 0x53}), Counts{});
    EXPECT_EQ(play(Bytes{'L', 'I', 'S', 'T'}), Counts{});
}

TEST_F(VoiceFileTest, AListEndedByTheEndOfTheFileEndsThere) {
    // No terminating 0, and half a word at the end: the reader must not wait
    // for a word that never comes.
    EXPECT_EQ(play(Bytes{'L', 'I', 'S', 'T', 5, 0, 6}), Counts{});
    EXPECT_EQ(blockSizeTable(), (std::vector<uint16_t>{5, 0}));
}

TEST_F(VoiceFileTest, AListOfMoreThan199SizesKeepsThe199AndStartsTheSamplesAfterItsZero) {
    std::vector<uint16_t> sizes(250, 1);
    sizes.push_back(0);
    Bytes samples = counting(300);
    Bytes played = values(listFile(sizes, samples));
    EXPECT_EQ(played, Bytes(samples.begin(), samples.begin() + 199));
    std::vector<uint16_t> table = blockSizeTable();
    ASSERT_EQ(table.size(), 200u);
    EXPECT_EQ(table[198], 1);
    EXPECT_EQ(table[199], 0);
}

TEST_F(VoiceFileTest, AnEntryAbove65000IsPlayedInPiecesThatFitTheBuffer) {
    EXPECT_EQ(play(listFile({65535, 2, 0}, counting(65600))), (Counts{65000, 535, 2}));
}

TEST_F(VoiceFileTest, EveryByteValueIsASample) {
    Bytes all = counting(256, 0);
    Bytes file = {0, 0, 0, 0};
    file.insert(file.end(), all.begin(), all.end());
    EXPECT_EQ(values(file), all);
}

}  // namespace
