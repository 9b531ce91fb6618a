// libFuzzer target: any voice file, played on the simulated PC, never crashes
// the player, never stores a block larger than InputBuffer and never plays
// more samples than the file holds.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "machine.h"
#include "voice_file.h"
#include "voxbeep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/voice_file_fuzz_" + std::to_string(getpid()) + ".vxb";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    sim::Settings settings;
    settings.speaker = "none";
    sim::MachineOptions options = sim::MachineOptions::recording();
    sim::Machine machine(settings, options);
    int status = machine.run(voxbeepMain, {"voxbeep", path, "1"});
    if (status != 0) __builtin_trap();
    // One step a sample: one port write for each sample played.
    size_t played = machine.observed.portWrites.size();
    if (size < 4 ? played != 0 : played > size - 4) __builtin_trap();
    if (blockSizeCount > BlockSizeListWords) __builtin_trap();
    return 0;
}
