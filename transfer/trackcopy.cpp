#include "trackcopy.h"

#include "track_transfer.h"

namespace {

const uint16_t AnswerLineSize = 80;
const uint8_t NormalColour = 7;     // light grey, steady
const uint8_t TroubleColour = 143;  // bright white, blinking
const uint8_t BreakExitStatus = 255;

// Failure codes beyond DOS's own error codes.
const uint8_t ShortReadFailure = 100;      // a record read delivered fewer than 7680 bytes
const uint8_t ShortWriteFailure = 101;     // a record write stored fewer (drive C: full)
const uint8_t ChangedFileFailure = 102;    // a record read back is not what the read pass wrote
const uint8_t CriticalErrorFailure = 150;  // plus the DOS critical error code
const uint8_t OutOfMemoryFailure = 8;      // DOS's "insufficient memory"

// The step named by a failure report, as the DOS call's AX: the function in
// the high byte, the subfunction or access mode in the low byte.
const uint16_t CreateStep = 0x3C00;
const uint16_t OpenStep = 0x3D02;
const uint16_t CloseStep = 0x3E00;
const uint16_t ReadStep = 0x3F00;
const uint16_t WriteStep = 0x4000;
const uint16_t DeleteStep = 0x4100;
const uint16_t AllocateStep = 0x4800;

const char TrackImageFileName[] = "C:TRANSFER.$$$";
FileHandle TrackImageFile;        // records of 7680 bytes, record = track * 2 + head
uint8_t track;                    // both passes' counters
uint8_t head;
uint16_t recordNumber;            // records moved so far in the current pass
char AnswerLine[AnswerLineSize + 1];
uint8_t sectorGivenUp;  // a sector stayed unread after its last attempt
uint8_t writeFailed;    // some side of the new disk was not written

// The file waits on drive C: between the passes, where anything may change
// it (another program, a second run where locks fail, a user's cp): the
// write pass writes a record only when it reads back the very bytes the
// read pass stored, as told by a CRC-32 of every record.
const uint16_t RecordCount = uint16_t(TrackCount) * HeadCount;
uint32_t RecordDigest[RecordCount];
uint32_t CrcTable[256];
uint8_t DigestChunk[512];

// "Runtime error NNN at SSSS:RRRR." on standard output: NNN the failure
// code, SSSS the failed step, RRRR the record number.
void printFailureReport(uint8_t code, uint16_t step);
// The report, then the end with the failure code as status.
[[noreturn]] void reportFailure(uint8_t code, uint16_t step);

// Writes the bell and a line break, then the prompt; reads and drops one
// answer line; writes a line break.
void promptForDisk(const char* prompt);
// Redraws the unit digit just written on the grid blinking, with a bell.
void showTrackTrouble(uint8_t troubledTrack);

const char OldDiskPrompt[] = "INSERT OLD DISK IN DRIVE <A> AND PRESS <RETURN> ";
const char NewDiskPrompt[] = "INSERT NEW DISK IN DRIVE <A> AND PRESS <RETURN> ";
const char Bell[] = "\x07";
const char AllDone[] = "***ALL DONE!";
const char ImageKept[] = "***WRITE ERRORS! OLD DISK IMAGE KEPT IN C:TRANSFER.$$$";
const char OldDiskTooLong[] = "***OLD DISK IS NOT A 1.2 MB DISKETTE: ONLY 1.2 MB DISKETTES ARE COPIED";
const char NewDiskTooLong[] = "***NEW DISK IS NOT A 1.2 MB DISKETTE: ONLY 1.2 MB DISKETTES ARE COPIED";
const char OnlyImageKept[] = "OLD DISK IMAGE KEPT IN C:TRANSFER.$$$";
// Two lines, so that neither wraps on an 80-column screen.
const char ChangedFile[] = "C:TRANSFER.$$$ changed during the copy:\nthe new disk is not written from track %u, head %u on.\n";

// The reflected CRC-32 of zip and PNG.
void makeCrcTable() {
    for (uint16_t value = 0; value < 256; ++value) {
        uint32_t crc = value;
        for (uint8_t bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        CrcTable[value] = crc;
    }
}

uint32_t digestOfTrackBuffer() {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint16_t at = 0; at < TrackBufferSize; at = uint16_t(at + sizeof DigestChunk)) {
        readFarBytes(TrackBuffer, at, DigestChunk, sizeof DigestChunk);
        for (uint16_t i = 0; i < sizeof DigestChunk; ++i) crc = CrcTable[(crc ^ DigestChunk[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

// A file service's result as a failure: DOS's error code, or 150 + n for
// critical error n of the device.
void checkFileResult(uint16_t result, uint16_t step) {
    if (result == 0) return;
    if (result & CriticalErrorFlag) reportFailure(uint8_t(CriticalErrorFailure + (result & 0xFF)), step);
    reportFailure(uint8_t(result), step);
}

void writeDigit(uint8_t value) {
    char digit[2] = {char('0' + value), 0};
    writeText(digit);
}

void allocateTrackBuffer() {
    if (!allocateDiskBuffer(TrackBufferSize, &TrackBuffer)) reportFailure(OutOfMemoryFailure, AllocateStep);
}

void createTrackImageFile() {
    recordNumber = 0;
    checkFileResult(dosCreateFile(TrackImageFileName, &TrackImageFile), CreateStep);
}

void openTrackImageFile() {
    recordNumber = 0;
    checkFileResult(dosOpenFile(TrackImageFileName, OpenReadWrite, &TrackImageFile), OpenStep);
}

void closeTrackImageFile() { checkFileResult(dosCloseFile(TrackImageFile), CloseStep); }

void deleteTrackImageFile() { checkFileResult(dosDeleteFile(TrackImageFileName), DeleteStep); }

void appendTrackBuffer() {
    RecordDigest[recordNumber] = digestOfTrackBuffer();
    uint16_t transferred = 0;
    checkFileResult(dosWriteFile(TrackImageFile, TrackBuffer, TrackBufferSize, &transferred), WriteStep);
    if (transferred != TrackBufferSize) reportFailure(ShortWriteFailure, WriteStep);
    ++recordNumber;
}

void loadTrackBuffer() {
    uint16_t transferred = 0;
    checkFileResult(dosReadFile(TrackImageFile, TrackBuffer, TrackBufferSize, &transferred), ReadStep);
    if (transferred != TrackBufferSize) reportFailure(ShortReadFailure, ReadStep);
    // Checked before the side is written: the new disk keeps what it had
    // there and on every later side.
    if (recordNumber >= RecordCount || digestOfTrackBuffer() != RecordDigest[recordNumber]) {
        printFailureReport(ChangedFileFailure, ReadStep);
        printError(ChangedFile, unsigned(track), unsigned(head));
        endProgram(ChangedFileFailure);
    }
    ++recordNumber;
}

// At the first track of every ten: a line break, the tens digit and "0:".
void startGridRow() {
    if (track % 10 != 0) return;
    writeLineBreak();
    writeDigit(uint8_t(track / 10));
    writeText("0:");
}

void readPass() {
    for (track = 0; track < TrackCount; ++track) {
        startGridRow();
        writeDigit(uint8_t(track % 10));
        for (head = 0; head < HeadCount; ++head) {
            if (!readWholeTrack(track, head)) {
                showTrackTrouble(track);
                if (!readTrackBySectors(track, head)) sectorGivenUp = 1;
            }
            appendTrackBuffer();
        }
    }
}

// A side whose write failed gets the trouble mark on its digit once the
// digit is written, so a failed write is never passed over in silence.
void writePass() {
    for (track = 0; track < TrackCount; ++track) {
        startGridRow();
        uint8_t failedSides = 0;
        for (head = 0; head < HeadCount; ++head) {
            loadTrackBuffer();
            if (!writeWholeTrack(track, head)) ++failedSides;
        }
        writeDigit(uint8_t(track % 10));
        for (uint8_t side = 0; side < failedSides; ++side) showTrackTrouble(track);
        if (failedSides != 0) writeFailed = 1;
    }
}

// The end lines: the bell, `text`, and `more`, if any, on a line of its
// own; unless the cursor starts an empty line already, a line break before
// the bell and one after it, as after a pass.
[[noreturn]] void endWith(const char* text, const char* more, bool onEmptyLine, uint8_t status) {
    if (!onEmptyLine) writeLineBreak();
    writeText(Bell);
    if (!onEmptyLine) writeLineBreak();
    writeText(text);
    writeLineBreak();
    if (more != nullptr) {
        writeText(more);
        writeLineBreak();
    }
    writeLineBreak();
    endProgram(status);
}

// A 1.44 MB diskette in the 1.2 MB layout would be copied 15 sectors of
// its 18 a track: such an old disk is refused before the file is made, a
// new one before anything is written to it (the file, whole, is kept).
void refuseOldDiskIfLonger() {
    if (hasMoreSectorsThanCopied()) endWith(OldDiskTooLong, nullptr, true, 1);
}

void refuseNewDiskIfLonger() {
    if (!hasMoreSectorsThanCopied()) return;
    closeTrackImageFile();
    endWith(NewDiskTooLong, OnlyImageKept, true, 1);
}

// When a write failed, the old disk's contents survive only in the file,
// which is then kept.
[[noreturn]] void finishRun() {
    closeTrackImageFile();
    if (!writeFailed) deleteTrackImageFile();
    endWith(writeFailed ? ImageKept : AllDone, nullptr, false, writeFailed || sectorGivenUp ? 1 : 0);
}

void printFailureReport(uint8_t code, uint16_t step) {
    printOut("Runtime error %03u at %04X:%04X.\n", unsigned(code), unsigned(step), unsigned(recordNumber));
}

void reportFailure(uint8_t code, uint16_t step) {
    printFailureReport(code, step);
    endProgram(code);
}

void promptForDisk(const char* prompt) {
    writeText(Bell);
    writeLineBreak();
    writeText(prompt);
    readLine(AnswerLine, AnswerLineSize);
    writeLineBreak();
}

void showTrackTrouble(uint8_t troubledTrack) {
    setTextColour(TroubleColour);
    uint8_t column, row;
    queryCursor(&column, &row);
    moveCursor(uint8_t(column - 1), row);
    writeDigit(uint8_t(troubledTrack % 10));
    writeText(Bell);
    setTextColour(NormalColour);
}

}  // namespace

void trackcopyMain(int, char**) {
    catchBreak(BreakExitStatus);
    failOnCriticalError();
    allocateTrackBuffer();
    makeCrcTable();
    setTextColour(NormalColour);
    promptForDisk(OldDiskPrompt);
    setDiskType();
    refuseOldDiskIfLonger();
    createTrackImageFile();
    readPass();
    closeTrackImageFile();
    writeLineBreak();
    promptForDisk(NewDiskPrompt);
    openTrackImageFile();
    setDiskType();
    refuseNewDiskIfLonger();
    writePass();
    finishRun();
}
