// Start-up of a .COM program: DOS jumps to offset 100h with CS = DS = ES = SS
// = the PSP's segment and SP near the top of the segment. Built once per
// program with PROGRAM_ENTRY and PROGRAM_NAME defined.
#include <stdint.h>

#include "dos_platform.h"
#include "platform.h"

void PROGRAM_ENTRY(int argc, char** argv);

// The program's code uses 32-bit registers, so a processor below the 386 is
// turned away first, with 16-bit instructions only: on an 8086 FLAGS bits
// 12-15 stay set, on a 286 in real mode they stay clear.
//
// g++ -m16 code addresses the stack through ESP, so its high word must be 0;
// it also takes the direction flag as clear. The stack lies above the BSS
// (see com.ld), which is zeroed; the program's memory block is cut down to
// the image, the BSS and the stack so that DOS can hand out the rest
// (INT 21h AH=4Ah, ES = PSP). A block too small for the stack ends the
// program at once.
asm(R"(
    .section .text.start, "ax"
    .globl _start
_start:
    cld
    pushfw
    popw %ax
    movw %ax, %cx
    andw $0x0FFF, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    andw $0xF000, %ax
    cmpw $0xF000, %ax
    je .Lno386
    movw %cx, %ax
    orw $0x7000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    pushw %cx
    popfw
    testw $0x7000, %ax
    jz .Lno386
    movw $__stack_top, %ax
    cmpw %ax, %sp
    jb .LtooLittleMemory
    movl $__stack_top, %esp
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movw $__program_paragraphs, %bx
    movb $0x4a, %ah
    int $0x21
    calll dosStart
.Lno386:
    movw $.Lno386Text, %dx
    jmp .Lrefuse
.LtooLittleMemory:
    movw $.LtooLittleMemoryText, %dx
.Lrefuse:
    movb $0x09, %ah
    int $0x21
    movw $0x4c01, %ax
    int $0x21
.Lno386Text:
    .ascii "This program needs a 386 or later.\r\n$"
.LtooLittleMemoryText:
    .ascii "Not enough memory.\r\n$"
    .text
)");

// The PSP at offset 0 of the program's segment (see com.ld).
extern "C" volatile char ProgramSegmentPrefix[256];

namespace {

const uint16_t CommandTailLength = 0x80;  // PSP: length byte, then the text and CR
const uint16_t CommandTail = 0x81;
const int MaxArguments = 64;

char ArgumentText[128];
char* Arguments[MaxArguments + 1];

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits the command tail at blanks and tabs into zero-terminated words.
int splitCommandTail() {
    const volatile char* psp = ProgramSegmentPrefix;
    uint8_t length = uint8_t(psp[CommandTailLength]);
    if (length > 126) length = 126;
    int count = 0;
    Arguments[count++] = const_cast<char*>(PROGRAM_NAME);
    uint16_t out = 0;
    uint16_t in = 0;
    while (in < length && count < MaxArguments) {
        while (in < length && isBlank(psp[CommandTail + in])) ++in;
        if (in >= length || psp[CommandTail + in] == '\r') break;
        Arguments[count++] = &ArgumentText[out];
        while (in < length && !isBlank(psp[CommandTail + in]) && psp[CommandTail + in] != '\r')
            ArgumentText[out++] = psp[CommandTail + in++];
        ArgumentText[out++] = 0;
    }
    Arguments[count] = nullptr;
    return count;
}

}  // namespace

extern "C" [[noreturn]] void dosStart() {
    dos::startConsole();
    int argc = splitCommandTail();
    PROGRAM_ENTRY(argc, Arguments);
    endProgram(0);
}
