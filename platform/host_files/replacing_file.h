// A user's file written safely, for the simulated PC's WAV output and the
// tools' voice files alike: written beside its name in a file of its own,
// unnamed where the file system allows (O_TMPFILE, so that not even SIGKILL
// leaves it behind) and under an exclusive temporary name elsewhere; put on
// the medium, then given the name in one step, so that a failure at any
// point leaves an older file of that name as it was. A temporary name is
// removed by an ending signal too (signal_cleanup.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace hostfiles {

// Whether a file is one the run reads, which no output may replace; `name`
// gets the name the run knows it by.
using InputCheck = std::function<bool(const struct stat& file, std::string* name)>;

// Why a name may not be written.
enum class Refusal {
    None,
    SymbolicLink,  // never followed, never replaced
    Directory,
    NotRegular,    // a device, FIFO or socket
    Input,         // an input of the run (same device and inode)
    Failed,        // the system refused (errno's text in the message)
};

class ReplacingFile {
public:
    struct Options {
        InputCheck isInput;
        // The permission bits of the data's source, where it has one: the
        // file is then no more readable than it (-1: no source).
        int sourceMode = -1;
        // False makes the named temporary file even where an unnamed one
        // could be had (to try that path).
        bool unnamed = true;
    };

    ReplacingFile() = default;
    ~ReplacingFile() { abandon(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Checks that `path` may be written (a new name, or a regular file that
    // is no symbolic link and no input), then creates the file beside it.
    // The file takes the replaced file's read and write bits (never its
    // execute, set-ID or sticky bits), or a new file's (0666 less the
    // umask), less the read bits the source lacks. False with
    // the reason in `error` ("it is a symbolic link", errno's text, ...) and
    // refusal(); nothing is touched.
    bool open(const std::string& path, const Options& options, std::string* error);

    // The file being written (positioned and seekable as any file).
    int descriptor() const { return descriptor_; }
    const std::string& path() const { return path_; }
    Refusal refusal() const { return refusal_; }
    // Whether it has no name yet: an unnamed file, not a temporary name.
    bool unnamed() const { return descriptor_ >= 0 && temporaryName_.empty(); }

    // Appends all of `bytes`; false with errno's text.
    bool write(const void* bytes, size_t count, std::string* error);

    // Puts the data and the permissions on the medium, checks the name may
    // still be replaced, gives the file the name and syncs the directory.
    // False with a message: unless the name was given, the older file is as
    // it was and the new one gone.
    bool commit(std::string* error);

    // Gives up the file: no name of it is left; the older file stays.
    void abandon();

private:
    bool refuse(Refusal why, const std::string& text, std::string* error);
    bool checkTarget(std::string* error);
    bool createBeside(std::string* error);
    bool giveName(std::string* error);

    Options options_;
    std::string path_;
    std::string name_;           // the last component of path_
    std::string temporaryName_;  // while written under one
    int cleanupSlot_ = -1;       // the temporary name, for the signal handler
    int directory_ = -1;
    int descriptor_ = -1;
    mode_t mode_ = 0600;         // the permissions the file takes at commit
    Refusal refusal_ = Refusal::None;
};

// A scratch file in the system's temporary directory ($TMPDIR or /tmp)
// that nothing can reach and that goes with its descriptor: unnamed where
// the file system allows, else unlinked at once with the signals held. -1
// with a message.
int openScratchFile(std::string* error);

// Reads up to `count` bytes, retrying after signals and short reads; the
// number read (fewer only at the end), or -1 with errno set.
long readFully(int descriptor, void* buffer, size_t count);

// Writes all `count` bytes, retrying after signals and short writes; false
// with errno set (ENOSPC for a write that stores nothing).
bool writeFully(int descriptor, const void* bytes, size_t count);

}  // namespace hostfiles
