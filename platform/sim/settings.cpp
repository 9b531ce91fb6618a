#include "settings.h"

#include <cstdlib>

#include "cpu.h"
#include "floppy.h"
#include "speaker.h"

namespace sim {

namespace {

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}

bool parseHexByte(const std::string& text, uint8_t* value) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    else if (!digits.empty() && (digits.back() == 'h' || digits.back() == 'H')) digits.pop_back();
    if (digits.empty() || digits.size() > 2) return false;
    unsigned result = 0;
    for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        result = result * 16 + unsigned(d);
    }
    *value = uint8_t(result);
    return true;
}

}  // namespace

bool Settings::fromEnvironment(Settings* settings, std::string* error) {
    Settings s;
    if (const char* cpu = variable("PC_CPU")) {
        std::string unknown;
        if (findCpuModel(cpu, &unknown) == nullptr) {
            *error = "PC_CPU: " + unknown;
            return false;
        }
        s.cpu = cpu;
    }
    if (const char* port = variable("PC_PORT61")) {
        if (!parseHexByte(port, &s.port61)) {
            *error = std::string("PC_PORT61: not a hexadecimal byte: '") + port + "'";
            return false;
        }
    }
    if (const char* speaker = variable("PC_SPEAKER")) {
        std::string message;
        if (!Speaker::validOutput(speaker, &message)) {
            *error = message;
            return false;
        }
        s.speaker = speaker;
    }
    if (const char* disks = variable("PC_DRIVE_A")) {
        std::string list = disks, item;
        for (size_t start = 0; start <= list.size();) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            item = list.substr(start, comma - start);
            if (item.empty()) {
                *error = "PC_DRIVE_A: an empty name in the list of disks";
                return false;
            }
            s.driveA.push_back(item);
            start = comma + 1;
        }
    }
    if (const char* faults = variable("PC_DRIVE_A_FAULTS")) {
        std::vector<DiskFault> parsed;
        std::string message;
        if (!parseDiskFaults(faults, &parsed, &message)) {
            *error = "PC_DRIVE_A_FAULTS: " + message;
            return false;
        }
        s.driveAFaults = faults;
    }
    if (const char* driveC = variable("PC_DRIVE_C")) s.driveC = driveC;
    *settings = s;
    return true;
}

}  // namespace sim
