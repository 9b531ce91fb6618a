// The speaker routines: for every sample value, real-mode code that writes
// port 61h bitsPerSample times, a share of the writes proportional to the
// value setting the speaker data bit.
#pragma once

#include <stdint.h>

#include "format/voice_format.h"
#include "platform.h"

// The pieces every routine is assembled from.
const uint16_t RoutineHeaderSize = 7;  // MOV DX,0061h; MOV CH,on; MOV CL,off
const uint16_t SpeakerStepSize = 3;    // MOV AL,CH (or CL); OUT DX,AL
const uint16_t RoutineReturnSize = 1;  // RETF

extern uint8_t* const RoutineHeader;
extern const uint8_t* const SpeakerOnStep;
extern const uint8_t* const RoutineReturn;

extern FarAddress SampleRoutineTable[256];  // entry v: the routine of sample value v

// Bytes of a routine of `steps` steps: header, steps, return.
uint32_t routineSize(uint16_t steps);

// Reads port 61h once and sets the on and off values in RoutineHeader.
void captureSpeakerState();

// Prints the progress line and builds the 256 routines for bitsPerSample.
// When memory runs out it prints "out of memory at value %d" and ends the
// program with status 1.
void generateSampleRoutines();
