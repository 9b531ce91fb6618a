// The simulated PC's settings, read from the environment: the programs
// themselves take no configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/disk_faults.h"

namespace sim {

struct Settings {
    std::string cpu = "8088";                // PC_CPU: the CPU model
    int refreshPhase = ArbitraryPhase;       // PC_REFRESH_PHASE: the DRAM refresh's phase at start, or one of:
    static constexpr int ArbitraryPhase = -1;  // whatever it happens to be (the default)
    static constexpr int NoRefresh = -2;       // "none": no refresh, an idealised PC
    bool replayCalls = true;                 // PC_CALL_REPLAY: on, or off to interpret every far call
    uint8_t port61 = 0x48;                   // PC_PORT61: port 61h after the BIOS start-up (hex)
    std::string speaker;                     // PC_SPEAKER: "" or "audio", "none", or a .wav path
    std::vector<std::string> driveA;         // PC_DRIVE_A: the disks inserted in turn ("" for none)
    std::string driveAFaults;                // PC_DRIVE_A_FAULTS: a fault description file
    std::string driveAMap;                   // PC_DRIVE_A_MAP: a ddrescue mapfile written at the end
    std::string driveC = ".";                // PC_DRIVE_C: the directory that is drive C:
    std::vector<DiskFault> diskFaults;       // what PC_DRIVE_A_FAULTS describes, parsed once

    // Reads the PC_* variables; on a bad value returns false with a message.
    static bool fromEnvironment(Settings* settings, std::string* error);
};

// The PC_* settings that voxbeep heeds in brief, for its --help: one line or
// two each (trackcopy's are its own, in host_main.cpp).
std::string settingsSummary();

// PC_DRIVE_A's name for no disk in the drive (a file of that name is given
// as ./none).
const char EmptyDrive[] = "none";

// Whether a disk of PC_DRIVE_A can go into the drive: an image of exactly
// one 1.2 MB disk, or a block device, that the user may read. A name that
// does not exist is refused: an empty drive is said with EmptyDrive.
bool checkDiskImage(const std::string& path, std::string* error);

}  // namespace sim
