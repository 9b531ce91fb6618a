// Moves one side of one track between drive A: and TrackBuffer through the
// BIOS diskette service (INT 13h).
#pragma once

#include <stdint.h>

#include "platform.h"

const uint8_t TrackCount = 80;
const uint8_t HeadCount = 2;
const uint16_t TrackBufferSize = 7680;  // one side: 15 slots of 512 bytes

// The side being moved; the slot of sector s lies at (s - 1) * 512.
extern FarAddress TrackBuffer;

// Function 17h: 1.2 MB diskette in a 1.2 MB drive. Its outcome is not examined.
void setDiskType();
// Function 02h for all 15 sectors into TrackBuffer; true when AH comes back 00h.
bool readWholeTrack(uint8_t track, uint8_t head);
// Reads the 15 sectors one by one into their slots, each up to 5 attempts.
// Returns false when some sector was given up after its last attempt (its
// slot keeps whatever the transfers left in it).
bool readTrackBySectors(uint8_t track, uint8_t head);
// Whether drive A: holds more than 15 sectors a track (a 1.44 MB diskette
// has 18): the last sector number that function 08h gives (DOSBox gives
// its image's; an AT BIOS its drive type's), or, where the BIOS lacks 08h,
// whether function 02h reads sector 16 of track 0, head 0 into TrackBuffer
// at one of a few attempts. DOSBox reads any sector number of an image, so
// a read alone would not tell there.
bool hasMoreSectorsThanCopied();
// Function 03h for all 15 sectors from TrackBuffer; true when AH comes back 00h.
bool writeWholeTrack(uint8_t track, uint8_t head);
