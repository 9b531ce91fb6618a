/*
 * Puts a finished output file in place in one step, so that its name shows either what was there
 * before or the complete new contents. The calls go in order: openOutput creates a temporary
 * beside the destination, writeOutput fills it, and commitOutput renames it over the destination
 * or abandonOutput removes it. The temporary's name is also kept in static variables that the
 * signal handler reads, which leaves room for one open output at a time. Whatever changes those
 * variables blocks the handled signals first. The handler works only once cleanUpOnSignals has
 * installed it.
 */
#include "file_safety.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace vox {

namespace {

// The temporary output file, for the signal handler: its directory and name,
// valid while temporaryActive is set. Changed only with the signals held.
int temporaryDirectory = -1;
char temporaryPath[4096];
volatile sig_atomic_t temporaryActive = 0;
volatile sig_atomic_t progressLineOpen = 0;

const int CleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

// Restricted to calls that are async-signal-safe (unlinkat, write, raise), since the signal may
// land in the middle of an allocation or a stdio call. For the same reason it reads a plain
// character array and not the OutputFile's strings.
void endBySignal(int number) {
    int saved = errno;
    if (temporaryActive) unlinkat(temporaryDirectory, temporaryPath, 0);
    if (progressLineOpen) {
        ssize_t ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    errno = saved;
    // The handler was reset to the default on entry and the signal is not
    // held (SA_RESETHAND, SA_NODEFER): raising it again ends the process.
    raise(number);
}

// Holds the cleaned-up signals while the temporary file's name changes.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int number : CleanedSignals) sigaddset(&held, number);
        // The mask found here is what the destructor restores, so these objects nest: when
        // commitOutput calls abandonOutput, the inner one leaves the signals still blocked for the
        // outer one.
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Reads errno, so it has to run before any cleanup call that could change it; callers build the
// message first and close or abandon afterwards.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

void cleanUpOnSignals() {
    for (int number : CleanedSignals) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        // A signal ignored when the program started stays ignored.
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = endBySignal;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
}

void setProgressLineOpen(bool open) { progressLineOpen = open; }

int openScratchFile(std::string* error) {
    std::error_code ignored;
    std::string pattern = (std::filesystem::temp_directory_path(ignored) / "voxmake-XXXXXX").string();
    SignalsHeld held;  // so that a signal cannot leave the name behind
    int descriptor = mkostemp(&pattern[0], O_CLOEXEC);
    if (descriptor < 0) {
        *error = failure("cannot create a scratch file in the temporary directory ('" + pattern + "')");
        return -1;
    }
    // With its name gone the file lives only as long as the descriptor, which the caller owns;
    // closing it frees the space, however the process ends.
    unlink(pattern.c_str());
    return descriptor;
}

bool openOutput(const std::string& path, const struct stat& input, OutputFile* output, std::string* error) {
    *output = OutputFile();
    output->path = path;
    size_t slash = path.find_last_of('/');
    // "a.com" gives ".", "/a.com" gives "/", and "out/a.com" gives "out". A path ending in a slash
    // leaves an empty name, refused below.
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    output->name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (output->name.empty() || output->name == "." || output->name == "..") {
        *error = "'" + path + "' is a directory, not a file";
        return false;
    }
    output->directory = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output->directory < 0) {
        *error = failure("cannot create '" + path + "'");
        return false;
    }
    mode_t mode = 0666;  // less the umask, as for any new file
    bool replacing = false;
    struct stat old;
    std::string refusal;
    if (fstatat(output->directory, output->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        // Device and inode together identify a file, so the input is recognised under another
        // spelling of its path or through a hard link.
        if (old.st_dev == input.st_dev && old.st_ino == input.st_ino) {
            refusal = "'" + path + "' is the input file: give the voice file another name";
        } else if (S_ISLNK(old.st_mode)) {
            refusal = "'" + path + "' is a symbolic link: give the file it points to, or another name";
        } else if (!S_ISREG(old.st_mode)) {
            refusal = "'" + path + "' is not a regular file (a device, FIFO, socket or directory): it is never "
                     "replaced; give another name";
        }
        if (!refusal.empty()) {
            *error = refusal;
            close(output->directory);
            output->directory = -1;
            return false;
        }
        mode = old.st_mode & 07777;
        replacing = true;
    } else if (errno != ENOENT) {
        *error = failure("cannot create '" + path + "'");
        close(output->directory);
        output->directory = -1;
        return false;
    }

    std::random_device entropy;
    // Only a name already taken leads to another attempt; other failures end the loop with errno
    // telling why.
    for (int attempt = 0; attempt < 100 && output->descriptor < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", unsigned(entropy()));
        std::string name = "." + output->name + suffix;
        // A name near the length limit (255 bytes, NAME_MAX) gets a short one.
        if (name.size() > 255) name = ".voxmake" + std::string(suffix);
        // Held to the end of the pass, so no handled signal can arrive between the file's creation
        // and the record of its name.
        SignalsHeld held;
        // A replacement starts readable by its owner alone and gets the old file's mode below,
        // before any contents are written.
        int descriptor = openat(output->directory, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : mode);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        output->descriptor = descriptor;
        output->temporaryName = name;
        std::memcpy(temporaryPath, name.c_str(), name.size() + 1);
        temporaryDirectory = output->directory;
        temporaryActive = 1;
    }
    if (output->descriptor < 0) {
        *error = failure("cannot create a file beside '" + path + "'");
        close(output->directory);
        output->directory = -1;
        return false;
    }
    // The replacement keeps the old file's permissions.
    if (replacing && fchmod(output->descriptor, mode) != 0) {
        *error = failure("cannot give the new '" + path + "' the old one's permissions");
        abandonOutput(output);
        return false;
    }
    return true;
}

// On failure the output stays open and the temporary stays on disk: the caller still has to call
// abandonOutput. commitOutput, in contrast, abandons by itself when it fails before the rename.
bool writeOutput(OutputFile* output, const uint8_t* bytes, size_t count, std::string* error) {
    if (writeFully(output->descriptor, bytes, count)) return true;
    *error = failure("cannot write '" + output->path + "'");
    return false;
}

bool commitOutput(OutputFile* output, std::string* error) {
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (fsync(output->descriptor) != 0) {
        *error = failure("cannot write '" + output->path + "'");
        abandonOutput(output);
        return false;
    }
    int closed = close(output->descriptor);
    // Cleared even when close failed, so that abandonOutput does not close the same number a
    // second time.
    output->descriptor = -1;
    if (closed != 0) {
        *error = failure("cannot write '" + output->path + "'");
        abandonOutput(output);
        return false;
    }
    {
        SignalsHeld held;
        // Whatever took the name since the start must still be replaceable.
        struct stat now;
        if (fstatat(output->directory, output->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(now.st_mode)) {
            *error = "'" + output->path + "' has become something other than a regular file: not replaced";
            abandonOutput(output);
            return false;
        }
        if (renameat(output->directory, output->temporaryName.c_str(), output->directory, output->name.c_str()) != 0) {
            *error = failure("cannot create '" + output->path + "'");
            abandonOutput(output);
            return false;
        }
        temporaryActive = 0;
    }
    // The rename is on the disk once the directory is.
    bool synced = fsync(output->directory) == 0;
    // False here does not mean that the output is absent: the rename has already happened and the
    // new file stays.
    if (!synced) *error = failure("'" + output->path + "' is written but its directory could not be synced");
    close(output->directory);
    output->directory = -1;
    return synced;
}

// Harmless to repeat, or to call after commitOutput, since both descriptors are -1 by then.
void abandonOutput(OutputFile* output) {
    if (output->descriptor >= 0) close(output->descriptor);
    output->descriptor = -1;
    if (output->directory >= 0) {
        SignalsHeld held;
        if (temporaryActive) unlinkat(output->directory, output->temporaryName.c_str(), 0);
        temporaryActive = 0;
        close(output->directory);
        output->directory = -1;
    }
}

bool writeFully(int descriptor, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = write(descriptor, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that accepts nothing sets no errno, so one is supplied for the caller's
            // message.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        next += n;
        count -= size_t(n);
    }
    return true;
}

// Returns fewer bytes than asked only at the end of the input: asked for 100 with 30 left, it
// reads 30, then 0, and returns 30. An error gives -1 even if some bytes had already arrived.
long readFully(int descriptor, void* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(descriptor, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return long(done);
}

}  // namespace vox
