// The sample period voxbeep plays at on a model, as the emulator tests
// measure it in the emulator: a square wave of bytes 255 and 0, 20 samples
// each, the cycles from the first sample's first port write to the last's.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "simulated_pc.h"

namespace testsupport {

inline double samplePeriod(const char* cpu, unsigned bits) {
    sim::PlayerRequest request;
    request.cpu = cpu;
    request.bits = bits;
    request.voiceFile.assign(4, 0x80);
    for (int k = 0; k < 4000; ++k) request.voiceFile.push_back(uint8_t(k / 20 % 2 ? 255 : 0));
    sim::PlayerRun run;
    std::string error;
    EXPECT_TRUE(sim::runPlayer(request, &run, &error)) << error;
    EXPECT_EQ(run.playbackWrites.size(), 4000u * bits) << cpu;
    if (run.playbackWrites.size() != 4000u * bits) return 0;
    return double(run.playbackWrites[3999 * bits].cycle - run.playbackWrites[0].cycle) / 3999.0;
}

}  // namespace testsupport
