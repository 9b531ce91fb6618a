// The voice file: an optional "LIST" table of block sizes, then unsigned
// 8-bit samples; and the reading of its blocks into InputBuffer.
#pragma once

#include <stdint.h>

#include "format/voice_format.h"

extern uint16_t BlockSizeList[BlockSizeListWords];   // the sizes in file order, the 0 included
extern uint16_t blockSizeCount;                      // words stored in BlockSizeList

// Consumes the first 4 bytes of the voice file and, after a "LIST" tag, the
// table of block sizes. Reports nothing.
void readVoiceHeader();

// Reads block `index` into the start of InputBuffer; returns the number of
// samples stored (never more than 65000), 0 when nothing is left to play.
uint16_t readBlock(uint16_t index);
