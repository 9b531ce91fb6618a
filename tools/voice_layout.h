// The voice file as voxbeep reads it: an optional "LIST" table of 16-bit
// block sizes ended by a 0, then unsigned 8-bit samples; without the tag the
// first 4 bytes are skipped and the rest plays in blocks of 65000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voice_format.h"

namespace vox {

const uint32_t MaxBlockBytes = InputBufferSize;             // the player's input buffer
const uint32_t MaxListedBlocks = BlockSizeListWords - 1u;   // its table: the sizes and the 0
const unsigned NominalRate = 8000;     // samples per second with calibrated bits

// A stretch of blocks of one size.
struct BlockRun {
    uint32_t size;
    uint64_t count;
    bool operator==(const BlockRun& other) const { return size == other.size && count == other.count; }
};

// What a file's bytes say, and the blocks the player makes of them.
struct VoiceLayout {
    uint64_t fileBytes = 0;
    bool listForm = false;
    bool startsWithLowerCaseTag = false;  // "list": raw form, perhaps not meant so
    // LIST form: the sizes before the terminating 0 that the player keeps
    // (the first 199), how many the list holds in all, and what the sizes
    // after the 199th add up to.
    std::vector<uint32_t> listSizes;
    uint64_t listLength = 0;
    uint64_t droppedBytes = 0;
    bool listEnded = false;    // a 0 came before the end of the file
    uint64_t dataOffset = 0;   // first sample byte
    uint64_t dataBytes = 0;    // bytes from there to the end of the file
    // What each readBlock call of the player delivers, in order, up to the
    // first empty one, as runs of equal sizes: each block a stretch of
    // sound, with a gap after it.
    std::vector<BlockRun> playedRuns;
    uint64_t playedBlockCount = 0;
    uint64_t playedSamples = 0;
};

// Reads a voice file piece by piece in bounded memory: the tag and the list
// are taken apart as they come; once the samples are reached the rest only
// counts, so a caller that knows the length may skip them.
struct VoiceScan {
    VoiceLayout layout;
    uint8_t pending[4] = {};  // the tag, or half a word of the list
    size_t pendingBytes = 0;
    bool tagRead = false;
    bool inData = false;
};

void scanVoiceBytes(VoiceScan* scan, const uint8_t* bytes, size_t count);
// Counts `count` sample bytes not read (only once scan->inData).
void skipVoiceData(VoiceScan* scan, uint64_t count);
// The layout of what was scanned, the file having ended there.
VoiceLayout finishVoiceScan(VoiceScan* scan);

VoiceLayout analyseVoiceFile(const std::vector<uint8_t>& bytes);

// The voxinfo report: form, sizes, samples, duration and what the player
// does with the file, its special cases spelled out.
std::string describeVoiceFile(const std::string& name, const VoiceLayout& layout);

// A LIST-form file with these block sizes (and its 0), or a raw-form one.
std::vector<uint8_t> encodeListFile(const std::vector<uint8_t>& samples, const std::vector<uint32_t>& blockSizes);
std::vector<uint8_t> encodeRawFile(const std::vector<uint8_t>& samples);

}  // namespace vox
