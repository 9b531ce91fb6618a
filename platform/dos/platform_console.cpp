// The console on real DOS: text straight to the screen through the video
// BIOS (INT 10h) at the cursor, line input from the BIOS keyboard (INT 16h),
// and the program's handling of Ctrl-Break and of device errors.
#include "dos_platform.h"

namespace {

uint8_t videoPage;
uint8_t screenColumns = 80;
uint8_t screenRows = 25;
uint8_t backgroundBits;        // bits 4-6 of the attribute found at start
uint8_t textAttribute = 0x07;
bool breakCaught;              // catchBreak was called
uint8_t breakStatus;           // the status a caught break ends the program with

struct Registers {
    uint16_t ax, bx, cx, dx;
};

// INT 10h. Ralf Brown's Interrupt List (INT 10h AH=06h, "BUGS") names BIOSes
// that destroy BP, and one that clears DS, when scrolling, which the
// teletype does at the bottom of the screen: both are saved here, and SI and
// DI given up.
__attribute__((noinline)) void callVideo(Registers& r) {
    asm volatile("pushl %%ebp\n\tpushw %%ds\n\tint $0x10\n\tpopw %%ds\n\tpopl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx)
                 :
                 : "esi", "edi", "cc", "memory");
}

// INT 16h function 01h: true when a key waits in the BIOS buffer.
bool biosKeyWaiting() {
    bool empty;
    uint16_t ax = 0x0100;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(empty) : : "cc", "memory");
    return !empty;
}

// INT 16h function 00h: the next key, scan code high, character low.
uint16_t biosReadKey() {
    uint16_t ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
    return ax;
}

void teletype(char c) {
    Registers r = {uint16_t(0x0E00 | uint8_t(c)), uint16_t(videoPage << 8), 0, 0};
    callVideo(r);
}

void discardTypeahead() {
    while (biosKeyWaiting()) biosReadKey();
}

// "^C" and a line break, after the keys typed ahead are thrown away.
[[noreturn]] void endOnBreak(uint8_t status) {
    discardTypeahead();
    teletype('^');
    teletype('C');
    teletype('\r');
    teletype('\n');
    endProgram(status);
}

// A break caught since the last console operation ends the program here.
void actOnBreak() {
    if (breakCaught && dosBreakPending) endOnBreak(breakStatus);
}

void putCharacter(char c) {
    if (c == 7 || c == 8 || c == '\r' || c == '\n') {
        teletype(c);
        return;
    }
    // Function 09h sets character and colour without moving; the teletype
    // then writes the same character over it (keeping the colour), moves on
    // and wraps or scrolls as needed.
    Registers r = {uint16_t(0x0900 | uint8_t(c)), uint16_t(videoPage << 8 | textAttribute), 1, 0};
    callVideo(r);
    teletype(c);
}

}  // namespace

namespace dos {

void startConsole() {
    Registers r = {0x0F00, 0, 0, 0};  // video mode: AH columns, BH page
    callVideo(r);
    screenColumns = uint8_t(r.ax >> 8);
    videoPage = uint8_t(r.bx >> 8);
    // Rows less one, kept by EGA and later BIOSes at 0040h:0084h.
    uint8_t lastRow = readFarByte(FarAddress{0, 0x40}, 0x84);
    screenRows = lastRow >= 24 && lastRow < 60 ? uint8_t(lastRow + 1) : 25;
    r = Registers{0x0800, uint16_t(videoPage << 8), 0, 0};  // attribute at the cursor
    callVideo(r);
    backgroundBits = uint8_t((r.ax >> 8) & 0x70);
    textAttribute = uint8_t(backgroundBits | 0x07);
}

}  // namespace dos

void setTextColour(uint8_t colour) {
    actOnBreak();
    textAttribute = uint8_t(backgroundBits | (colour & 0x0F) | (colour >= 16 ? 0x80 : 0));
}

void writeText(const char* text) {
    actOnBreak();
    for (; *text != 0; ++text) putCharacter(*text);
}

void writeLineBreak() {
    actOnBreak();
    teletype('\r');
    teletype('\n');
}

void queryCursor(uint8_t* column, uint8_t* row) {
    actOnBreak();
    Registers r = {0x0300, uint16_t(videoPage << 8), 0, 0};
    callVideo(r);
    *column = uint8_t((r.dx & 0xFF) + 1);
    *row = uint8_t((r.dx >> 8) + 1);
}

void moveCursor(uint8_t column, uint8_t row) {
    actOnBreak();
    if (column < 1 || row < 1 || column > screenColumns || row > screenRows) return;
    Registers r = {0x0200, uint16_t(videoPage << 8), 0, uint16_t((row - 1) << 8 | (column - 1))};
    callVideo(r);
}

// The BIOS stores Ctrl-Break as key 0000h (after INT 1Bh); Ctrl-C is
// character 03h. Either raises the break flag when breaks are caught, and
// otherwise ends the program as DOS's own break handling would (status 0).
// Characters beyond `capacity` are neither kept nor echoed.
void readLine(char* line, uint8_t capacity) {
    uint8_t length = 0;
    for (;;) {
        actOnBreak();
        if (!biosKeyWaiting()) continue;
        uint16_t key = biosReadKey();
        char c = char(key & 0xFF);
        if (key == 0 || c == 3) {
            if (!breakCaught) endOnBreak(0);
            dosBreakPending = 1;
            continue;
        }
        if (c == '\r') break;
        if (c == 8) {
            if (length == 0) continue;
            --length;
            teletype(8);
            putCharacter(' ');
            teletype(8);
            continue;
        }
        if (uint8_t(c) < ' ' || length >= capacity) continue;  // extended keys and controls are not text
        line[length++] = c;
        putCharacter(c);
    }
    line[length] = 0;
    teletype('\r');
    teletype('\n');
}

void catchBreak(uint8_t status) {
    breakStatus = status;
    breakCaught = true;
    dos::hookBreakVectors();
}

void failOnCriticalError() { dos::hookCriticalErrorVector(); }
