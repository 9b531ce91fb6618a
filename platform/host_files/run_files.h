// The one owner of "no output of a run replaces an input of it": the files a
// run reads and the ones it writes under a name, told apart by device and
// inode (a hard link or another spelling of a path gains nothing), for the
// simulated PC's outputs (the WAV file, drive A:'s map, the files its
// programs write) and the tools' alike. Every output asks it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "replacing_file.h"

namespace hostfiles {

class RunFiles {
public:
    // A file the run reads, by its path: looked up whenever asked (a block
    // device stands for its own device number and, for a loop device, the
    // file behind it). `name` is how messages call it (default: the path).
    void addInputPath(const std::string& path, const std::string& name = "");
    // A file the run has opened for reading: an input for the rest of the
    // run, after its close too (an output made at the end is still made of it).
    void addOpenedInput(const struct stat& file, const std::string& name);
    // A file the run writes under a name, which no other output of the run
    // may name too. `what` says what it is ("the WAV output"); `tag` is the
    // caller's own mark of it.
    void addOutputPath(const std::string& path, const std::string& what, int tag = 0);

    // Whether `file` is an input of the run; `name` gets its name.
    bool isInput(const struct stat& file, std::string* name) const;
    // The tag of the output that `file` is (-1: none); `what` gets
    // "PATH, WHAT".
    int outputTag(const struct stat& file, std::string* what) const;
    // For ReplacingFile::Options::isInput.
    InputCheck inputCheck() const;

    // Before the run: no two outputs name one file, and no output that
    // exists is an input. False with a message.
    bool checkOutputs(std::string* error) const;

    // Whether standard output is an input of the run (a regular file or a
    // block device opened onto one, `1<> old.img`); `name` gets its name.
    bool standardOutputIsInput(std::string* name) const;

    // Standard output taken for the run's product, `what` ("the WAV
    // file"): refused where the process was started with it closed, or where
    // it is an input of the run (`>> voice.vxb`, `1<> old.img`). False with
    // a message.
    bool checkStandardOutput(const std::string& what, std::string* error) const;

private:
    struct Input {
        std::string path;  // empty for an opened one
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
    };
    struct Output {
        std::string path, what;
        int tag;
    };
    std::vector<Input> inputs_;
    std::vector<Output> outputs_;
};

// Whether two paths name one file: the same device and inode where both
// exist, else the same last part in the same directory (by device and
// inode), so that an output not made yet is told too.
bool sameFileOrName(const std::string& first, const std::string& second);

}  // namespace hostfiles
