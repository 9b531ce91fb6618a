// The processor and the BIOS on real DOS: the program's interrupt handlers
// and the vectors they are hooked on, the INT 13h register record, the far
// call, CLI/STI, port reads and the BIOS tick count.
#include <stddef.h>

#include "dos_platform.h"

// ------------------------------------------------------ interrupt handlers --
// They run with DS unknown, so they reach their flags through CS.

extern "C" {
volatile uint8_t dosBreakPending;
volatile uint8_t dosCriticalErrorSeen;
volatile uint16_t dosCriticalErrorCode;
// INT 1Bh as found at start, while the program's own handler is in place.
volatile uint8_t dosBreakVectorHooked;
volatile FarAddress dosOriginalBreakVector;
void dosBreakHandler();
void dosCriticalErrorHandler();
void dosDiskService(InterruptRegisters* registers);
}

asm(R"(
    .text
    .globl dosBreakHandler
dosBreakHandler:
    movb $1, %cs:dosBreakPending
    iretw

    .globl dosCriticalErrorHandler
dosCriticalErrorHandler:
    movw %di, %cs:dosCriticalErrorCode
    movb $1, %cs:dosCriticalErrorSeen
    testb $0x08, %ah                 # may the call fail?
    jnz 1f
    # No: DOS turns the answer into abort and ends the program, putting back
    # INT 22h-24h from the PSP but not the BIOS's INT 1Bh, which would then
    # point into freed memory. It is put back here, in the vector table
    # itself, as a handler may call no DOS function for it.
    cmpb $0, %cs:dosBreakVectorHooked
    je 1f
    pushw %ds
    pushw %ax
    xorw %ax, %ax
    movw %ax, %ds
    cli
    movw %cs:dosOriginalBreakVector, %ax
    movw %ax, 0x1B * 4
    movw %cs:dosOriginalBreakVector + 2, %ax
    movw %ax, 0x1B * 4 + 2
    movb $0, %cs:dosBreakVectorHooked
    popw %ax
    popw %ds
1:
    movb $3, %al                     # fail the call (DOS 3.1 and later)
    iretw
)");

// ------------------------------------------------------------------ INT 13h --

// INT 13h with a full register record: loads AX, BX, CX, DX, BP, SI, DI, ES
// and DS (through SS, since DS itself is loaded), raises the interrupt, then
// stores all ten words back, Flags as the service left them. The record's
// address stays on the stack across the call, as no register is free. The
// offsets written below are the record's layout:
static_assert(offsetof(InterruptRegisters, ax) == 0, "INT 13h record: AX");
static_assert(offsetof(InterruptRegisters, bx) == 2, "INT 13h record: BX");
static_assert(offsetof(InterruptRegisters, cx) == 4, "INT 13h record: CX");
static_assert(offsetof(InterruptRegisters, dx) == 6, "INT 13h record: DX");
static_assert(offsetof(InterruptRegisters, bp) == 8, "INT 13h record: BP");
static_assert(offsetof(InterruptRegisters, si) == 10, "INT 13h record: SI");
static_assert(offsetof(InterruptRegisters, di) == 12, "INT 13h record: DI");
static_assert(offsetof(InterruptRegisters, ds) == 14, "INT 13h record: DS");
static_assert(offsetof(InterruptRegisters, es) == 16, "INT 13h record: ES");
static_assert(offsetof(InterruptRegisters, flags) == 18, "INT 13h record: Flags");
static_assert(sizeof(InterruptRegisters) == 20, "INT 13h record: ten words");

asm(R"(
    .text
    .globl dosDiskService
dosDiskService:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushw %ds
    pushw %es
    movl 24(%esp), %esi              # the record (after 20 bytes saved and the return address)
    pushw %si
    movw %ss:0(%si), %ax
    movw %ss:2(%si), %bx
    movw %ss:4(%si), %cx
    movw %ss:6(%si), %dx
    movw %ss:8(%si), %bp
    movw %ss:12(%si), %di
    movw %ss:16(%si), %es
    movw %ss:14(%si), %ds
    movw %ss:10(%si), %si
    int $0x13
    pushfw
    pushw %bp
    pushw %si
    movw %sp, %bp
    movw 6(%bp), %si                 # the record again
    movw %ax, %ss:0(%si)
    movw %bx, %ss:2(%si)
    movw %cx, %ss:4(%si)
    movw %dx, %ss:6(%si)
    movw %di, %ss:12(%si)
    movw %ds, %ss:14(%si)
    movw %es, %ss:16(%si)
    popw %ax
    movw %ax, %ss:10(%si)
    popw %ax
    movw %ax, %ss:8(%si)
    popw %ax
    movw %ax, %ss:18(%si)
    popw %si
    popw %es
    popw %ds
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    cld
    retl
)");

void callInterrupt13(InterruptRegisters* registers) { dosDiskService(registers); }

// ------------------------------------------------------------------ vectors --

namespace {

struct HookedVector {
    uint8_t number;
    bool hooked;
    FarAddress original;
};

HookedVector BreakVector = {0x1B, false, {0, 0}};         // BIOS Ctrl-Break
HookedVector ControlCVector = {0x23, false, {0, 0}};      // DOS Ctrl-C
HookedVector CriticalErrorVector = {0x24, false, {0, 0}};  // DOS critical error

// Function 35h: the vector `number` (ES:BX).
FarAddress getVector(uint8_t number) {
    FarAddress vector;
    uint16_t ax = uint16_t(0x3500 | number);
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %%dx\n\tpopw %%es"
                 : "+a"(ax), "=b"(vector.offset), "=d"(vector.segment)
                 :
                 : "cc", "memory");
    return vector;
}

// Function 25h: the vector `number` set to DS:DX.
void setVector(uint8_t number, FarAddress handler) {
    uint16_t ax = uint16_t(0x2500 | number);
    asm volatile("pushw %%ds\n\tmovw %w[segment], %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(ax)
                 : "d"(handler.offset), [segment] "r"(handler.segment)
                 : "cc", "memory");
}

void hookVector(HookedVector& vector, void (*handler)()) {
    if (vector.hooked) return;
    uint16_t programSegment;
    asm("movw %%cs, %0" : "=r"(programSegment));
    vector.original = getVector(vector.number);
    vector.hooked = true;
    setVector(vector.number, FarAddress{uint16_t(reinterpret_cast<uintptr_t>(handler)), programSegment});
}

void restoreVector(HookedVector& vector) {
    if (!vector.hooked) return;
    setVector(vector.number, vector.original);
    vector.hooked = false;
}

}  // namespace

namespace dos {

void hookBreakVectors() {
    hookVector(BreakVector, dosBreakHandler);
    dosOriginalBreakVector.offset = BreakVector.original.offset;
    dosOriginalBreakVector.segment = BreakVector.original.segment;
    dosBreakVectorHooked = 1;
    hookVector(ControlCVector, dosBreakHandler);  // DOS's own Ctrl-C check lands here too
}

void hookCriticalErrorVector() { hookVector(CriticalErrorVector, dosCriticalErrorHandler); }

void restoreHookedVectors() {
    restoreVector(CriticalErrorVector);
    restoreVector(ControlCVector);
    restoreVector(BreakVector);
}

}  // namespace dos

// ---------------------------------------------------------------- processor --

// A 16-bit far call through the stored address: the routines end in RETF.
void farCall(FarAddress entry) {
    asm volatile("lcallw *%0" : : "m"(entry) : "eax", "ecx", "edx", "cc", "memory");
}

void disableInterrupts() { asm volatile("cli" : : : "memory"); }
void enableInterrupts() { asm volatile("sti" : : : "memory"); }

uint8_t readPort(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "d"(port) : "memory");
    return value;
}

// ----------------------------------------------------------------- the BIOS --

// Reading the count clears the BIOS's midnight flag (AL), which DOS needs to
// advance the date: a flag seen here is put back in the BIOS data area
// (0040h:0070h) for DOS to find.
uint32_t readTickCount() {
    uint16_t ax = 0x0000, high, low;
    asm volatile("int $0x1a" : "+a"(ax), "=c"(high), "=d"(low) : : "cc", "memory");
    uint8_t midnight = uint8_t(ax);
    if (midnight != 0) writeFarBytes(FarAddress{0, 0x40}, 0x70, &midnight, 1);
    return uint32_t(high) << 16 | low;
}
