// The one interface through which voxbeep and trackcopy reach the machine.
//
// Two implementations exist: the simulated PC (platform/sim, Linux) and real
// DOS (platform/dos, a .COM program). The programs include this header and
// nothing else of the machine, so it stays freestanding: fixed-width integers
// and <stdarg.h> only.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// A real-mode far address, laid out as an indirect far call reads it:
// 16-bit offset first, then the 16-bit segment.
struct FarAddress {
    uint16_t offset;
    uint16_t segment;
};

// ---------------------------------------------------------------- memory --

// Takes a zero-filled block of `size` bytes from conventional memory; the
// block starts at offset 0 of its own paragraph. Returns false when the heap
// cannot supply it. Blocks are never given back.
bool allocateBlock(uint16_t size, FarAddress* block);

// Like allocateBlock, for a transfer area of the BIOS diskette service: the
// block never straddles a 64 KiB physical boundary (the DMA controller cannot
// cross one).
bool allocateDiskBuffer(uint16_t size, FarAddress* block);

void writeFarBytes(FarAddress block, uint16_t offset, const uint8_t* bytes, uint16_t count);
uint8_t readFarByte(FarAddress block, uint16_t offset);
void readFarBytes(FarAddress block, uint16_t offset, uint8_t* bytes, uint16_t count);

// ------------------------------------------------------------- processor --

// Far-calls generated code at `entry`; it returns by RETF. On DOS it takes
// the real processor's time. On the simulated PC it costs the cycles of the
// called code's instructions, its RETF included, on the chosen CPU model, plus
// one pass of a fixed loop that stands for the caller's own code around the
// call (fetching a sample byte, looking up its routine, the CALL FAR), priced
// on the same model: the caller runs on the host and is not timed itself.
void farCall(FarAddress entry);

void disableInterrupts();  // CLI
void enableInterrupts();   // STI

uint8_t readPort(uint16_t port);  // IN AL,DX

// --------------------------------------------------------------- the BIOS --

// INT 1Ah function 00h: ticks since midnight (CX high word, DX low word).
uint32_t readTickCount();

// The register record of a BIOS call: AX, BX, CX, DX, BP, SI, DI, DS, ES,
// Flags, in this order.
struct InterruptRegisters {
    uint16_t ax, bx, cx, dx, bp, si, di, ds, es, flags;
};

// INT 13h: loads AX..ES from `registers` (Flags is not loaded), raises the
// interrupt and stores all ten words back, Flags as the service left them.
void callInterrupt13(InterruptRegisters* registers);

// ------------------------------------------------------------------- DOS --

typedef uint16_t FileHandle;

// File services return 0 on success, else the DOS error code of the refused
// call (2 file not found, 3 path not found, 4 too many open files, 5 access
// denied, ...), or CriticalErrorFlag | n when the device reported DOS
// critical error n (0 write-protected, 2 drive not ready, ...).
const uint16_t CriticalErrorFlag = 0x100;

const uint8_t OpenReadOnly = 0;   // access modes of function 3Dh
const uint8_t OpenReadWrite = 2;

uint16_t dosCreateFile(const char* name, FileHandle* handle);                     // 3Ch
uint16_t dosOpenFile(const char* name, uint8_t accessMode, FileHandle* handle);  // 3Dh
uint16_t dosReadFile(FileHandle handle, FarAddress buffer, uint16_t count, uint16_t* transferred);   // 3Fh
uint16_t dosWriteFile(FileHandle handle, FarAddress buffer, uint16_t count, uint16_t* transferred);  // 40h
uint16_t dosCloseFile(FileHandle handle);                                        // 3Eh
uint16_t dosDeleteFile(const char* name);                                        // 41h

// Function 0Bh: true when a character waits on standard input. DOS checks
// for a pending Ctrl-C or Ctrl-Break here.
bool dosKeyWaiting();
// Function 07h: one character from standard input, no echo, no break check.
uint8_t dosReadKey();

// Formatted output to standard output / standard error. Understands %s, %c,
// %d, %u, %x and %X with an optional 0 flag and width (for example %03d).
void printOut(const char* format, ...);
void printError(const char* format, ...);

// Function 4Ch: flushes the output, closes open files and ends the program.
[[noreturn]] void endProgram(uint8_t status);

// --------------------------------------------------------------- console --
// Straight to the screen at the cursor, not through standard output.

// Colours below 16 are a steady foreground, 16 and above the foreground
// colour mod 16 blinking; the background stays the one found at start.
void setTextColour(uint8_t colour);
// Writes text at the cursor in the current colour; character 7 rings the bell
// and takes no place on the screen.
void writeText(const char* text);
void writeLineBreak();  // CR LF, scrolling at the bottom
// Column and row of the cursor, counted from 1.
void queryCursor(uint8_t* column, uint8_t* row);
// Moves the cursor; a position outside the screen is ignored.
void moveCursor(uint8_t column, uint8_t row);
// Reads one line from the keyboard with echo, ended by Return (whose echo is a
// line break). Keeps at most `capacity` characters plus a terminating zero;
// the rest of the line is skipped.
void readLine(char* line, uint8_t capacity);

// From this call on, Ctrl-Break (and Ctrl-C) raise a flag that the next
// console operation acts on: typeahead discarded, "^C" and a line break shown,
// and the program ended with `status`. Without it DOS's own break handling
// stands (a break seen at function 0Bh ends the program).
void catchBreak(uint8_t status);

// From this call on, a device error on a file operation asks the user nothing
// and fails the call (its result carries CriticalErrorFlag | n).
void failOnCriticalError();
