// Drive A: of the simulated PC, a 1.2 MB diskette drive behind the BIOS
// diskette service (INT 13h), holding disk image files or a real block device
// that the user inserts in turn, and the faults a disk can be given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "devices/disk_faults.h"
#include "memory/memory.h"
#include "devices/pc_facts.h"
#include "platform.h"

namespace sim {

// 80 tracks, 2 heads, 15 sectors of 512 bytes: sector s of track t, head h
// lies at ((t * 2 + h) * 15 + s - 1) * 512 in the image.
namespace DiskGeometry {
const int Tracks = 80;
const int Heads = 2;
const int Sectors = 15;
const int SectorSize = 512;
// An image file holds exactly one disk: any other size is refused.
const int64_t ImageSize = int64_t(Tracks) * Heads * Sectors * SectorSize;  // 1,228,800
}  // namespace DiskGeometry

// An INT 13h call as it was made, and the status it returned.
struct DiskCall {
    uint16_t ax, bx, cx, dx, es;
    uint8_t status;
    int disk;  // the disk in the drive (1-based), 0 for none
    uint8_t function() const { return uint8_t(ax >> 8); }
    uint8_t count() const { return uint8_t(ax); }
    uint8_t track() const { return uint8_t(cx >> 8); }
    uint8_t sector() const { return uint8_t(cx & 0x3F); }
    uint8_t head() const { return uint8_t(dx >> 8); }
    uint8_t drive() const { return uint8_t(dx); }
};

class FloppyDrive {
public:
    FloppyDrive(std::vector<std::string> disks, std::vector<DiskFault> faults);
    ~FloppyDrive();
    FloppyDrive(const FloppyDrive&) = delete;
    FloppyDrive& operator=(const FloppyDrive&) = delete;

    // The user has answered a prompt: the next disk of the list goes into the
    // drive. When the list has run out the last disk stays.
    void insertNextDisk();

    // INT 13h: reads AX..ES, leaves the results in AX and Flags (carry set on
    // failure). Returns the time the call took, in microseconds.
    uint64_t service(InterruptRegisters* registers, Memory& memory);

    // What a run lost, as the drive saw it: every sector whose last read
    // failed and every side whose last write failed, one line each (runs of
    // sectors with one status in one line), by disk; "" when nothing was.
    std::string lossReport() const;
    // The first disk read, as a GNU ddrescue mapfile: the areas read
    // ('+'), failed at their last read ('-') and never tried ('?'), by
    // byte offset. `disk` gets its 1-based number (0: no disk was read).
    std::string rescueMap(int* disk) const;
    // The name of a disk of the list (1-based).
    std::string diskName(int disk) const;

    // What the drive shows to an observer (tests): none of the drive's
    // working depends on it.
    struct Observations {
        std::vector<DiskCall> calls;                     // every INT 13h call, in order
        std::function<void(int disk)> diskInserted;      // called after every insertion
    };
    Observations observed;

private:
    uint8_t transferSectors(const InterruptRegisters& r, Memory& memory, bool write, uint8_t* transferred);
    const DiskFault* findFault(DiskFault::Kind kind, int track, int head, int sector) const;
    bool sectorReadFails(int track, int head, int sector, uint8_t* status);
    void closeDisk();
    uint8_t writeSectors(int64_t offset, const uint8_t* data, size_t size);
    static uint8_t statusOfErrno(int error);
    void noteTransfer(bool write, const InterruptRegisters& r, uint8_t transferred, uint8_t status);
    static uint8_t writeStatusOfErrno(int error);

    std::vector<std::string> disks_;
    std::vector<DiskFault> faults_;
    int current_ = 0;  // 1-based index into disks_, 0 while the drive is empty
    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
    bool protected_ = false;
    uint8_t lastStatus_ = 0;
    int headTrack_ = 0;  // where the heads stand, for the seek time
    std::map<std::tuple<int, int, int, int>, int> sectorReads_;  // disk, track, head, sector
    // By disk (0: the drive before any disk): each sector's last read, each
    // side's last write, as -1 not tried, 0 done, else 1 + the BIOS status;
    // the sector a side's write failed at.
    struct Outcomes {
        std::vector<int> sectorRead = std::vector<int>(size_t(DiskGeometry::Tracks * DiskGeometry::Heads * DiskGeometry::Sectors), -1);
        std::vector<int> sideWrite = std::vector<int>(size_t(DiskGeometry::Tracks * DiskGeometry::Heads), -1);
        std::vector<int> sideWriteSector = std::vector<int>(size_t(DiskGeometry::Tracks * DiskGeometry::Heads), 0);
    };
    std::map<int, Outcomes> outcomes_;
};

}  // namespace sim
