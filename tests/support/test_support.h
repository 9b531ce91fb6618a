// What the tests share: temporary directories that remove themselves, files
// in and out of them, the CPU models' names, an empty voice file and the
// settings of a watched run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "cpu/cpu.h"
#include <sched.h>
#include <sys/mount.h>

#include "machine.h"

namespace testsupport {

typedef std::vector<uint8_t> Bytes;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes, whether the test passed or not.
class TempDirectory {
public:
    // In `base`, by default the system's temporary directory.
    explicit TempDirectory(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "voxbeep-test-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr)
            throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Whether other users may pass through every folder down to `path` (the
// search bit for others): a fixture that a test hands to another user must
// lie in such a place, which a private TMPDIR (under a 0700 home) is not.
inline bool othersCanEnter(const std::filesystem::path& path) {
    std::error_code failure;
    std::filesystem::path folder = std::filesystem::absolute(path, failure);
    for (;;) {
        struct stat info;
        if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0) return false;
        if (folder == folder.root_path() || folder.empty()) return true;
        folder = folder.parent_path();
    }
}

// Where a scratch directory for another user is made: the system's
// temporary directory where others can reach it, else /tmp or /var/tmp;
// empty where none can be.
inline std::filesystem::path folderOthersCanEnter() {
    std::error_code failure;
    const std::filesystem::path system = std::filesystem::temp_directory_path(failure);
    for (const std::filesystem::path& folder : {system, std::filesystem::path("/tmp"), std::filesystem::path("/var/tmp")})
        if (!folder.empty() && othersCanEnter(folder)) return folder;
    return {};
}

// Mounts a tmpfs on `path` in a mount namespace of this test process's own,
// entered at the first call, so that no mount outlives the test, whatever
// becomes of it. False where mounting is not allowed (not root, say).
inline bool mountTmpfs(const std::filesystem::path& path, unsigned long flags, const char* options) {
    static const bool privateMounts =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return privateMounts && mount("tmpfs", path.c_str(), "tmpfs", flags, options) == 0;
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

// The name of every CPU model, for tests run on each.
inline std::vector<std::string> modelNames() {
    std::vector<std::string> names;
    for (const sim::CpuModel& model : sim::cpuModels()) names.push_back(model.name);
    return names;
}

// A model's name as a test's name takes it.
inline std::string testNameOf(const std::string& model) {
    std::string name;
    for (char ch : model) name += std::isalnum(uint8_t(ch)) ? ch : '_';
    return name;
}

// An empty voice file: the routines are generated, nothing is played.
inline std::string emptyVoiceFile(const TempDirectory& directory) { return writeFile(directory / "empty.vxb", {}); }

// The settings of a watched run: no sound device is opened.
inline sim::Settings quietSettings() {
    sim::Settings settings;
    settings.speaker = "none";
    return settings;
}

}  // namespace testsupport
