// DOS's file services and standard streams on real DOS (INT 21h), the
// keyboard through standard input, and the program's end.
#include "dos_platform.h"
#include "format.h"

namespace {

struct Registers {
    uint16_t ax, bx, cx, dx;
};

// INT 21h with AX..DX; true when DOS set the carry flag (AX then holds the
// error code).
__attribute__((noinline)) bool callDos(Registers& r) {
    bool carry;
    asm volatile("int $0x21" : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(carry) : : "cc", "memory");
    return carry;
}

// INT 21h with DS:DX pointing at a far buffer in segment `bufferSegment`.
bool callDosWithBuffer(Registers& r, uint16_t bufferSegment) {
    bool carry;
    asm volatile("pushw %%ds\n\tmovw %w[segment], %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(carry)
                 : [segment] "S"(bufferSegment)
                 : "cc", "memory");
    return carry;
}

uint16_t nearOffset(const char* name) { return uint16_t(reinterpret_cast<uintptr_t>(name)); }

// The handles this program opened for writing (created, or opened with
// access mode 1 or 2), one bit each.
uint8_t writableHandles[32];

void noteHandle(uint16_t handle, bool writable) {
    if (handle >= 256) return;
    if (writable) writableHandles[handle / 8] = uint8_t(writableHandles[handle / 8] | (1u << (handle % 8)));
    else writableHandles[handle / 8] = uint8_t(writableHandles[handle / 8] & ~(1u << (handle % 8)));
}

bool openForWriting(uint16_t handle) { return handle < 256 && (writableHandles[handle / 8] >> (handle % 8)) & 1; }

const uint16_t AccessDenied = 5;

// The critical-error handler's report outranks DOS's own code (DOS then
// says only 83h, "fail on INT 24h").
uint16_t fileResult(bool carry, uint16_t ax) {
    if (dosCriticalErrorSeen) return uint16_t(CriticalErrorFlag | (dosCriticalErrorCode & 0xFF));
    return carry ? ax : 0;
}

// A write of 0 bytes would truncate a file at its position: none is made.
void writeToHandle(uint16_t handle, const char* text, uint16_t length) {
    if (length == 0) return;
    Registers r = {0x4000, handle, length, nearOffset(text)};
    callDos(r);
}

// DOS text ends lines with CR LF.
void printTo(uint16_t handle, const char* format, va_list arguments) {
    char text[256];
    size_t length = formatText(text, sizeof text, format, arguments);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\n') continue;
        writeToHandle(handle, text + start, uint16_t(i - start));
        writeToHandle(handle, "\r\n", 2);
        start = i + 1;
    }
    writeToHandle(handle, text + start, uint16_t(length - start));
}

}  // namespace

// -------------------------------------------------------------------- files --

uint16_t dosCreateFile(const char* name, FileHandle* handle) {
    dosCriticalErrorSeen = 0;
    Registers r = {0x3C00, 0, 0, nearOffset(name)};  // CX = 0: normal attributes
    bool carry = callDos(r);
    if (!carry) *handle = r.ax;
    if (!carry) noteHandle(r.ax, true);
    return fileResult(carry, r.ax);
}

uint16_t dosOpenFile(const char* name, uint8_t accessMode, FileHandle* handle) {
    dosCriticalErrorSeen = 0;
    Registers r = {uint16_t(0x3D00 | accessMode), 0, 0, nearOffset(name)};
    bool carry = callDos(r);
    if (!carry) *handle = r.ax;
    if (!carry) noteHandle(r.ax, (accessMode & 7) != OpenReadOnly);
    return fileResult(carry, r.ax);
}

uint16_t dosReadFile(FileHandle handle, FarAddress buffer, uint16_t count, uint16_t* transferred) {
    dosCriticalErrorSeen = 0;
    Registers r = {0x3F00, handle, count, buffer.offset};
    bool carry = callDosWithBuffer(r, buffer.segment);
    *transferred = carry ? 0 : r.ax;
    return fileResult(carry, r.ax);
}

uint16_t dosWriteFile(FileHandle handle, FarAddress buffer, uint16_t count, uint16_t* transferred) {
    dosCriticalErrorSeen = 0;
    Registers r = {0x4000, handle, count, buffer.offset};
    bool carry = callDosWithBuffer(r, buffer.segment);
    *transferred = carry ? 0 : r.ax;
    // DOS stores fewer bytes on a full disk, none when it is full already.
    // DOSBox Staging refuses the write that stores none (the host's disk
    // full at the boundary of a write) with "access denied", which DOS
    // never gives a handle open for writing: that is the full disk.
    if (carry && r.ax == AccessDenied && !dosCriticalErrorSeen && openForWriting(handle)) return 0;
    return fileResult(carry, r.ax);
}

uint16_t dosCloseFile(FileHandle handle) {
    dosCriticalErrorSeen = 0;
    Registers r = {0x3E00, handle, 0, 0};
    bool carry = callDos(r);
    if (!carry) noteHandle(handle, false);
    return fileResult(carry, r.ax);
}

uint16_t dosDeleteFile(const char* name) {
    dosCriticalErrorSeen = 0;
    Registers r = {0x4100, 0, 0, nearOffset(name)};
    bool carry = callDos(r);
    return fileResult(carry, r.ax);
}

// ---------------------------------------------------------- standard input --

bool dosKeyWaiting() {
    Registers r = {0x0B00, 0, 0, 0};
    callDos(r);
    return uint8_t(r.ax) != 0;
}

uint8_t dosReadKey() {
    Registers r = {0x0700, 0, 0, 0};
    callDos(r);
    return uint8_t(r.ax);
}

// ------------------------------------------------------- standard output --

void printOut(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printTo(1, format, arguments);
    va_end(arguments);
}

void printError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printTo(2, format, arguments);
    va_end(arguments);
}

// ------------------------------------------------------------------ the end --

// Output is written unbuffered and DOS closes the files at 4Ch; the vectors
// the program hooked are put back first, whatever the way out.
void endProgram(uint8_t status) {
    dos::restoreHookedVectors();
    Registers r = {uint16_t(0x4C00 | status), 0, 0, 0};
    callDos(r);
    __builtin_unreachable();
}
