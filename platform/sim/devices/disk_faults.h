// The faults a disk of drive A: can be given (PC_DRIVE_A_FAULTS): a text
// file, one fault a line, described in the README.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// One line of a fault description. Track, head and sector are -1 for "any".
struct DiskFault {
    enum class Kind { TrackRead, SectorRead, Write, Protected };
    Kind kind;
    int disk = 0;  // 1 for the first disk of PC_DRIVE_A, ...; 0 for every disk
    int track = -1, head = -1, sector = -1;
    int failures = -1;  // SectorRead: how many reads of the sector fail; -1 all
    uint8_t status = 0;
};

// Parses a fault description; on a bad line returns false with "line N: why".
bool parseDiskFaultText(const std::string& text, std::vector<DiskFault>* faults, std::string* error);
// Reads and parses the file at `path` (at most hostfiles::MaxSettingFileSize bytes).
bool parseDiskFaults(const std::string& path, std::vector<DiskFault>* faults, std::string* error);

}  // namespace sim
