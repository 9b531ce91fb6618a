// voxbeep run on a fresh simulated PC for each run, and what happened read
// back: output, status, port writes and the blocks played with interrupts
// off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "voxbeep.h"

class VoxbeepTest : public ::testing::Test {
protected:
    typedef std::vector<uint8_t> Bytes;

    struct Block {
        std::vector<sim::PortWrite> writes;  // the port writes made with interrupts disabled
    };

    std::string writeFile(const std::string& name, const Bytes& bytes) {
        return testsupport::writeFile(directory.path() / name, bytes);
    }

    // The machine of the next run: captured output, scripted keys, port
    // writes recorded.
    void newMachine(uint8_t port61 = 0x48, uint16_t memoryEndSegment = sim::Heap::DefaultEndSegment) {
        setup = testsupport::RunSetup();
        setup.settings.port61 = port61;
        setup.options.memoryEndSegment = memoryEndSegment;
    }

    int run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"voxbeep"};
        argv.insert(argv.end(), args.begin(), args.end());
        result = testsupport::runProgram(voxbeepMain, argv, setup);
        return result.status;
    }

    const std::string& out() const { return result.out; }

    // The stretches with interrupts disabled, each with its port writes.
    std::vector<Block> blocks() const {
        std::vector<Block> found;
        const auto& changes = result.flagChanges;
        for (size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].enabled) continue;
            uint64_t start = changes[i].cycle;
            uint64_t end = i + 1 < changes.size() ? changes[i + 1].cycle : UINT64_MAX;
            Block block;
            for (const sim::PortWrite& w : result.portWrites)
                if (w.cycle >= start && w.cycle <= end) block.writes.push_back(w);
            found.push_back(block);
        }
        return found;
    }

    // Sample counts of the blocks played, for routines of `bits` steps.
    std::vector<size_t> blockSampleCounts(unsigned bits) const {
        std::vector<size_t> counts;
        for (const Block& b : blocks()) counts.push_back(b.writes.size() / bits);
        return counts;
    }

    // The sample values played, for a run with 255 steps a sample (value v
    // makes exactly v on-steps then).
    Bytes playedValues() const {
        Bytes values;
        const auto& writes = result.portWrites;
        for (size_t i = 0; i + 255 <= writes.size(); i += 255) {
            unsigned on = 0;
            for (size_t k = i; k < i + 255; ++k) on += (writes[k].value & 0x02) != 0;
            values.push_back(uint8_t(on));
        }
        return values;
    }

    testsupport::TempDirectory directory;
    testsupport::RunSetup setup;
    testsupport::RunResult result;
};
