#include "devices/floppy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace sim {

namespace {

const uint16_t CarryFlag = 0x0001;
const uint16_t ServiceFlags = 0x0202;  // IF set, as the BIOS returns

// 360 revolutions a minute; stepping 3 ms a track, 15 ms to settle.
const uint64_t RevolutionMicroseconds = 166667;
const uint64_t StepMicroseconds = 3000;
const uint64_t SettleMicroseconds = 15000;
const uint64_t NotReadyMicroseconds = 1000000;
// A 1.44 MB diskette: 80 tracks, 2 heads, 18 sectors of 512 bytes.
const int64_t LargeDiskSize = 1474560;

}  // namespace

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
        if (observed.diskInserted && current_ > 0) observed.diskInserted(current_);
        return;
    }
    closeDisk();
    path_ = disks_[size_t(current_)];
    ++current_;
    // An empty name is the drive left empty on purpose.
    fd_ = path_.empty() ? -1 : ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && !path_.empty() && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        protected_ = fd_ >= 0;
    }
    if (fd_ >= 0) {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        size_ = end > 0 ? int64_t(end) : 0;
        // An image file holds one whole disk (the settings refuse any other
        // size before the start); one that changed since reads as no disk.
        struct stat info;
        if (fstat(fd_, &info) != 0 || (!S_ISBLK(info.st_mode) && size_ != DiskGeometry::ImageSize)) closeDisk();
    }
    if (findFault(DiskFault::Kind::Protected, -1, -1, -1)) protected_ = true;
    if (observed.diskInserted) observed.diskInserted(current_);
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

// A BIOS write returns after the sectors are on the diskette: the data is
// synchronised before the call returns, and a failure to store it (a device
// whose write-back fails, a full file system under the image) is the call's
// failure.
uint8_t FloppyDrive::writeSectors(int64_t offset, const uint8_t* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(fd_, data + done, size - done, off_t(offset + int64_t(done)));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return writeStatusOfErrno(errno);
        if (put == 0) return DiskStatus::SectorNotFound;
        done += size_t(put);
    }
    if (::fdatasync(fd_) != 0) return writeStatusOfErrno(errno);
    return DiskStatus::Ok;
}

// A write the medium did not take: the controller finds no sector to write
// (04h, the status of a failed write), unless the cause says otherwise.
uint8_t FloppyDrive::writeStatusOfErrno(int error) {
    if (error == EIO || error == ENOSPC || error == EFBIG || error == EDQUOT) return DiskStatus::SectorNotFound;
    return statusOfErrno(error);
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
    if (write) {
        // The sectors that exist from the first one on are written in one
        // go; the call returns once they are on the medium.
        int writable = 0;
        while (sector >= 1 && writable < count && sector + writable <= DiskGeometry::Sectors &&
               sectorOffset(track, head, sector + writable) + DiskGeometry::SectorSize <= size_)
            ++writable;
        if (writable > 0) {
            std::vector<uint8_t> data(size_t(writable) * DiskGeometry::SectorSize);
            memory.readBytes(address, data.data(), uint32_t(data.size()));
            const uint8_t status = writeSectors(sectorOffset(track, head, sector), data.data(), data.size());
            if (status != DiskStatus::Ok) return status;
            *transferred = uint8_t(writable);
        }
        return writable == count ? DiskStatus::Ok : DiskStatus::SectorNotFound;
    }
    // The sectors up to the first that is missing or faulty come in one
    // read, as the controller streams a side; from the first that does not
    // come that way on, one read a sector, as a failing medium needs.
    int plain = 0;
    while (plain < count && sector + plain >= 1 && sector + plain <= DiskGeometry::Sectors &&
           sectorOffset(track, head, sector + plain) + DiskGeometry::SectorSize <= size_ &&
           findFault(DiskFault::Kind::SectorRead, track, head, sector + plain) == nullptr)
        ++plain;
    if (plain > 1) {
        std::vector<uint8_t> data(size_t(plain) * DiskGeometry::SectorSize);
        const int64_t offset = sectorOffset(track, head, sector);
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t got = ::pread(fd_, data.data() + done, data.size() - done, off_t(offset + int64_t(done)));
            if (got <= 0) break;
            done += size_t(got);
        }
        plain = int(done / DiskGeometry::SectorSize);
        memory.writeBytes(address, data.data(), uint32_t(plain * DiskGeometry::SectorSize));
        *transferred = uint8_t(plain);
        address += uint32_t(plain * DiskGeometry::SectorSize);
        sector += plain;
    } else {
        plain = 0;
    }
    uint8_t block[DiskGeometry::SectorSize];
    for (int i = plain; i < count; ++i, ++sector) {
        if (sector < 1 || sector > DiskGeometry::Sectors) return DiskStatus::SectorNotFound;
        int64_t offset = sectorOffset(track, head, sector);
        // A block device smaller than a whole disk lacks its last tracks.
        if (offset + DiskGeometry::SectorSize > size_) return DiskStatus::SectorNotFound;
        const uint32_t at = address + uint32_t((i - plain) * DiskGeometry::SectorSize);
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
        case DiskFunction::DriveParameters:  // answered below, once the call is noted
            keepsAl = true;
            break;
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
    if (drive == 0x00 && (function == DiskFunction::ReadSectors || function == DiskFunction::WriteSectors))
        noteTransfer(function == DiskFunction::WriteSectors, r, transferred, status);
    observed.calls.push_back({r.ax, r.bx, r.cx, r.dx, r.es, status, current_});
    lastStatus_ = function == DiskFunction::Status ? lastStatus_ : status;
    uint8_t al = (function == DiskFunction::ReadSectors || function == DiskFunction::WriteSectors) ? transferred : uint8_t(r.ax);
    if (keepsAl) al = uint8_t(r.ax);
    if (drive == 0x00 && function == DiskFunction::DriveParameters) {
        // The drive's own, as an AT BIOS gives them from the CMOS type: a
        // 1.2 MB drive (type 02h), the last track and sector, the last head,
        // one drive, and ES:DI at the BIOS's diskette parameter table. A
        // block device of a 1.44 MB diskette's size stands for a 1.44 MB
        // drive (type 04h, 18 sectors a track).
        const bool largeDrive = size_ == LargeDiskSize;
        al = 0;
        r.bx = uint16_t((r.bx & 0xFF00) | (largeDrive ? 0x04 : 0x02));
        r.cx = uint16_t(((DiskGeometry::Tracks - 1) << 8) | (largeDrive ? 18 : DiskGeometry::Sectors));
        r.dx = uint16_t(((DiskGeometry::Heads - 1) << 8) | 1);
        r.es = 0xF000;
        r.di = 0xEFC7;
    }
    r.ax = uint16_t((status << 8) | al);
    r.flags = uint16_t(ServiceFlags | (status != 0 ? CarryFlag : 0));
    return microseconds;
}

namespace {

const int SidesPerDisk = DiskGeometry::Tracks * DiskGeometry::Heads;

std::string hexByte(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02Xh", unsigned(value));
    return text;
}

std::string hexOffset(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// The sectors a call reached: those it delivered or stored are done, the one
// it stopped at failed with its status; the rest are as they were.
void FloppyDrive::noteTransfer(bool write, const InterruptRegisters& r, uint8_t transferred, uint8_t status) {
    const int track = cylinderOf(r), head = r.dx >> 8, first = r.cx & 0x3F, count = r.ax & 0xFF;
    if (track >= DiskGeometry::Tracks || head >= DiskGeometry::Heads || first < 1 || count == 0) return;
    Outcomes& o = outcomes_[current_];
    const int side = track * DiskGeometry::Heads + head;
    if (write) {
        o.sideWrite[size_t(side)] = status == DiskStatus::Ok ? 0 : 1 + status;
        o.sideWriteSector[size_t(side)] = first + transferred;
        return;
    }
    for (int i = 0; i < count; ++i) {
        const int sector = first + i;
        if (sector > DiskGeometry::Sectors) break;
        int& outcome = o.sectorRead[size_t(side * DiskGeometry::Sectors + sector - 1)];
        if (status == DiskStatus::Ok || i < transferred) {
            outcome = 0;
        } else {
            outcome = 1 + status;
            break;
        }
    }
}

std::string FloppyDrive::diskName(int disk) const {
    if (disk < 1 || disk > int(disks_.size())) return "no disk";
    const std::string& path = disks_[size_t(disk - 1)];
    return "disk " + std::to_string(disk) + " (" + (path.empty() ? std::string("none, an empty drive") : path) + ")";
}

std::string FloppyDrive::lossReport() const {
    std::string report;
    int unread = 0, unwritten = 0;
    for (const auto& entry : outcomes_) {
        const Outcomes& o = entry.second;
        const std::string prefix = "simulated PC: drive A: " + diskName(entry.first) + ": ";
        for (int side = 0; side < SidesPerDisk; ++side) {
            const std::string where =
                "track " + std::to_string(side / DiskGeometry::Heads) + ", head " + std::to_string(side % DiskGeometry::Heads);
            for (int sector = 1; sector <= DiskGeometry::Sectors;) {
                const int outcome = o.sectorRead[size_t(side * DiskGeometry::Sectors + sector - 1)];
                int last = sector;
                while (outcome > 0 && last < DiskGeometry::Sectors &&
                       o.sectorRead[size_t(side * DiskGeometry::Sectors + last)] == outcome)
                    ++last;
                if (outcome > 0) {
                    report += prefix + where + (last > sector ? ", sectors " + std::to_string(sector) + "-" + std::to_string(last)
                                                              : ", sector " + std::to_string(sector)) +
                              " not read (BIOS status " + hexByte(outcome - 1) + ")\n";
                    unread += last - sector + 1;
                }
                sector = last + 1;
            }
            const int written = o.sideWrite[size_t(side)];
            if (written > 0) {
                report += prefix + where + " not written (at sector " + std::to_string(o.sideWriteSector[size_t(side)]) +
                          ", BIOS status " + hexByte(written - 1) + ")\n";
                ++unwritten;
            }
        }
    }
    if (report.empty()) return report;
    return report + "simulated PC: drive A: " + std::to_string(unread) + " sector" + (unread == 1 ? "" : "s") +
           " not read, " + std::to_string(unwritten) + " side" + (unwritten == 1 ? "" : "s") + " not written\n";
}

std::string FloppyDrive::rescueMap(int* disk) const {
    *disk = 0;
    const Outcomes* read = nullptr;
    for (const auto& entry : outcomes_) {
        for (int outcome : entry.second.sectorRead) {
            if (outcome >= 0) {
                read = &entry.second;
                *disk = entry.first;
                break;
            }
        }
        if (read != nullptr) break;
    }
    const Outcomes untried;
    if (read == nullptr) read = &untried;
    // ddrescue's mapfile: comments, the status line (position, status '+'
    // for finished, pass), then one line per area of one status.
    std::string map = "# Mapfile. Created by the simulated PC of voxbeep-trackcopy\n"
                      "# Drive A: " + diskName(*disk) + ", as the BIOS read it\n"
                      "# current_pos  current_status  current_pass\n" +
                      hexOffset(0) + "     +               1\n"
                      "#      pos        size  status\n";
    auto statusOf = [](int outcome) { return outcome < 0 ? '?' : outcome == 0 ? '+' : '-'; };
    const std::vector<int>& sectors = read->sectorRead;
    for (size_t start = 0; start < sectors.size();) {
        size_t end = start + 1;
        while (end < sectors.size() && statusOf(sectors[end]) == statusOf(sectors[start])) ++end;
        map += hexOffset(int64_t(start) * DiskGeometry::SectorSize) + "  " +
               hexOffset(int64_t(end - start) * DiskGeometry::SectorSize) + "  " + statusOf(sectors[start]) + "\n";
        start = end;
    }
    return map;
}

}  // namespace sim
