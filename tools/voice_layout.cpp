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

// "65000 x3 1200": runs of equal sizes shortened, so an hour of raw samples
// stays one line.
std::string sizeRuns(const std::vector<uint32_t>& sizes) {
    std::string text;
    for (size_t i = 0; i < sizes.size();) {
        size_t run = 1;
        while (i + run < sizes.size() && sizes[i + run] == sizes[i]) ++run;
        if (!text.empty()) text += ' ';
        text += std::to_string(sizes[i]);
        if (run > 2) text += " x" + std::to_string(run);
        else if (run == 2) text += ' ' + std::to_string(sizes[i]);
        i += run;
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

VoiceLayout analyseVoiceFile(const std::vector<uint8_t>& bytes) {
    VoiceLayout layout;
    layout.fileBytes = bytes.size();
    layout.listForm = bytes.size() >= 4 && std::memcmp(bytes.data(), ListTag, 4) == 0;
    layout.startsWithLowerCaseTag = bytes.size() >= 4 && !layout.listForm && std::memcmp(bytes.data(), "list", 4) == 0;
    uint64_t position = std::min<uint64_t>(4, bytes.size());
    std::vector<uint32_t> requests;  // the sizes readBlock asks for, in order
    if (layout.listForm) {
        // Words up to the 0; a word cut off by the end of the file ends the
        // list, as does the end itself.
        while (position + 2 <= bytes.size()) {
            uint32_t word = bytes[position] | (bytes[position + 1] << 8);
            position += 2;
            if (word == 0) {
                layout.listEnded = true;
                break;
            }
            layout.listSizes.push_back(word);
        }
        if (!layout.listEnded) position = bytes.size();
        size_t kept = std::min<size_t>(layout.listSizes.size(), MaxListedBlocks);
        for (size_t i = 0; i < kept; ++i) {
            // A size above the buffer comes in pieces, each a block of its own.
            for (uint32_t left = layout.listSizes[i]; left > 0; left -= std::min(left, MaxBlockBytes))
                requests.push_back(std::min(left, MaxBlockBytes));
        }
    }
    layout.dataOffset = position;
    layout.dataBytes = bytes.size() - position;
    uint64_t left = layout.dataBytes;
    if (layout.listForm) {
        for (uint32_t request : requests) {
            uint32_t got = uint32_t(std::min<uint64_t>(request, left));
            if (got == 0) break;
            layout.playedBlocks.push_back(got);
            left -= got;
        }
    } else {
        for (; left > 0; left -= std::min<uint64_t>(left, MaxBlockBytes))
            layout.playedBlocks.push_back(uint32_t(std::min<uint64_t>(left, MaxBlockBytes)));
    }
    for (uint32_t block : layout.playedBlocks) layout.playedSamples += block;
    return layout;
}

std::string describeVoiceFile(const std::string& name, const VoiceLayout& layout) {
    std::string report = format("%s: %llu bytes, ", name.c_str(), (unsigned long long)layout.fileBytes);
    std::vector<std::string> notes;
    if (layout.listForm) {
        report += format("LIST form, %zu block size%s\n", layout.listSizes.size(),
                         layout.listSizes.size() == 1 ? "" : "s");
        if (!layout.listSizes.empty()) report += "block sizes: " + sizeRuns(layout.listSizes) + "\n";
        uint64_t listed = 0;
        for (size_t i = 0; i < layout.listSizes.size() && i < MaxListedBlocks; ++i) listed += layout.listSizes[i];
        if (!layout.listEnded) {
            notes.push_back("the file ends inside the list (no terminating 0): the player takes the list as ended "
                            "there, and no sample bytes follow it");
        } else if (layout.listSizes.empty()) {
            notes.push_back("the list is empty (its first word is 0): nothing is played");
        }
        if (layout.listSizes.size() > MaxListedBlocks) {
            uint64_t dropped = 0;
            for (size_t i = MaxListedBlocks; i < layout.listSizes.size(); ++i) dropped += layout.listSizes[i];
            notes.push_back(format("the list holds %zu sizes, more than the player's %u: it reads them all but keeps "
                                   "the first %u, so the %llu bytes of the blocks after block %u are never played",
                                   layout.listSizes.size(), MaxListedBlocks, MaxListedBlocks,
                                   (unsigned long long)dropped, MaxListedBlocks - 1));
        }
        for (size_t i = 0; i < layout.listSizes.size() && i < MaxListedBlocks; ++i) {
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
    if (layout.playedBlocks.empty()) {
        report += "player: plays nothing\n";
    } else {
        // The blocks are spelled out unless they are the listed sizes.
        bool asListed = layout.listForm && layout.playedBlocks == layout.listSizes;
        report += format("player: plays %llu samples, %s at 8000 samples/s, in %zu block%s%s%s\n",
                         (unsigned long long)layout.playedSamples, duration(layout.playedSamples).c_str(),
                         layout.playedBlocks.size(), layout.playedBlocks.size() == 1 ? "" : "s",
                         asListed ? "" : ": ", asListed ? "" : sizeRuns(layout.playedBlocks).c_str());
        if (layout.playedBlocks.size() > 1)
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
