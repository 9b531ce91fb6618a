// What voxmake and voxinfo do to keep the user's files and the terminal
// intact, beyond the safe start they share with the simulated PC
// (sim::prepareHostProcess): an output that replaces only a regular file and
// only once it is whole on the disk, and no temporary file left behind by a
// signal that ends the program.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vox {

// Makes INT, TERM, HUP, QUIT, PIPE, ALRM, USR1 and USR2 remove the output's
// temporary file and end a progress line before the program ends as that
// signal would have ended it.
void cleanUpOnSignals();

// Whether a progress line (without its line end) is on the terminal now.
void setProgressLineOpen(bool open);

// A file of the system's temporary directory for scratch data, already
// unlinked: it goes with its descriptor. -1 with a message.
int openScratchFile(std::string* error);

// The file being written in place of `path`.
struct OutputFile {
    std::string path;
    int directory = -1;   // the directory holding it
    int descriptor = -1;  // the temporary file, beside it
    std::string name;     // the last component of path
    std::string temporaryName;
};

// Checks that `path` may be replaced: a new name or a regular file, not a
// symbolic link, and not the file `input` (same device and inode); then
// creates the temporary file beside it (exclusively, never through a link),
// with the old file's permissions where there is one. False with a message,
// nothing touched.
bool openOutput(const std::string& path, const struct stat& input, OutputFile* output, std::string* error);

// Appends to the temporary file. False with a message.
bool writeOutput(OutputFile* output, const uint8_t* bytes, size_t count, std::string* error);

// Puts the temporary file's data on the disk, renames it over `path` and
// syncs the directory. False with a message; unless the rename was done,
// the temporary file is gone and the old file as it was.
bool commitOutput(OutputFile* output, std::string* error);

// Removes the temporary file; the old file stays as it was.
void abandonOutput(OutputFile* output);

// Reads up to `count` bytes, retrying after signals; the number read, or -1.
long readFully(int descriptor, void* buffer, size_t count);

// Writes all `count` bytes, retrying after signals and short writes; false
// with errno set (ENOSPC for a write that stores nothing).
bool writeFully(int descriptor, const void* bytes, size_t count);

}  // namespace vox
