#include "floppy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

const uint16_t CarryFlag = 0x0001;
const uint16_t ServiceFlags = 0x0202;  // IF set, as the BIOS returns

// 360 revolutions a minute; stepping 3 ms a track, 15 ms to settle.
const uint64_t RevolutionMicroseconds = 166667;
const uint64_t StepMicroseconds = 3000;
const uint64_t SettleMicroseconds = 15000;
const uint64_t NotReadyMicroseconds = 1000000;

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

bool parseStatus(const std::string& word, uint8_t* status) {
    std::string digits = word;
    if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H')) digits.pop_back();
    if (digits.empty() || digits.size() > 2) return false;
    char* end = nullptr;
    long value = std::strtol(digits.c_str(), &end, 16);
    if (*end != 0 || value <= 0) return false;
    *status = uint8_t(value);
    return true;
}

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
            return fail("unknown fault '" + kind + "' (known: disk, track, sector, write, protected)");
        }
        result.push_back(fault);
    }
    *faults = result;
    return true;
}

bool parseDiskFaults(const std::string& path, std::vector<DiskFault>* faults, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!parseDiskFaultText(text.str(), faults, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

FloppyDrive::FloppyDrive(std::vector<std::string> disks, std::vector<DiskFault> faults)
    : disks_(std::move(disks)), faults_(std::move(faults)) {}

FloppyDrive::~FloppyDrive() { closeDisk(); }

void FloppyDrive::closeDisk() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    protected_ = false;
}

void FloppyDrive::insertNextDisk() {
    if (current_ >= int(disks_.size())) {
        // The list has run out: the last disk stays (a physical drive stays
        // the drive, whatever the person put in it).
        if (diskInserted && current_ > 0) diskInserted(current_);
        return;
    }
    closeDisk();
    path_ = disks_[size_t(current_)];
    ++current_;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        protected_ = fd_ >= 0;
    }
    if (fd_ >= 0) {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        size_ = end > 0 ? int64_t(end) : 0;
    }
    if (findFault(DiskFault::Kind::Protected, -1, -1, -1)) protected_ = true;
    if (diskInserted) diskInserted(current_);
}

const DiskFault* FloppyDrive::findFault(DiskFault::Kind kind, int track, int head, int sector) const {
    auto matches = [](int wanted, int actual) { return wanted < 0 || actual < 0 || wanted == actual; };
    for (const DiskFault& fault : faults_) {
        if (fault.kind != kind || (fault.disk != 0 && fault.disk != current_)) continue;
        if (matches(fault.track, track) && matches(fault.head, head) && matches(fault.sector, sector)) return &fault;
    }
    return nullptr;
}

// Every read that reaches a faulty sector counts, the whole-track read too.
bool FloppyDrive::sectorReadFails(int track, int head, int sector, uint8_t* status) {
    const DiskFault* fault = findFault(DiskFault::Kind::SectorRead, track, head, sector);
    if (fault == nullptr) return false;
    int& reads = sectorReads_[std::make_tuple(current_, track, head, sector)];
    ++reads;
    if (fault->failures >= 0 && reads > fault->failures) return false;
    *status = fault->status;
    return true;
}

uint8_t FloppyDrive::statusOfErrno(int error) {
    switch (error) {
    case EROFS:
    case EACCES:
    case EPERM: return DiskStatus::WriteProtected;
    case EIO: return DiskStatus::CrcError;
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV: return DiskStatus::NotReady;
    default: return DiskStatus::ControllerFailure;
    }
}

namespace {

uint32_t transferAddress(const InterruptRegisters& r) { return Memory::linear(r.es, r.bx); }

// CH, with bits 8 and 9 in CL's top bits.
int cylinderOf(const InterruptRegisters& r) { return (r.cx >> 8) | ((r.cx & 0xC0) << 2); }

// The DMA controller counts within one 64 KiB page.
bool crossesDmaPage(uint32_t address, uint32_t length) { return (address & 0xFFFF) + length > 0x10000; }

int64_t sectorOffset(int track, int head, int sector) {
    return ((int64_t(track) * DiskGeometry::Heads + head) * DiskGeometry::Sectors + sector - 1) *
           DiskGeometry::SectorSize;
}

}  // namespace

// AH 02h (read) and 03h (write): the checks in the order the BIOS meets
// them, then the sectors one by one until the first that fails.
uint8_t FloppyDrive::transferSectors(const InterruptRegisters& r, Memory& memory, bool write, uint8_t* transferred) {
    int count = r.ax & 0xFF, track = cylinderOf(r), sector = r.cx & 0x3F, head = r.dx >> 8;
    uint32_t address = transferAddress(r);
    if (fd_ < 0) return DiskStatus::NotReady;
    if (write && protected_) return DiskStatus::WriteProtected;
    if (count == 0 || head >= DiskGeometry::Heads) return DiskStatus::BadCommand;
    if (crossesDmaPage(address, uint32_t(count) * DiskGeometry::SectorSize)) return DiskStatus::DmaBoundary;
    if (track >= DiskGeometry::Tracks) return DiskStatus::SectorNotFound;
    // A whole-side fault fails a multi-sector read, and any write.
    if (write || count > 1) {
        DiskFault::Kind kind = write ? DiskFault::Kind::Write : DiskFault::Kind::TrackRead;
        if (const DiskFault* fault = findFault(kind, track, head, -1)) return fault->status;
    }
    uint8_t block[DiskGeometry::SectorSize];
    for (int i = 0; i < count; ++i, ++sector) {
        if (sector < 1 || sector > DiskGeometry::Sectors) return DiskStatus::SectorNotFound;
        int64_t offset = sectorOffset(track, head, sector);
        // An image shorter than a whole disk is a disk whose last tracks
        // were never formatted.
        if (offset + DiskGeometry::SectorSize > size_) return DiskStatus::SectorNotFound;
        const uint32_t at = address + uint32_t(i * DiskGeometry::SectorSize);
        if (write) {
            memory.readBytes(at, block, sizeof block);
            ssize_t put = ::pwrite(fd_, block, sizeof block, off_t(offset));
            if (put != ssize_t(sizeof block)) return put < 0 ? statusOfErrno(errno) : DiskStatus::SectorNotFound;
        } else {
            uint8_t failure = 0;
            bool fails = sectorReadFails(track, head, sector, &failure);
            ssize_t got = ::pread(fd_, block, sizeof block, off_t(offset));
            if (got != ssize_t(sizeof block)) return got < 0 ? statusOfErrno(errno) : DiskStatus::SectorNotFound;
            // A CRC error still delivers the sector, damaged; other failures
            // find no data to deliver.
            if (fails && failure != DiskStatus::CrcError) return failure;
            if (fails)
                for (uint8_t& b : block) b ^= 0x5A;
            memory.writeBytes(at, block, sizeof block);
            if (fails) return failure;
        }
        ++*transferred;
    }
    return DiskStatus::Ok;
}

uint64_t FloppyDrive::service(InterruptRegisters* registers, Memory& memory) {
    InterruptRegisters& r = *registers;
    uint8_t function = uint8_t(r.ax >> 8), drive = uint8_t(r.dx);
    uint8_t status = DiskStatus::Ok, transferred = 0;
    uint64_t microseconds = 100;
    bool keepsAl = false;
    if (drive != 0x00) {
        // No second drive: the controller times out.
        status = DiskStatus::NotReady;
        microseconds = NotReadyMicroseconds;
    } else {
        switch (function) {
        case DiskFunction::Reset:
            headTrack_ = 0;
            break;
        case DiskFunction::Status:  // of the last operation
            status = lastStatus_;
            break;
        case DiskFunction::ReadSectors:
        case DiskFunction::WriteSectors: {
            int track = cylinderOf(r), count = r.ax & 0xFF;
            status = transferSectors(r, memory, function == DiskFunction::WriteSectors, &transferred);
            if (status == DiskStatus::NotReady) {
                microseconds = NotReadyMicroseconds;
            } else {
                int steps = track > headTrack_ ? track - headTrack_ : headTrack_ - track;
                microseconds = uint64_t(steps) * StepMicroseconds + (steps ? SettleMicroseconds : 0) +
                               RevolutionMicroseconds / 2 + uint64_t(count) * RevolutionMicroseconds / 15;
                headTrack_ = track;
            }
            break;
        }
        case DiskFunction::SetDasdType:  // for format: types 1 to 4
            if ((r.ax & 0xFF) < 1 || (r.ax & 0xFF) > 4) status = DiskStatus::BadCommand;
            keepsAl = true;
            break;
        default:
            status = DiskStatus::BadCommand;
            keepsAl = true;
            break;
        }
    }
    calls.push_back({r.ax, r.bx, r.cx, r.dx, r.es, status, current_});
    lastStatus_ = function == DiskFunction::Status ? lastStatus_ : status;
    uint8_t al = (function == DiskFunction::ReadSectors || function == DiskFunction::WriteSectors) ? transferred : uint8_t(r.ax);
    if (keepsAl) al = uint8_t(r.ax);
    r.ax = uint16_t((status << 8) | al);
    r.flags = uint16_t(ServiceFlags | (status != 0 ? CarryFlag : 0));
    return microseconds;
}

}  // namespace sim
