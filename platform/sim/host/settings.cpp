#include "host/settings.h"
#include "setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "devices/floppy.h"
#include "devices/speaker.h"

namespace sim {

using hostfiles::escapedText;
using hostfiles::hasControlCharacter;
using hostfiles::parseHexByte;
using hostfiles::readSettingFile;

namespace {

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}

}  // namespace

std::string settingsSummary() {
    std::string models;
    for (const CpuModel& model : cpuModels()) models += (models.empty() ? "" : ", ") + model.name;
    return "The simulated PC's settings that voxbeep heeds, from the environment:\n"
           "  PC_CPU=MODEL             the CPU model: " + models + " (default 8088)\n"
           "  PC_REFRESH_PHASE=N|none  the 8088's DRAM refresh phase at the start, 0 to 71, or none\n"
           "  PC_CALL_REPLAY=on|off    far calls replayed from records of earlier ones (on, the\n"
           "                           default) or every one interpreted (off: slower, the same sound\n"
           "                           but where a sample rounds the other way)\n"
           "  PC_PORT61=HEX            port 61h after the BIOS start-up (default 48)\n"
           "  PC_SPEAKER=OUT           audio (the sound device, the default), FILE.wav, - (a WAV on\n"
           "                           standard output) or none\n"
           "  PC_DRIVE_C=DIR           the directory that is drive C:, where a voice file named\n"
           "                           C:NAME lies (default: the current one)\n"
           "  NO_COLOR                 set: the screen without colours\n";
}

bool checkDiskImage(const std::string& path, std::string* error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *error = errno == ENOENT ? path + " does not exist (an empty drive is written " + EmptyDrive + ")"
                                 : path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode)) {
        *error = path + " is neither a disk image file nor a block device";
        return false;
    }
    if (S_ISREG(info.st_mode) && info.st_size != DiskGeometry::ImageSize) {
        *error = path + " is " + std::to_string(info.st_size) + " bytes, not a 1.2 MB disk image (" +
                 std::to_string(DiskGeometry::ImageSize) + " bytes)";
        return false;
    }
    // A disk the user may not read would read as "not ready" and be copied
    // as zeros. A real drive without a diskette is another matter: that is
    // an empty drive, as the BIOS finds it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno == EACCES || errno == EPERM || !S_ISBLK(info.st_mode)) {
        *error = path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    return true;
}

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
    if (const char* replay = variable("PC_CALL_REPLAY")) {
        const std::string value = replay;
        if (value != "on" && value != "off") {
            *error = "PC_CALL_REPLAY: neither 'on' nor 'off': '" + value + "'";
            return false;
        }
        s.replayCalls = value == "on";
    }
    if (const char* phase = variable("PC_REFRESH_PHASE")) {
        // Clocks since the refresh's last request when the program starts:
        // 0 to 71 on the 8088 (its period); other models have none and ignore it.
        long phases = 1;
        for (const CpuModel& model : cpuModels()) phases = std::max(phases, long(model.refreshPeriod));
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(phase, &end, 10);
        if (std::string(phase) == "none") {
            value = Settings::NoRefresh;
        } else if (*phase == '\0' || *end != '\0' || errno != 0 || value < 0 || value >= phases) {
            *error = std::string("PC_REFRESH_PHASE: neither 'none' nor a number from 0 to ") +
                     std::to_string(phases - 1) + ": '" + phase + "'";
            return false;
        }
        s.refreshPhase = int(value);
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
        std::string list = disks, item, message;
        for (size_t start = 0; start <= list.size();) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            item = list.substr(start, comma - start);
            if (item.empty()) {
                *error = "PC_DRIVE_A: an empty name in the list of disks";
                return false;
            }
            if (item == EmptyDrive) {
                s.driveA.push_back(std::string());
                start = comma + 1;
                continue;
            }
            // A disk's name is a line of drive A:'s map and of the loss
            // report: one that breaks the line would forge lines of them.
            if (hasControlCharacter(item)) {
                *error = "PC_DRIVE_A: the disk name '" + escapedText(item) +
                         "' has a control character, which would break the lines of the loss report and of "
                         "drive A:'s map: give the image another name (or a link of another name)";
                return false;
            }
            if (!checkDiskImage(item, &message)) {
                *error = "PC_DRIVE_A: " + message;
                return false;
            }
            s.driveA.push_back(item);
            start = comma + 1;
        }
    }
    if (const char* faults = variable("PC_DRIVE_A_FAULTS")) {
        std::string message;
        if (!parseDiskFaults(faults, &s.diskFaults, &message)) {
            *error = "PC_DRIVE_A_FAULTS: " + message;
            return false;
        }
        s.driveAFaults = faults;
    }
    if (const char* map = variable("PC_DRIVE_A_MAP")) s.driveAMap = map;
    if (const char* driveC = variable("PC_DRIVE_C")) {
        // A folder that is not there would only show as the program's
        // "path not found" (Runtime error 003).
        struct stat folder;
        const bool found = stat(driveC, &folder) == 0;
        if (!found || !S_ISDIR(folder.st_mode)) {
            *error = std::string("PC_DRIVE_C: the folder '") + escapedText(driveC) + "' " +
                     (found ? "is not a folder" : std::string("cannot be reached: ") + std::strerror(errno)) +
                     "; drive C: must be an existing folder";
            return false;
        }
        s.driveC = driveC;
    }
    *settings = s;
    return true;
}

}  // namespace sim
