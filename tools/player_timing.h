// What each sample value really sounds as when voxbeep plays it on a
// simulated PC: the share of the sample period with the speaker bit set.
//
// Between the last port write of one sample and the first of the next, the
// playback loop fetches the byte, looks up its routine and far-calls it, and
// the routine loads its registers: all that time the speaker keeps the last
// step's state. Whether that step is on depends on the value in no orderly
// way, so the real levels differ from k/n by a value-dependent amount that is
// a large share of the sample on slow machines and short routines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vox {

struct PlayerLevels {
    unsigned bits = 0;              // speaker steps a sample
    double samplesPerSecond = 0;    // the playback rate at that count
    std::vector<double> levelOf;    // 256 shares of time on, 0 to 1
};

// Runs voxbeep on the simulated PC model `cpu` over every sample value, at
// `bits` steps a sample (0: the count its calibration finds). False with a
// message when the model is unknown or voxbeep does not play.
bool measurePlayerLevels(const std::string& cpu, unsigned bits, PlayerLevels* levels, std::string* error);

// -1..1 onto the byte whose real level is nearest, the levels of 0 and 255
// standing for -1 and 1; with `dither`, TPDF dither of about one level's
// spacing first. Values beyond full scale are clipped; `clipped` counts them.
std::vector<uint8_t> quantiseToLevels(const std::vector<float>& samples, const std::vector<double>& levelOf,
                                      bool dither, uint64_t* clipped = nullptr, uint32_t seed = 1);

}  // namespace vox
