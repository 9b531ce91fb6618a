// DOS's file handle services over the host's files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "platform.h"
#include "run_files.h"

namespace sim {

// DOS error codes (INT 21h, AX after a refused call).
namespace DosError {
const uint16_t FileNotFound = 2;
const uint16_t PathNotFound = 3;
const uint16_t TooManyOpenFiles = 4;
const uint16_t AccessDenied = 5;
const uint16_t InvalidHandle = 6;
const uint16_t InvalidAccessMode = 12;
}  // namespace DosError

// DOS critical error codes (INT 24h, low byte of DI).
namespace CriticalError {
const uint16_t WriteProtected = 0;
const uint16_t DriveNotReady = 2;
const uint16_t WriteFault = 10;
const uint16_t ReadFault = 11;
const uint16_t GeneralFailure = 12;
}  // namespace CriticalError

// The outputs of a run that the files of drive C: are told from (tags of
// hostfiles::RunFiles).
namespace RunOutput {
const int Sound = 1;      // PC_SPEAKER's WAV file
const int DriveAMap = 2;  // PC_DRIVE_A_MAP
}  // namespace RunOutput

// Results carry the platform's encoding: 0, a DOS error code, or
// CriticalErrorFlag | n. Every host error reaches the program through
// fromErrno.
//
// What a program creates, opens for writing or deletes is a regular file
// reached without following a symbolic link (anything else is refused with
// 5, access denied, as DOS refuses a file it may not open), and never a file
// the run reads: an open read-only file (the voice file), a disk of drive A:,
// the fault description, the speaker's WAV output or drive A:'s map. Opening for reading
// takes any file as named, a link or a pipe included. A write counts as done
// once the file is closed: the close brings the data to the medium, and a
// failure there is the close's error.
//
// A file the run creates is made 0600 (an image of someone's disk is nobody
// else's to read) and held for the whole run: an exclusive lock that another
// run meets as access denied at its create, open for writing or delete. When
// the run opens it again, it must be the very file it wrote (device, inode,
// and the size it had at its close); a file replaced or changed meanwhile is
// refused, so a program never goes on with someone else's data.
class DosFiles {
public:
    // FILES=20: handles 0 to 4 are the standard devices.
    static constexpr int HandleCount = 20;
    static constexpr int FirstFileHandle = 5;

    // `driveC`: the host directory that stands for drive C:; `run`: the
    // run's inputs and outputs (none but the files opened here if null),
    // which the files opened for reading join.
    explicit DosFiles(std::string driveC, hostfiles::RunFiles* run = nullptr);
    ~DosFiles();
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;

    // A DOS name as the host's path: "C:NAME" and "C:\DIR\NAME" lie in the
    // drive C: directory; a name without a drive is a host path as typed.
    std::string hostPath(const std::string& dosName) const;

    uint16_t create(const std::string& name, uint16_t* handle);
    uint16_t open(const std::string& name, uint8_t accessMode, uint16_t* handle);
    uint16_t read(uint16_t handle, Memory& memory, uint32_t address, uint16_t count, uint16_t* transferred);
    uint16_t write(uint16_t handle, const Memory& memory, uint32_t address, uint16_t count, uint16_t* transferred);
    uint16_t close(uint16_t handle);
    uint16_t remove(const std::string& name);
    void closeAll();

    int openCount() const;

    // Makes `name`, opened for reading, a copy of the descriptor `fd` (the
    // host's "-" for standard input) instead of a file of that name. It is
    // an input of the run as any file read.
    void nameDescriptor(const std::string& name, int fd);

    // Whether `file` is one of the files this run reads (a file it opened
    // for reading, open still or not, a disk of drive A:, the fault
    // description); `name` gets its name.
    bool isRunInput(const struct stat& file, std::string* name) const;

    // Whether `file` is one this run created and holds (on drive C:);
    // `name` gets its name.
    bool isRunFile(const struct stat& file, std::string* name) const;

    // The program's file (its DOS and host names) that a create, open for
    // writing or delete was refused as being drive A:'s map; empty if none.
    // The map would replace it at the end, so it is not written.
    const std::string& mapWanted() const { return mapWanted_; }

    // The permission bits that the regular files open for reading all have,
    // for an output made from them (no more readable than they are); -1 when
    // none is open.
    int modeOfOpenInputs() const;

    // Where a refusal is explained (the program sees only the DOS error).
    std::function<void(const std::string& message)> report;

    // Whether a read of a file failed on the host (an I/O error, not the
    // end of the file). A program may take such a read for the end of its
    // data, as voxbeep does; DOS would have asked "Abort, Retry, Fail?", so
    // the run says so (`report`) and must not end as a success.
    bool readFailed() const { return readFailed_; }

    // Maps a host errno onto the encoding above: the one place where a host
    // error becomes a DOS error. `inPath`: the error came from a directory
    // on the way to the file, where a missing name is "path not found".
    static uint16_t fromErrno(int error, bool inPath = false);
    // The same for a failure of the close (or the sync before it).
    static uint16_t closeErrorOf(int error);

private:
    int hostFd(uint16_t handle) const;
    uint16_t claimHandle(int fd, uint8_t accessMode, const std::string& name, uint16_t* handle);
    uint16_t openDirectory(const std::string& dosName, int* directory, std::string* leaf) const;
    uint16_t checkWritable(const std::string& dosName, const struct stat& file) const;
    uint16_t openForWriting(const std::string& name, int flags, int* fd, bool* created = nullptr);
    static void unlinkOwn(int directory, const std::string& leaf, int fd);
    uint16_t refuseCreated(const std::string& name, int fd, bool created, uint16_t error);
    // The hold on a file this run created, or nullptr.
    struct Held;
    Held* heldFile(const struct stat& file);
    uint16_t checkReopened(const std::string& dosName, int fd);
    uint16_t lockAgainstOtherRuns(const std::string& dosName, int fd);
    void releaseHolds();

    struct Entry {
        int fd = -1;
        uint8_t accessMode = 0;
        std::string name;         // as the program gave it
        bool readFailed = false;  // said once for the handle
    };
    std::string driveC_;
    hostfiles::RunFiles ownRun_;  // where no run's is given
    hostfiles::RunFiles* run_;
    mutable std::string mapWanted_;        // see mapWanted()
    std::vector<Entry> handles_;
    std::string descriptorName_;  // see nameDescriptor
    int namedDescriptor_ = -1;
    struct Held {
        std::string hostPath;
        int fd = -1;         // a descriptor of its own, holding the lock
        dev_t device = 0;
        ino_t inode = 0;
        off_t closedSize = -1;  // its size at the last close; -1 while open
    };
    std::vector<Held> held_;
    bool readFailed_ = false;
};

}  // namespace sim
