// Helpers of the tests of the simulated PC's files: disk images, links, and a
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
#include "support/test_support.h"

namespace safety_test {

namespace fs = std::filesystem;

// A scratch directory that goes with the test; files read and written whole.
// Names in it are paths, for the filesystem calls the tests make.
class ScratchDir : public testsupport::TempDirectory {
public:
    using TempDirectory::TempDirectory;
    fs::path operator/(const std::string& name) const { return path() / name; }
};
using testsupport::readFile;
using testsupport::writeFile;

// A disk's worth of bytes that differ from sector to sector.
inline std::vector<uint8_t> diskImage(uint8_t seed) {
    std::vector<uint8_t> bytes(static_cast<size_t>(sim::DiskGeometry::ImageSize));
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
    options.recordBusEvents = false;
    return std::unique_ptr<sim::Machine>(new sim::Machine(settings, options));
}

}  // namespace safety_test
