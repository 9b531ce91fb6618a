#include "replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "signal_cleanup.h"

namespace hostfiles {

namespace {

constexpr size_t NameMax = 255;
constexpr int NameAttempts = 100;

// What a temporary name says after ".NAME": whose it is, so that a name
// left by a process that is gone (SIGKILL, a power cut) is known as such.
const char PartMark[] = ".part-";
const char ShortPrefix[] = ".new";  // in place of ".NAME" for a name near NAME_MAX

std::string randomSuffix() {
    static std::random_device entropy;
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "%s%ld-%08x", PartMark, long(getpid()), unsigned(entropy()));
    return suffix;
}

// ".NAME.part-PID-xxxxxxxx" beside NAME; a name near NAME_MAX gets a short one.
std::string temporaryNameFor(const std::string& name) {
    std::string candidate = "." + name + randomSuffix();
    if (candidate.size() > NameMax) candidate = ShortPrefix + randomSuffix();
    return candidate;
}

// The process that made `entry`, a temporary name of NAME's (or a short
// one); 0 when it is no such name.
long ownerOfTemporaryName(const std::string& entry, const std::string& name) {
    std::string rest;
    for (const std::string& prefix : {"." + name + PartMark, std::string(ShortPrefix) + PartMark})
        if (rest.empty() && entry.compare(0, prefix.size(), prefix) == 0) rest = entry.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 10 || rest.size() != dash + 9) return 0;
    for (size_t i = 0; i < rest.size(); ++i)
        if (i != dash && !(i < dash ? std::isdigit(uint8_t(rest[i])) : std::isxdigit(uint8_t(rest[i])))) return 0;
    return std::strtol(rest.c_str(), nullptr, 10);
}

// Removes NAME's temporary names that a process now gone left behind (a
// SIGKILL while written under one): regular files of this user's whose
// process no longer exists. A live process's name is never touched.
void removeStaleTemporaryNames(int directory, const std::string& name) {
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const struct dirent* entry = readdir(entries)) {
        const long owner = ownerOfTemporaryName(entry->d_name, name);
        if (owner <= 0 || owner == long(getpid()) || ::kill(pid_t(owner), 0) == 0 || errno != ESRCH) continue;
        struct stat info;
        if (fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == geteuid())
            ::unlinkat(directory, entry->d_name, 0);
    }
    closedir(entries);
}

// An unnamed file is given its name through /proc/self/fd: without /proc
// (a chroot, a bare container) it could never be named.
bool unnamedFilesCanBeNamed() { return ::access("/proc/self/fd", X_OK) == 0; }

// A file system without permissions (FAT under FUSE) cannot take a mode:
// that is no failure, the file is as private as the file system makes it.
bool modeUnsupported(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP; }

mode_t currentUmask() {
    const mode_t mask = umask(077);
    umask(mask);
    return mask;
}

std::string systemError() { return std::strerror(errno); }

}  // namespace

bool ReplacingFile::refuse(Refusal why, const std::string& text, std::string* error) {
    refusal_ = why;
    *error = text;
    abandon();
    return false;
}

bool ReplacingFile::open(const std::string& path, const Options& options, std::string* error) {
    abandon();
    options_ = options;
    path_ = path;
    refusal_ = Refusal::None;
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") return refuse(Refusal::Directory, "it is a directory", error);
    directory_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) return refuse(Refusal::Failed, systemError(), error);

    mode_ = 0666 & ~currentUmask();
    struct stat old;
    // A replaced file gives its read and write bits alone: a voice file or a
    // WAV over a program is no program, set-user-ID or not.
    if (fstatat(directory_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) mode_ = old.st_mode & 0666;
    // Read bits the source lacks are taken away from everyone.
    if (options_.sourceMode >= 0) mode_ &= ~(0444 & ~mode_t(options_.sourceMode));
    if (!checkTarget(error)) return false;
    removeStaleTemporaryNames(directory_, name_);
    return createBeside(error);
}

// The name may be replaced: absent, or a regular file that is no input.
bool ReplacingFile::checkTarget(std::string* error) {
    struct stat info;
    if (fstatat(directory_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        return refuse(Refusal::Failed, systemError(), error);
    }
    std::string input;
    if (S_ISLNK(info.st_mode)) return refuse(Refusal::SymbolicLink, "it is a symbolic link", error);
    if (S_ISDIR(info.st_mode)) return refuse(Refusal::Directory, "it is a directory", error);
    if (!S_ISREG(info.st_mode)) return refuse(Refusal::NotRegular, "it is not a regular file", error);
    if (options_.isInput && options_.isInput(info, &input))
        return refuse(Refusal::Input, "it is also " + input + ", an input of this run", error);
    return true;
}

bool ReplacingFile::createBeside(std::string* error) {
    // Until the commit only the owner may open it, whatever it becomes.
    if (options_.unnamed && unnamedFilesCanBeNamed())
        descriptor_ = ::openat(directory_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor_ >= 0) return true;
    // No unnamed files here (EOPNOTSUPP, EISDIR on old kernels): a name of
    // its own, made exclusively, that the signal handler removes.
    cleanUpOnEndingSignals();
    for (int attempt = 0; attempt < NameAttempts && descriptor_ < 0; ++attempt) {
        const std::string candidate = temporaryNameFor(name_);
        SignalsHeld held;
        const int made = ::openat(directory_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        descriptor_ = made;
        temporaryName_ = candidate;
        cleanupSlot_ = holdNameForCleanup(directory_, candidate.c_str());
    }
    if (descriptor_ < 0) return refuse(Refusal::Failed, systemError(), error);
    return true;
}

bool ReplacingFile::write(const void* bytes, size_t count, std::string* error) {
    if (writeFully(descriptor_, bytes, count)) return true;
    *error = systemError();
    return false;
}

bool ReplacingFile::commit(std::string* error) {
    if (descriptor_ < 0) {
        *error = "the file is not open";
        return false;
    }
    if ((::fchmod(descriptor_, mode_) != 0 && !modeUnsupported(errno)) || ::fsync(descriptor_) != 0)
        return refuse(Refusal::Failed, systemError(), error);
    // Whatever took the name since the start must still be replaceable.
    if (!checkTarget(error)) return false;
    if (!giveName(error)) return false;
    // The new name is on the medium once the directory is.
    const bool synced = ::fsync(directory_) == 0;
    if (!synced) *error = systemError();
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0 && synced) *error = systemError();
    abandon();
    return synced && closed == 0;
}

bool ReplacingFile::giveName(std::string* error) {
    SignalsHeld held;  // no signal between a name made and the name given
    if (temporaryName_.empty()) {
        // An unnamed file is linked in through /proc (linkat's AT_EMPTY_PATH
        // needs a privilege); straight under its name when that is free, or
        // under a temporary name that a rename then puts over the old file.
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
        if (::linkat(AT_FDCWD, self.c_str(), directory_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return refuse(Refusal::Failed, systemError(), error);
        for (int attempt = 0; attempt < NameAttempts && temporaryName_.empty(); ++attempt) {
            const std::string candidate = temporaryNameFor(name_);
            if (::linkat(AT_FDCWD, self.c_str(), directory_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                temporaryName_ = candidate;
            else if (errno != EEXIST)
                return refuse(Refusal::Failed, systemError(), error);
        }
        if (temporaryName_.empty()) return refuse(Refusal::Failed, systemError(), error);
        cleanUpOnEndingSignals();
        cleanupSlot_ = holdNameForCleanup(directory_, temporaryName_.c_str());
    }
    if (::renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0)
        return refuse(Refusal::Failed, systemError(), error);
    dropNameForCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
    temporaryName_.clear();
    return true;
}

void ReplacingFile::abandon() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    if (!temporaryName_.empty()) {
        SignalsHeld held;
        ::unlinkat(directory_, temporaryName_.c_str(), 0);
        dropNameForCleanup(cleanupSlot_);
        cleanupSlot_ = -1;
        temporaryName_.clear();
    }
    if (directory_ >= 0) ::close(directory_);
    directory_ = -1;
}

int openScratchFile(std::string* error) {
    const char* variable = std::getenv("TMPDIR");
    const std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) return descriptor;
    std::string pattern = directory + "/voxmake-XXXXXX";
    {
        SignalsHeld held;  // so that no signal leaves the name behind
        descriptor = mkostemp(&pattern[0], O_CLOEXEC);
        if (descriptor >= 0) ::unlink(pattern.c_str());
    }
    if (descriptor < 0)
        *error = "cannot create a scratch file in the temporary directory ('" + directory + "'): " + systemError();
    return descriptor;
}

bool writeFully(int descriptor, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(descriptor, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        next += n;
        count -= size_t(n);
    }
    return true;
}

long readFully(int descriptor, void* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(descriptor, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return long(done);
}

}  // namespace hostfiles
