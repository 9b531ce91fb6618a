// Helpers of the tests of the simulated PC's files: a scratch directory that
// goes away with the test, files read and written whole, a program run on a
// machine that keeps its output.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"

namespace safety_test {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "sim_files_test.XXXXXX").string();
        path_ = mkdtemp(&pattern[0]);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A disk's worth of bytes that differ from sector to sector.
inline std::vector<uint8_t> diskImage(uint8_t seed) {
    std::vector<uint8_t> bytes(size_t(sim::DiskGeometry::ImageSize));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i / 512 * 7 + i + seed);
    return bytes;
}

inline bool isSymlink(const fs::path& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A machine that keeps its output and takes scripted keys, from cycle 0.
inline std::unique_ptr<sim::Machine> recordingMachine(const sim::Settings& settings) {
    sim::MachineOptions options = sim::MachineOptions::recording();
    options.recordPortWrites = false;
    return std::unique_ptr<sim::Machine>(new sim::Machine(settings, options));
}

}  // namespace safety_test
