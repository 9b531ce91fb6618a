// Facts of the IBM PC that more than one part of the simulated PC relies on,
// named once. Sources: IBM PC Technical Reference (port 61h, the 8255 PPI's
// port B) and the IBM PC AT BIOS listing (INT 13h functions and statuses).
#pragma once

#include <cstdint>

namespace sim {

// Port 61h, the 8255's port B: the speaker's two control bits.
namespace Port61 {
const uint16_t Address = 0x61;
const uint8_t Timer2Gate = 0x01;   // bit 0: timer 2 counts (its square wave drives the cone)
const uint8_t SpeakerData = 0x02;  // bit 1: the cone out, while the gate is clear
}  // namespace Port61

// INT 13h, the BIOS diskette service: the functions the simulated drive
// answers (AH on entry).
namespace DiskFunction {
const uint8_t Reset = 0x00;
const uint8_t Status = 0x01;
const uint8_t ReadSectors = 0x02;
const uint8_t WriteSectors = 0x03;
const uint8_t DriveParameters = 0x08;
const uint8_t SetDasdType = 0x17;
}  // namespace DiskFunction

// The BIOS's status codes (AH after INT 13h).
namespace DiskStatus {
const uint8_t Ok = 0x00;
const uint8_t BadCommand = 0x01;
const uint8_t AddressMarkNotFound = 0x02;
const uint8_t WriteProtected = 0x03;
const uint8_t SectorNotFound = 0x04;
const uint8_t DmaBoundary = 0x09;
const uint8_t CrcError = 0x10;
const uint8_t ControllerFailure = 0x20;
const uint8_t NotReady = 0x80;
}  // namespace DiskStatus

}  // namespace sim
