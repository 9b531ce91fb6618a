#include "track_transfer.h"

const uint8_t SectorsPerTrack = 15;
const uint16_t SectorSize = 512;
const uint16_t SectorAttempts = 5;
// Where the BIOS has no function 08h, a read of sector 16 tells: the first
// read after a disk change may fail once (status 06h on an AT), so one
// attempt would take a longer disk for a 1.2 MB one.
const uint16_t ProbeAttempts = 3;

FarAddress TrackBuffer;

namespace {

// The register record of every BIOS call: AX, BX, CX, DX, BP, SI, DI, DS, ES,
// Flags. Each call sets only the fields it names; the rest keep what the
// previous call returned.
InterruptRegisters DiskRequest;

const uint8_t SetDasdType = 0x17;
const uint8_t ReadSectors = 0x02;
const uint8_t WriteSectors = 0x03;
const uint8_t DriveParameters = 0x08;
const uint8_t DiskType12In12Drive = 0x03;
const uint8_t DriveA = 0x00;

void setLowByte(uint16_t* word, uint8_t value) { *word = uint16_t((*word & 0xFF00u) | value); }
void setHighByte(uint16_t* word, uint8_t value) { *word = uint16_t((*word & 0x00FFu) | (uint16_t(value) << 8)); }
uint8_t highByte(uint16_t word) { return uint8_t(word >> 8); }

// One transfer of `count` sectors from `sector` on, at `offset` within
// TrackBuffer; true when the service reports AH = 00h.
bool transferSectors(uint8_t function, uint8_t track, uint8_t head, uint8_t sector, uint8_t count,
                     uint16_t offset) {
    setHighByte(&DiskRequest.ax, function);
    setLowByte(&DiskRequest.ax, count);
    setLowByte(&DiskRequest.cx, sector);
    setHighByte(&DiskRequest.cx, track);
    setHighByte(&DiskRequest.dx, head);
    setLowByte(&DiskRequest.dx, DriveA);
    DiskRequest.es = TrackBuffer.segment;
    DiskRequest.bx = uint16_t(TrackBuffer.offset + offset);
    callInterrupt13(&DiskRequest);
    return highByte(DiskRequest.ax) == 0x00;
}

// Up to SectorAttempts reads of one sector into its own slot.
bool readSector(uint8_t track, uint8_t head, uint8_t sector) {
    uint16_t attemptCount = 0;
    while (attemptCount < SectorAttempts) {
        ++attemptCount;
        if (transferSectors(ReadSectors, track, head, sector, 1, uint16_t((sector - 1) * SectorSize))) return true;
    }
    return false;
}

}  // namespace

void setDiskType() {
    setHighByte(&DiskRequest.ax, SetDasdType);
    setLowByte(&DiskRequest.ax, DiskType12In12Drive);
    setLowByte(&DiskRequest.dx, DriveA);
    callInterrupt13(&DiskRequest);
}

bool readWholeTrack(uint8_t track, uint8_t head) {
    return transferSectors(ReadSectors, track, head, 1, SectorsPerTrack, 0);
}

bool readTrackBySectors(uint8_t track, uint8_t head) {
    bool everySectorRead = true;
    for (uint8_t sector = 1; sector <= SectorsPerTrack; ++sector)
        if (!readSector(track, head, sector)) everySectorRead = false;
    return everySectorRead;
}

bool hasMoreSectorsThanCopied() {
    setHighByte(&DiskRequest.ax, DriveParameters);
    setLowByte(&DiskRequest.dx, DriveA);
    callInterrupt13(&DiskRequest);
    if (highByte(DiskRequest.ax) == 0x00) return (DiskRequest.cx & 0x3F) > SectorsPerTrack;
    for (uint16_t attempt = 0; attempt < ProbeAttempts; ++attempt)
        if (transferSectors(ReadSectors, 0, 0, SectorsPerTrack + 1, 1, 0)) return true;
    return false;
}

bool writeWholeTrack(uint8_t track, uint8_t head) {
    return transferSectors(WriteSectors, track, head, 1, SectorsPerTrack, 0);
}
