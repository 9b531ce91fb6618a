// voxbeep: plays a voice file through the PC speaker. The program's driver:
// the command line, the start-up steps and the playback loop.
#pragma once

#include <stdint.h>

#include "format/voice_format.h"
#include "platform.h"


extern FarAddress InputBuffer;  // the current block; the calibration's scratch before that
extern uint16_t bitsPerSample;  // speaker steps in every sample routine
extern FileHandle voiceFile;    // the voice file, open read-only

// The bits argument: a signed decimal (leading white space, optional sign,
// digits up to the first other character; none reads as 0), reduced to its
// low 16 bits.
uint16_t parseBitsArgument(const char* text);

// Plays the file named by argv[1]; ends the program itself.
[[noreturn]] void voxbeepMain(int argc, char** argv);
