#include "run_files.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "host_process.h"

namespace hostfiles {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file behind a loop device: through the device (LOOP_GET_STATUS64),
// or, where the device cannot be opened, the name sysfs gives.
bool loopBackingFile(const std::string& path, const struct stat& device, dev_t* backingDevice, ino_t* backingInode) {
    if (!S_ISBLK(device.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct loop_info64 info = {};
        const bool isLoop = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (isLoop) {
            // The kernel encodes the device number in its own 32-bit form.
            const uint64_t d = info.lo_device;
            *backingDevice = makedev(unsigned((d & 0xFFF00) >> 8), unsigned((d & 0xFF) | ((d >> 12) & 0xFFF00)));
            *backingInode = ino_t(info.lo_inode);
            return true;
        }
    }
    std::ifstream name("/sys/dev/block/" + std::to_string(major(device.st_rdev)) + ":" +
                       std::to_string(minor(device.st_rdev)) + "/loop/backing_file");
    std::string backingPath;
    struct stat backing;
    if (!std::getline(name, backingPath) || stat(backingPath.c_str(), &backing) != 0) return false;
    *backingDevice = backing.st_dev;
    *backingInode = backing.st_ino;
    return true;
}

// The file `path` names is `file`: the same inode, the same block device,
// or a loop device over it.
bool pathIsFile(const std::string& path, const struct stat& file) {
    struct stat named;
    if (stat(path.c_str(), &named) != 0) return false;
    if (sameFile(file, named)) return true;
    if (S_ISBLK(named.st_mode) && S_ISBLK(file.st_mode) && named.st_rdev == file.st_rdev) return true;
    dev_t device;
    ino_t inode;
    return loopBackingFile(path, named, &device, &inode) && file.st_dev == device && file.st_ino == inode;
}

void splitPath(const std::string& path, std::string* directory, std::string* leaf) {
    const std::string::size_type slash = path.find_last_of('/');
    *directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool sameFileOrName(const std::string& first, const std::string& second) {
    struct stat a, b;
    const bool firstExists = stat(first.c_str(), &a) == 0, secondExists = stat(second.c_str(), &b) == 0;
    if (firstExists && secondExists) return sameFile(a, b);
    if (firstExists != secondExists) return false;
    std::string firstDirectory, firstLeaf, secondDirectory, secondLeaf;
    splitPath(first, &firstDirectory, &firstLeaf);
    splitPath(second, &secondDirectory, &secondLeaf);
    return firstLeaf == secondLeaf && stat(firstDirectory.c_str(), &a) == 0 && stat(secondDirectory.c_str(), &b) == 0 &&
           sameFile(a, b);
}

void RunFiles::addInputPath(const std::string& path, const std::string& name) {
    if (path.empty()) return;
    Input input;
    input.path = path;
    input.name = name.empty() ? path : name;
    inputs_.push_back(input);
}

void RunFiles::addOpenedInput(const struct stat& file, const std::string& name) {
    for (const Input& known : inputs_)
        if (known.path.empty() && known.device == file.st_dev && known.inode == file.st_ino) return;
    Input input;
    input.name = name;
    input.device = file.st_dev;
    input.inode = file.st_ino;
    inputs_.push_back(input);
}

void RunFiles::addOutputPath(const std::string& path, const std::string& what, int tag) {
    if (!path.empty()) outputs_.push_back({path, what, tag});
}

bool RunFiles::isInput(const struct stat& file, std::string* name) const {
    for (const Input& input : inputs_) {
        const bool same = input.path.empty() ? input.device == file.st_dev && input.inode == file.st_ino
                                             : pathIsFile(input.path, file);
        if (same) {
            *name = input.name;
            return true;
        }
    }
    return false;
}

int RunFiles::outputTag(const struct stat& file, std::string* what) const {
    struct stat named;
    for (const Output& output : outputs_) {
        if (stat(output.path.c_str(), &named) == 0 && sameFile(file, named)) {
            *what = output.path + ", " + output.what;
            return output.tag;
        }
    }
    return -1;
}

InputCheck RunFiles::inputCheck() const {
    return [this](const struct stat& file, std::string* name) { return isInput(file, name); };
}

bool RunFiles::checkOutputs(std::string* error) const {
    for (size_t i = 0; i < outputs_.size(); ++i) {
        struct stat file;
        std::string input;
        if (stat(outputs_[i].path.c_str(), &file) == 0 && isInput(file, &input)) {
            *error = outputs_[i].what + " " + outputs_[i].path + " is also " + input + ", an input of this run";
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (sameFileOrName(outputs_[i].path, outputs_[j].path)) {
                *error = outputs_[j].what + " " + outputs_[j].path + " and " + outputs_[i].what + " " +
                         outputs_[i].path + " are one file: each output needs a file of its own";
                return false;
            }
        }
    }
    return true;
}

bool RunFiles::standardOutputIsInput(std::string* name) const {
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && (S_ISREG(out.st_mode) || S_ISBLK(out.st_mode)) && isInput(out, name);
}

bool RunFiles::checkStandardOutput(const std::string& what, std::string* error) const {
    if (standardOutputWasClosed()) {
        *error = std::string(closedStandardOutputMessage()) + " (" + what + ")";
        return false;
    }
    std::string input;
    if (standardOutputIsInput(&input)) {
        *error = "standard output is " + input + ", an input of this run: " + what + " would be written over it; "
                 "give it another place";
        return false;
    }
    return true;
}

}  // namespace hostfiles
