// The platform interface's processor and BIOS services on the simulated PC:
// the far call, CLI/STI, ports, INT 1Ah and INT 13h.
#include "platform.h"

#include "machine.h"

using sim::currentMachine;
using sim::Machine;

void farCall(FarAddress entry) { currentMachine().farCall(entry.segment, entry.offset); }
void disableInterrupts() { currentMachine().setInterruptsEnabled(false); }
void enableInterrupts() { currentMachine().setInterruptsEnabled(true); }

uint8_t readPort(uint16_t port) {
    Machine& machine = currentMachine();
    return machine.portRead(port, machine.cpu.cycles());
}

uint32_t readTickCount() { return currentMachine().readTickCount(); }

void callInterrupt13(InterruptRegisters* registers) {
    Machine& machine = currentMachine();
    machine.spendTime(machine.driveA.service(registers, machine.memory));
}
