// Runs voxbeep in-process on a simulated PC and reads back what happened:
// output, status, port writes and the blocks played with interrupts off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "voxbeep.h"

class VoxbeepTest : public ::testing::Test {
protected:
    struct Block {
        std::vector<sim::PortWrite> writes;  // the port writes made with interrupts disabled
    };

    std::string tempPath(const std::string& name) {
        return ::testing::TempDir() + "voxbeep_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
    }

    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = tempPath(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    // A new machine: captured output, scripted keys, port writes recorded.
    sim::Machine& newMachine(uint8_t port61 = 0x48, uint16_t memoryEndSegment = sim::Heap::DefaultEndSegment) {
        sim::Settings settings;
        settings.speaker = "none";
        settings.port61 = port61;
        sim::MachineOptions options = sim::MachineOptions::recording();
        options.memoryEndSegment = memoryEndSegment;
        machine.reset(new sim::Machine(settings, options));
        return *machine;
    }

    int run(const std::vector<std::string>& args) {
        if (!machine) newMachine();
        std::vector<std::string> argv = {"voxbeep"};
        argv.insert(argv.end(), args.begin(), args.end());
        return machine->run(voxbeepMain, argv);
    }

    const std::string& out() const { return machine->observed.standardOutput; }

    // The stretches with interrupts disabled, each with its port writes.
    std::vector<Block> blocks() const {
        std::vector<Block> result;
        const auto& changes = machine->observed.flagChanges;
        for (size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].enabled) continue;
            uint64_t start = changes[i].cycle;
            uint64_t end = i + 1 < changes.size() ? changes[i + 1].cycle : UINT64_MAX;
            Block block;
            for (const sim::PortWrite& w : machine->observed.portWrites)
                if (w.cycle >= start && w.cycle <= end) block.writes.push_back(w);
            result.push_back(block);
        }
        return result;
    }

    // Sample counts of the blocks played, for routines of `bits` steps.
    std::vector<size_t> blockSampleCounts(unsigned bits) const {
        std::vector<size_t> counts;
        for (const Block& b : blocks()) counts.push_back(b.writes.size() / bits);
        return counts;
    }

    // The sample values played, for a run with 255 steps a sample (value v
    // makes exactly v on-steps then).
    std::vector<uint8_t> playedValues() const {
        std::vector<uint8_t> values;
        const auto& writes = machine->observed.portWrites;
        for (size_t i = 0; i + 255 <= writes.size(); i += 255) {
            unsigned on = 0;
            for (size_t k = i; k < i + 255; ++k) on += (writes[k].value & 0x02) != 0;
            values.push_back(uint8_t(on));
        }
        return values;
    }

    std::unique_ptr<sim::Machine> machine;
};
