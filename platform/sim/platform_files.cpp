// The platform interface's DOS services on the simulated PC: files, the
// standard streams, standard input's keyboard functions (0Bh, 07h) and the
// end of the program.
#include "platform.h"

#include <vector>

#include "format.h"
#include "machine.h"

using sim::currentMachine;
using sim::Machine;

namespace {

// The linear address of `buffer`, wrapping at 1 MiB as the segment:offset
// addresses do.
uint32_t linearOf(FarAddress buffer) { return sim::Memory::linear(buffer.segment, buffer.offset); }

void printTo(bool toError, const char* format, va_list arguments) {
    // Long enough for any line the programs print with a host path in it.
    std::vector<char> text(4096);
    va_list copy;
    va_copy(copy, arguments);
    size_t length = formatText(text.data(), text.size(), format, copy);
    va_end(copy);
    if (length + 1 >= text.size()) {
        text.resize(1 << 20);
        length = formatText(text.data(), text.size(), format, arguments);
    }
    Machine& machine = currentMachine();
    machine.charge(Machine::HostWork::PrintedText, length);
    sim::Console& console = machine.console();
    if (toError) console.writeStandardError(text.data(), length);
    else console.writeStandardOutput(text.data(), length);
}

}  // namespace

uint16_t dosCreateFile(const char* name, FileHandle* handle) { return currentMachine().files().create(name, handle); }
uint16_t dosOpenFile(const char* name, uint8_t accessMode, FileHandle* handle) {
    return currentMachine().files().open(name, accessMode, handle);
}
uint16_t dosReadFile(FileHandle handle, FarAddress buffer, uint16_t count, uint16_t* transferred) {
    Machine& machine = currentMachine();
    return machine.files().read(handle, machine.memory(), linearOf(buffer), count, transferred);
}
uint16_t dosWriteFile(FileHandle handle, FarAddress buffer, uint16_t count, uint16_t* transferred) {
    Machine& machine = currentMachine();
    return machine.files().write(handle, machine.memory(), linearOf(buffer), count, transferred);
}
uint16_t dosCloseFile(FileHandle handle) { return currentMachine().files().close(handle); }
uint16_t dosDeleteFile(const char* name) { return currentMachine().files().remove(name); }

bool dosKeyWaiting() {
    Machine& machine = currentMachine();
    return machine.console().standardInputWaiting(machine.cycles());
}

uint8_t dosReadKey() {
    Machine& machine = currentMachine();
    return machine.console().readStandardInput(machine.cycles());
}

void printOut(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printTo(false, format, arguments);
    va_end(arguments);
}

void printError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printTo(true, format, arguments);
    va_end(arguments);
}

void endProgram(uint8_t status) { currentMachine().endProgram(status); }
