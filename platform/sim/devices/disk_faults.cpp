#include "devices/disk_faults.h"

#include <sstream>

#include "devices/floppy.h"
#include "devices/pc_facts.h"
#include "setting_file.h"

namespace sim {

using hostfiles::escapedText;
using hostfiles::hasControlCharacter;
using hostfiles::parseHexByte;
using hostfiles::readSettingFile;

namespace {

bool parseNumber(const std::string& word, int low, int high, bool wildcard, int* value) {
    if (wildcard && word == "*") {
        *value = -1;
        return true;
    }
    if (word.empty() || word.size() > 6) return false;
    int result = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    if (result < low || result > high) return false;
    *value = result;
    return true;
}

// A failing call's status: 00h would be success.
bool parseStatus(const std::string& word, uint8_t* status) { return parseHexByte(word, status) && *status != 0; }

}  // namespace

bool parseDiskFaultText(const std::string& text, std::vector<DiskFault>* faults, std::string* error) {
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0, disk = 0;
    std::vector<DiskFault> result;
    while (std::getline(lines, line)) {
        ++lineNumber;
        std::string::size_type hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.empty()) continue;
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        DiskFault fault;
        fault.disk = disk;
        // An optional "status XX" ends a track, sector or write line.
        bool hasStatus = words.size() >= 3 && words[words.size() - 2] == "status";
        if (hasStatus) {
            if (!parseStatus(words.back(), &fault.status)) return fail("status must be a hexadecimal byte, not 0");
            words.resize(words.size() - 2);
        }
        const std::string& kind = words[0];
        if (kind == "disk") {
            if (words.size() != 2 || hasStatus || !parseNumber(words[1], 1, 99, true, &disk))
                return fail("expected: disk N (or disk *)");
            if (disk < 0) disk = 0;
            continue;
        }
        if (kind == "protected") {
            if (words.size() != 1 || hasStatus) return fail("expected: protected");
            fault.kind = DiskFault::Kind::Protected;
            fault.status = DiskStatus::WriteProtected;
        } else if (kind == "track" || kind == "write") {
            if (words.size() != 3 || !parseNumber(words[1], 0, DiskGeometry::Tracks - 1, true, &fault.track) ||
                !parseNumber(words[2], 0, DiskGeometry::Heads - 1, true, &fault.head))
                return fail("expected: " + kind + " TRACK HEAD [status XX]");
            fault.kind = kind == "track" ? DiskFault::Kind::TrackRead : DiskFault::Kind::Write;
            if (!hasStatus) fault.status = kind == "track" ? DiskStatus::AddressMarkNotFound : DiskStatus::SectorNotFound;
        } else if (kind == "sector") {
            if (words.size() != 5 || !parseNumber(words[1], 0, DiskGeometry::Tracks - 1, true, &fault.track) ||
                !parseNumber(words[2], 0, DiskGeometry::Heads - 1, true, &fault.head) ||
                !parseNumber(words[3], 1, DiskGeometry::Sectors, true, &fault.sector) ||
                !(words[4] == "always" || parseNumber(words[4], 0, 99999, false, &fault.failures)))
                return fail("expected: sector TRACK HEAD SECTOR COUNT|always [status XX]");
            if (words[4] == "always") fault.failures = -1;
            fault.kind = DiskFault::Kind::SectorRead;
            if (!hasStatus) fault.status = DiskStatus::CrcError;
        } else {
            return fail("unknown fault '" + escapedText(kind) + "' (known: disk, track, sector, write, protected)");
        }
        result.push_back(fault);
    }
    *faults = result;
    return true;
}

bool parseDiskFaults(const std::string& path, std::vector<DiskFault>* faults, std::string* error) {
    std::string text;
    if (!readSettingFile(path, &text, error)) return false;
    if (!parseDiskFaultText(text, faults, error)) {
        *error = escapedText(path) + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace sim
