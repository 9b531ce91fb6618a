#include "dos/dos_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {
// The access mode of function 3Dh that platform.h leaves out.
const uint8_t OpenWriteOnly = 1;
}  // namespace

DosFiles::DosFiles(std::string driveC, hostfiles::RunFiles* run)
    : driveC_(std::move(driveC)), run_(run != nullptr ? run : &ownRun_), handles_(HandleCount) {
    if (driveC_.empty()) driveC_ = ".";
}

DosFiles::~DosFiles() {
    closeAll();
    releaseHolds();
}

namespace {
bool onDriveC(const std::string& dosName) {
    return dosName.size() >= 2 && dosName[1] == ':' && std::toupper(uint8_t(dosName[0])) == 'C';
}
}  // namespace

std::string DosFiles::hostPath(const std::string& dosName) const {
    if (onDriveC(dosName)) {
        std::string rest = dosName.substr(2);
        for (char& c : rest)
            if (c == '\\') c = '/';
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        return driveC_ + "/" + rest;
    }
    return dosName;
}

uint16_t DosFiles::fromErrno(int error, bool inPath) {
    switch (error) {
    case ENOENT: return inPath ? DosError::PathNotFound : DosError::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG: return DosError::PathNotFound;
    case EMFILE:
    case ENFILE: return DosError::TooManyOpenFiles;
    case EROFS: return CriticalErrorFlag | CriticalError::WriteProtected;
    case EIO: return CriticalErrorFlag | CriticalError::GeneralFailure;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM: return CriticalErrorFlag | CriticalError::DriveNotReady;
    default: return DosError::AccessDenied;  // EACCES, EPERM, EISDIR, ELOOP (a link), ...
    }
}

uint16_t DosFiles::claimHandle(int fd, uint8_t accessMode, const std::string& name, uint16_t* handle) {
    for (int h = FirstFileHandle; h < HandleCount; ++h) {
        if (handles_[h].fd < 0) {
            handles_[h] = {fd, accessMode, name, false};
            *handle = uint16_t(h);
            return 0;
        }
    }
    ::close(fd);
    return DosError::TooManyOpenFiles;
}

namespace {
// A missing directory in the path is "path not found", a missing file "file
// not found", as DOS tells them apart.
uint16_t notFoundCode(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return DosError::FileNotFound;
    struct stat info;
    std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    if (stat(directory.c_str(), &info) != 0) return DosFiles::fromErrno(errno, true);
    if (!S_ISDIR(info.st_mode)) return DosError::PathNotFound;
    return DosError::FileNotFound;
}
}  // namespace

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void closeDirectory(int directory) {
    if (directory >= 0 && directory != AT_FDCWD) ::close(directory);
}

}  // namespace

// The directory that holds a DOS name, opened, and the name's last part. Drive
// C:'s own directory is taken as the setting names it; below it no component
// may be a symbolic link.
uint16_t DosFiles::openDirectory(const std::string& dosName, int* directory, std::string* leaf) const {
    const std::string path = hostPath(dosName);
    std::string::size_type slash = path.find_last_of('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf->empty() || *leaf == "." || *leaf == "..") return DosError::AccessDenied;
    if (!onDriveC(dosName)) {
        if (slash == std::string::npos) {
            *directory = AT_FDCWD;
            return 0;
        }
        const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        *directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return *directory >= 0 ? 0 : fromErrno(errno, true);
    }
    int at = ::open(driveC_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return fromErrno(errno, true);
    std::string rest = path.substr(driveC_.size() + 1, path.size() - driveC_.size() - 1 - leaf->size());
    for (std::string::size_type start = 0; start < rest.size();) {
        std::string::size_type end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(at);
        if (next < 0) return fromErrno(error, true);
        at = next;
    }
    *directory = at;
    return 0;
}

bool DosFiles::isRunInput(const struct stat& file, std::string* name) const { return run_->isInput(file, name); }

int DosFiles::modeOfOpenInputs() const {
    int mode = -1;
    struct stat file;
    for (const Entry& e : handles_)
        // A pipe's or a device's mode says nothing of who may read the data.
        if (e.fd >= 0 && e.accessMode == OpenReadOnly && fstat(e.fd, &file) == 0 && S_ISREG(file.st_mode))
            mode = (mode < 0 ? 07777 : mode) & int(file.st_mode & 07777);
    return mode;
}

// 0 when `file`, found under `dosName`, may be written, truncated or deleted.
uint16_t DosFiles::checkWritable(const std::string& dosName, const struct stat& file) const {
    std::string input;
    if (!S_ISREG(file.st_mode)) {
        if (report) report("simulated PC: " + dosName + " (" + hostPath(dosName) + ") is not a regular file: access denied\n");
        return DosError::AccessDenied;
    }
    // The program wants the file the map would replace at the end.
    if (!isRunInput(file, &input) && run_->outputTag(file, &input) == RunOutput::DriveAMap && mapWanted_.empty())
        mapWanted_ = dosName + " (" + hostPath(dosName) + ")";
    if (!input.empty()) {
        if (report)
            report("simulated PC: " + dosName + " (" + hostPath(dosName) + ") is also " + input +
                   " of this run: access denied\n");
        return DosError::AccessDenied;
    }
    return 0;
}

// Opens (with O_CREAT in `flags`: creates) a file for writing: the checks
// above, made on the file opened, so that a name changed in between gains
// nothing. O_NONBLOCK keeps a FIFO from holding the open.
// A new name is made with O_EXCL, so that `created` says the file is this
// call's own: one refused after that is removed again (unless another run
// has taken it meanwhile), and a refused create leaves the directory as it
// was.
uint16_t DosFiles::openForWriting(const std::string& name, int flags, int* fd, bool* created) {
    if (created != nullptr) *created = false;
    int directory = -1;
    std::string leaf;
    if (uint16_t error = openDirectory(name, &directory, &leaf)) return error;
    struct stat info;
    uint16_t result = 0;
    bool made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = 0;
        int extra = 0;
        if (fstatat(directory, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            result = checkWritable(name, info);
        } else if (errno != ENOENT || !(flags & O_CREAT)) {
            result = fromErrno(errno);
        } else {
            extra = O_EXCL;
        }
        if (result != 0) break;
        *fd = ::openat(directory, leaf.c_str(), flags | extra | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        // A name made by someone else in between: looked at again.
        if (*fd < 0 && errno == EEXIST && extra != 0) continue;
        if (*fd < 0) result = fromErrno(errno);
        made = *fd >= 0 && extra != 0;
        break;
    }
    if (result == 0 && *fd < 0) result = DosError::AccessDenied;
    if (result == 0) {
        bool takenByAnother = false;
        if (fstat(*fd, &info) != 0 || (result = checkWritable(name, info)) != 0 ||
            (takenByAnother = (result = lockAgainstOtherRuns(name, *fd)) != 0)) {
            if (result == 0) result = fromErrno(errno);
            if (made && !takenByAnother) unlinkOwn(directory, leaf, *fd);
            ::close(*fd);
            *fd = -1;
            made = false;
        }
    }
    if (created != nullptr) *created = made;
    closeDirectory(directory);
    return result;
}

// Removes `leaf` if it is still the file open as `fd`.
void DosFiles::unlinkOwn(int directory, const std::string& leaf, int fd) {
    struct stat named, open;
    if (fstatat(directory, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
        sameFile(named, open))
        ::unlinkat(directory, leaf.c_str(), 0);
}

// A create refused after its file was made: the file goes again.
uint16_t DosFiles::refuseCreated(const std::string& name, int fd, bool created, uint16_t error) {
    if (created) {
        int directory = -1;
        std::string leaf;
        if (openDirectory(name, &directory, &leaf) == 0) {
            unlinkOwn(directory, leaf, fd);
            closeDirectory(directory);
        }
    }
    ::close(fd);
    return error;
}

DosFiles::Held* DosFiles::heldFile(const struct stat& file) {
    for (Held& h : held_)
        if (h.device == file.st_dev && h.inode == file.st_ino) return &h;
    return nullptr;
}

// An exclusive lock on a file opened for writing, unless this run holds it
// already; another run's lock is access denied, as DOS refuses a file that
// another program has.
uint16_t DosFiles::lockAgainstOtherRuns(const std::string& dosName, int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return fromErrno(errno);
    if (heldFile(info) != nullptr) return 0;
    // A file system without locks (ENOLCK, EINVAL, EOPNOTSUPP) leaves the
    // file unheld; the check at its reopening still holds.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return 0;
    if (report)
        report("simulated PC: " + dosName + " (" + hostPath(dosName) + ") is in use by another run: access denied\n");
    return DosError::AccessDenied;
}

// A file this run created, opened again: the same file, at the size it had
// when the run closed it.
uint16_t DosFiles::checkReopened(const std::string& dosName, int fd) {
    const std::string path = hostPath(dosName);
    struct stat info;
    if (fstat(fd, &info) != 0) return fromErrno(errno);
    for (Held& h : held_) {
        if (h.hostPath != path) continue;
        const bool same = h.device == info.st_dev && h.inode == info.st_ino;
        if (same && (h.closedSize < 0 || info.st_size == h.closedSize)) return 0;
        if (report)
            report("simulated PC: " + dosName + " (" + path + ") is not the file this run wrote there (" +
                   (same ? "its size changed from " + std::to_string(h.closedSize) + " to " + std::to_string(info.st_size) +
                               " bytes"
                         : std::string("another file has taken its name")) +
                   "): access denied\n");
        return DosError::AccessDenied;
    }
    return 0;
}

uint16_t DosFiles::create(const std::string& name, uint16_t* handle) {
    // No free handle: refused before anything is made, as DOS does.
    bool freeHandle = false;
    for (int h = FirstFileHandle; h < HandleCount; ++h) freeHandle = freeHandle || handles_[h].fd < 0;
    if (!freeHandle) return DosError::TooManyOpenFiles;
    int fd = -1;
    bool created = false;
    if (uint16_t error = openForWriting(name, O_RDWR | O_CREAT, &fd, &created)) return error;
    // Made private, then truncated, only now that it is known to be a file
    // the run may write, and held by no other run; what it held before is
    // gone, and so is any reading by others that its old mode allowed. One
    // that cannot be made private (another user's, open to all) is refused
    // untouched: it would show the disk to everyone.
    struct stat info;
    if (fstat(fd, &info) != 0) return refuseCreated(name, fd, created, fromErrno(errno));
    // A file of more than one name (ln kept.img TRANSFER.$$$) would lose
    // its data under every other name too: refused untouched.
    if (info.st_nlink > 1) {
        if (report)
            report("simulated PC: " + name + " (" + hostPath(name) + ") has " + std::to_string(info.st_nlink) +
                   " names (hard links), and its data would be lost under the others too: access denied\n");
        return refuseCreated(name, fd, created, DosError::AccessDenied);
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) {
        if (report)
            report("simulated PC: " + name + " (" + hostPath(name) + ") cannot be made readable by this user alone (" +
                   std::strerror(errno) + "): access denied\n");
        return refuseCreated(name, fd, created, DosError::AccessDenied);
    }
    if (::ftruncate(fd, 0) != 0 || fstat(fd, &info) != 0) return refuseCreated(name, fd, created, fromErrno(errno));
    Held* hold = heldFile(info);
    if (hold == nullptr) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return refuseCreated(name, fd, created, fromErrno(errno));
        held_.push_back(Held());
        hold = &held_.back();
        hold->fd = copy;
        hold->device = info.st_dev;
        hold->inode = info.st_ino;
    }
    hold->hostPath = hostPath(name);
    hold->closedSize = -1;
    return claimHandle(fd, OpenReadWrite, name, handle);
}

bool DosFiles::isRunFile(const struct stat& file, std::string* name) const {
    for (const Held& h : held_) {
        if (h.device == file.st_dev && h.inode == file.st_ino) {
            *name = h.hostPath + ", a file this run holds on drive C:";
            return true;
        }
    }
    return false;
}

void DosFiles::releaseHolds() {
    for (Held& h : held_) ::close(h.fd);
    held_.clear();
}

uint16_t DosFiles::open(const std::string& name, uint8_t accessMode, uint16_t* handle) {
    int flags;
    switch (accessMode & 7) {
    case OpenReadOnly: flags = O_RDONLY; break;
    case OpenWriteOnly: flags = O_WRONLY; break;
    case OpenReadWrite: flags = O_RDWR; break;
    default: return DosError::InvalidAccessMode;
    }
    int fd = -1;
    if (flags != O_RDONLY) {
        if (uint16_t error = openForWriting(name, flags, &fd)) return error;
    } else if (!descriptorName_.empty() && name == descriptorName_) {
        fd = ::fcntl(namedDescriptor_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fromErrno(errno);
        struct stat info;
        if (fstat(fd, &info) == 0) run_->addOpenedInput(info, "standard input");
    } else {
        std::string path = hostPath(name);
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return DosError::AccessDenied;
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? notFoundCode(path) : fromErrno(errno);
        // Read now, it stays an input of the run: no output may replace it
        // (a file of the run's own on drive C: is the run's to write again).
        if (fstat(fd, &info) == 0 && heldFile(info) == nullptr) run_->addOpenedInput(info, path);
    }
    if (uint16_t error = checkReopened(name, fd)) {
        ::close(fd);
        return error;
    }
    struct stat info;
    if (fstat(fd, &info) == 0)
        if (Held* hold = heldFile(info)) hold->closedSize = -1;
    return claimHandle(fd, uint8_t(accessMode & 7), name, handle);
}

int DosFiles::hostFd(uint16_t handle) const {
    if (handle < FirstFileHandle || handle >= HandleCount) return -1;
    return handles_[handle].fd;
}

uint16_t DosFiles::read(uint16_t handle, Memory& memory, uint32_t address, uint16_t count, uint16_t* transferred) {
    *transferred = 0;
    int fd = hostFd(handle);
    if (fd < 0) return DosError::InvalidHandle;
    if (handles_[handle].accessMode == OpenWriteOnly) return DosError::AccessDenied;
    std::vector<uint8_t> data(count);
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(fd, data.data() + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            Entry& entry = handles_[handle];
            readFailed_ = true;
            if (!entry.readFailed && report) {
                const std::string path = entry.name == descriptorName_ ? "standard input" : hostPath(entry.name);
                report("simulated PC: reading " + entry.name + (path != entry.name ? " (" + path + ")" : "") +
                       " failed: " + std::strerror(error) + "\n");
            }
            entry.readFailed = true;
            if (done == 0) return fromErrno(error);
            break;
        }
        if (got == 0) break;
        done += size_t(got);
    }
    memory.writeBytes(address, data.data(), uint32_t(done));
    *transferred = uint16_t(done);
    return 0;
}

uint16_t DosFiles::write(uint16_t handle, const Memory& memory, uint32_t address, uint16_t count,
                         uint16_t* transferred) {
    *transferred = 0;
    int fd = hostFd(handle);
    if (fd < 0) return DosError::InvalidHandle;
    if (handles_[handle].accessMode == OpenReadOnly) return DosError::AccessDenied;
    std::vector<uint8_t> data(count);
    memory.readBytes(address, data.data(), count);
    size_t done = 0;
    while (done < count) {
        ssize_t put = ::write(fd, data.data() + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            // A full disk is a short write, as DOS reports it; other failures
            // refuse the call when nothing was written.
            if (errno == ENOSPC || errno == EFBIG || done > 0) break;
            return fromErrno(errno);
        }
        done += size_t(put);
    }
    // A write reported done is on the medium: a failure to get it there (an
    // I/O error, a full disk under delayed allocation) is a write fault.
    if (done > 0 && ::fdatasync(fd) != 0) return closeErrorOf(errno);
    *transferred = uint16_t(done);
    return 0;
}

uint16_t DosFiles::close(uint16_t handle) {
    int fd = hostFd(handle);
    if (fd < 0) return DosError::InvalidHandle;
    const bool written = handles_[handle].accessMode != OpenReadOnly;
    handles_[handle].fd = -1;
    struct stat info;
    if (fstat(fd, &info) == 0)
        if (Held* hold = heldFile(info)) hold->closedSize = info.st_size;
    // The data goes to the medium before the close reports success; a
    // failure found there (a full disk under delayed allocation, an I/O
    // error) is a write fault of the device.
    uint16_t result = 0;
    if (written && ::fdatasync(fd) != 0) result = closeErrorOf(errno);
    if (::close(fd) != 0 && errno != EINTR && result == 0) result = closeErrorOf(errno);
    return result;
}

uint16_t DosFiles::closeErrorOf(int error) {
    if (error == EIO || error == ENOSPC || error == EDQUOT || error == EFBIG)
        return CriticalErrorFlag | CriticalError::WriteFault;
    return fromErrno(error);
}

uint16_t DosFiles::remove(const std::string& name) {
    int directory = -1;
    std::string leaf;
    if (uint16_t error = openDirectory(name, &directory, &leaf)) return error;
    struct stat info;
    uint16_t result = 0;
    if (fstatat(directory, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        result = fromErrno(errno);
    } else if ((result = checkWritable(name, info)) == 0 && heldFile(info) == nullptr) {
        // Another run's file is not this run's to delete.
        const int fd = ::openat(directory, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) result = fromErrno(errno);
        else result = lockAgainstOtherRuns(name, fd);
        if (fd >= 0) ::close(fd);
    }
    if (result == 0 && ::unlinkat(directory, leaf.c_str(), 0) != 0) result = fromErrno(errno);
    if (result == 0) {
        for (size_t i = 0; i < held_.size(); ++i) {
            if (held_[i].device == info.st_dev && held_[i].inode == info.st_ino) {
                ::close(held_[i].fd);
                held_.erase(held_.begin() + long(i));
                break;
            }
        }
    }
    closeDirectory(directory);
    return result;
}

// The end of the run: its handles closed and its files no longer held.
void DosFiles::closeAll() {
    for (int h = FirstFileHandle; h < HandleCount; ++h) {
        if (handles_[h].fd >= 0) ::close(handles_[h].fd);
        handles_[h].fd = -1;
    }
    releaseHolds();
}

void DosFiles::nameDescriptor(const std::string& name, int fd) {
    descriptorName_ = name;
    namedDescriptor_ = fd;
}

int DosFiles::openCount() const {
    int count = 0;
    for (const Entry& e : handles_) count += e.fd >= 0;
    return count;
}

}  // namespace sim
