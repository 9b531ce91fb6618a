// What the files of the DOS platform share among themselves (and with the
// start-up code); the programs see platform.h alone.
//
// g++ -m16 emits 32-bit code run in real mode with operand-size prefixes, so
// near pointers are 32-bit values whose high word is 0, and CS = DS = ES = SS
// throughout. Far data is reached through FS, which the compiler never uses.
// Each BIOS or DOS service sits in its own small function whose constraints
// name every register the service reads or changes.
#pragma once

#include <stdint.h>

#include "platform.h"

// Set by the interrupt handlers (platform_interrupts.cpp), which reach them
// through CS.
extern "C" {
extern volatile uint8_t dosBreakPending;       // set by Ctrl-Break or Ctrl-C
extern volatile uint8_t dosCriticalErrorSeen;  // set by a device error
extern volatile uint16_t dosCriticalErrorCode; // its code (low byte of DI at INT 24h)
}

namespace dos {

// ------------------------------------------------ platform_interrupts.cpp --

// Puts the program's handlers on INT 1Bh and 23h (breaks raise
// dosBreakPending) / on INT 24h (device errors fail the call).
void hookBreakVectors();
void hookCriticalErrorVector();
// Puts back every vector hooked so far, before the program ends.
void restoreHookedVectors();

// --------------------------------------------------- platform_console.cpp --

// Notes the screen's size, page and colours found at start.
void startConsole();

}  // namespace dos
