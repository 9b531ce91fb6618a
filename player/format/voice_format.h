// The figures a voice file is made to: the player's and the file makers'
// (voxmake, voxinfo) common ground, without the player's code or state.
#pragma once

#include <stdint.h>

// Samples in one block: the player's input buffer (decimal, not 64 KiB).
const uint16_t InputBufferSize = 65000;
// The LIST table's words that the player keeps: 199 sizes and the
// terminating 0.
const uint16_t BlockSizeListWords = 200;
// The largest count of speaker steps a sample: a routine of 3n + 8 bytes
// must fit one 64 KiB segment.
const uint16_t MaxBitsPerSample = 21842;
