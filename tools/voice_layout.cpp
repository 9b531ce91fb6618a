#include "voice_layout.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vox {

namespace {

const uint8_t ListTag[4] = {'L', 'I', 'S', 'T'};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// Adds `count` blocks of `size` to runs of equal sizes.
void addRun(std::vector<BlockRun>* runs, uint32_t size, uint64_t count) {
    if (!runs->empty() && runs->back().size == size) runs->back().count += count;
    else runs->push_back({size, count});
}

std::vector<BlockRun> runsOf(const std::vector<uint32_t>& sizes) {
    std::vector<BlockRun> runs;
    for (uint32_t size : sizes) addRun(&runs, size, 1);
    return runs;
}

// "65000 x3 1200": runs of equal sizes shortened, so an hour of raw samples
// stays one line.
std::string sizeRuns(const std::vector<BlockRun>& runs) {
    std::string text;
    for (const BlockRun& run : runs) {
        if (!text.empty()) text += ' ';
        text += std::to_string(run.size);
        if (run.count > 2) text += " x" + std::to_string(run.count);
        else if (run.count == 2) text += ' ' + std::to_string(run.size);
    }
    return text;
}

std::string duration(uint64_t samples) {
    double seconds = double(samples) / NominalRate;
    std::string text = format(seconds < 1 ? "%.3f s" : "%.2f s", seconds);
    if (seconds >= 60) text += format(" (%d:%04.1f)", int(seconds / 60), seconds - 60 * int(seconds / 60));
    return text;
}

}  // namespace

void scanVoiceBytes(VoiceScan* scan, const uint8_t* bytes, size_t count) {
    VoiceLayout& layout = scan->layout;
    layout.fileBytes += count;
    size_t i = 0;
    if (!scan->tagRead) {
        while (i < count && scan->pendingBytes < 4) scan->pending[scan->pendingBytes++] = bytes[i++];
        if (scan->pendingBytes < 4) return;
        scan->tagRead = true;
        scan->pendingBytes = 0;
        layout.listForm = std::memcmp(scan->pending, ListTag, 4) == 0;
        layout.startsWithLowerCaseTag = !layout.listForm && std::memcmp(scan->pending, "list", 4) == 0;
        layout.dataOffset = 4;
        scan->inData = !layout.listForm;
    }
    // Words up to the 0; the player keeps the first 199 sizes and reads past
    // the others.
    while (!scan->inData && i < count) {
        scan->pending[scan->pendingBytes++] = bytes[i++];
        if (scan->pendingBytes < 2) continue;
        scan->pendingBytes = 0;
        layout.dataOffset += 2;
        uint32_t word = scan->pending[0] | (scan->pending[1] << 8);
        if (word == 0) {
            layout.listEnded = true;
            scan->inData = true;
            break;
        }
        if (layout.listSizes.size() < MaxListedBlocks) layout.listSizes.push_back(word);
        else layout.droppedBytes += word;
        ++layout.listLength;
    }
    if (scan->inData) layout.dataBytes += count - i;
}

void skipVoiceData(VoiceScan* scan, uint64_t count) {
    scan->layout.fileBytes += count;
    scan->layout.dataBytes += count;
}

VoiceLayout finishVoiceScan(VoiceScan* scan) {
    VoiceLayout layout = scan->layout;
    // A file ended inside the tag or the list (a word cut off by the end
    // included) has no samples: the list ends there.
    if (!scan->inData) {
        layout.dataOffset = layout.fileBytes;
        layout.dataBytes = 0;
    }
    uint64_t left = layout.dataBytes;
    if (layout.listForm) {
        for (uint32_t listed : layout.listSizes) {
            // A size above the buffer comes in pieces, each a block of its own.
            for (uint32_t request = listed; request > 0 && left > 0; request -= std::min(request, MaxBlockBytes)) {
                uint32_t got = uint32_t(std::min<uint64_t>(std::min(request, MaxBlockBytes), left));
                addRun(&layout.playedRuns, got, 1);
                left -= got;
            }
        }
    } else {
        if (left / MaxBlockBytes > 0) addRun(&layout.playedRuns, MaxBlockBytes, left / MaxBlockBytes);
        if (left % MaxBlockBytes > 0) addRun(&layout.playedRuns, uint32_t(left % MaxBlockBytes), 1);
    }
    for (const BlockRun& run : layout.playedRuns) {
        layout.playedBlockCount += run.count;
        layout.playedSamples += run.count * run.size;
    }
    return layout;
}

VoiceLayout analyseVoiceFile(const std::vector<uint8_t>& bytes) {
    VoiceScan scan;
    scanVoiceBytes(&scan, bytes.data(), bytes.size());
    return finishVoiceScan(&scan);
}

std::string describeVoiceFile(const std::string& name, const VoiceLayout& layout) {
    std::string report = format("%s: %llu bytes, ", name.c_str(), (unsigned long long)layout.fileBytes);
    std::vector<std::string> notes;
    if (layout.listForm) {
        report += format("LIST form, %llu block size%s\n", (unsigned long long)layout.listLength,
                         layout.listLength == 1 ? "" : "s");
        if (!layout.listSizes.empty()) {
            report += "block sizes: " + sizeRuns(runsOf(layout.listSizes));
            if (layout.listLength > layout.listSizes.size())
                report += format(" and %llu more", (unsigned long long)(layout.listLength - layout.listSizes.size()));
            report += "\n";
        }
        uint64_t listed = 0;
        for (uint32_t size : layout.listSizes) listed += size;
        if (!layout.listEnded) {
            notes.push_back("the file ends inside the list (no terminating 0): the player takes the list as ended "
                            "there, and no sample bytes follow it");
        } else if (layout.listSizes.empty()) {
            notes.push_back("the list is empty (its first word is 0): nothing is played");
        }
        if (layout.listLength > MaxListedBlocks) {
            notes.push_back(format("the list holds %llu sizes, more than the player's %u: it reads them all but "
                                   "keeps the first %u, so the %llu bytes of the blocks after block %u are never "
                                   "played",
                                   (unsigned long long)layout.listLength, MaxListedBlocks, MaxListedBlocks,
                                   (unsigned long long)layout.droppedBytes, MaxListedBlocks - 1));
        }
        for (size_t i = 0; i < layout.listSizes.size(); ++i) {
            uint32_t size = layout.listSizes[i];
            if (size > MaxBlockBytes)
                notes.push_back(format("block %zu asks for %u bytes, more than the player's %u: it plays them in "
                                       "%u pieces, with a gap after each",
                                       i, size, MaxBlockBytes, (size + MaxBlockBytes - 1) / MaxBlockBytes));
        }
        if (layout.listEnded && listed > layout.dataBytes) {
            notes.push_back(format("the sizes add up to %llu bytes but %llu follow the list: playback ends where the "
                                   "data ends",
                                   (unsigned long long)listed, (unsigned long long)layout.dataBytes));
        } else if (layout.listEnded && listed < layout.dataBytes) {
            notes.push_back(format("the sizes add up to %llu bytes, %llu fewer than follow the list: the last %llu "
                                   "bytes are never played",
                                   (unsigned long long)listed, (unsigned long long)(layout.dataBytes - listed),
                                   (unsigned long long)(layout.dataBytes - listed)));
        }
        report += format("sample bytes: %llu, from offset %llu\n", (unsigned long long)layout.dataBytes,
                         (unsigned long long)layout.dataOffset);
    } else {
        report += format("raw form (no \"LIST\" tag): the first 4 bytes are skipped, the rest plays in blocks of %u\n",
                         MaxBlockBytes);
        report += format("sample bytes: %llu, from offset 4\n", (unsigned long long)layout.dataBytes);
        if (layout.startsWithLowerCaseTag)
            notes.push_back("the file begins with \"list\": only the upper-case \"LIST\" tag starts a block list");
    }
    if (layout.playedBlockCount == 0) {
        report += "player: plays nothing\n";
    } else {
        // The blocks are spelled out unless they are the listed sizes.
        bool asListed = layout.listForm && layout.listLength == layout.listSizes.size() &&
                        layout.playedRuns == runsOf(layout.listSizes);
        report += format("player: plays %llu samples, %s at 8000 samples/s, in %llu block%s%s%s\n",
                         (unsigned long long)layout.playedSamples, duration(layout.playedSamples).c_str(),
                         (unsigned long long)layout.playedBlockCount, layout.playedBlockCount == 1 ? "" : "s",
                         asListed ? "" : ": ", asListed ? "" : sizeRuns(layout.playedRuns).c_str());
        if (layout.playedBlockCount > 1)
            report += "        the sound pauses after each block while the next is read and the keyboard polled\n";
    }
    for (const std::string& note : notes) report += "note: " + note + "\n";
    return report;
}

std::vector<uint8_t> encodeListFile(const std::vector<uint8_t>& samples, const std::vector<uint32_t>& blockSizes) {
    std::vector<uint8_t> bytes(ListTag, ListTag + 4);
    for (uint32_t size : blockSizes) {
        bytes.push_back(uint8_t(size));
        bytes.push_back(uint8_t(size >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

std::vector<uint8_t> encodeRawFile(const std::vector<uint8_t>& samples) {
    // Four bytes the player skips: the mid level, which is not the tag.
    std::vector<uint8_t> bytes(4, 0x80);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

}  // namespace vox
