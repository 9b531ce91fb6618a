// voxmake's optimising encoder: the bytes whose sound, as voxbeep plays them
// on one simulated PC, is closest to the recording.
//
// Every byte value plays as a known waveform (its steps at their cycles, then
// the last step's state held through the player's loop). The encoder filters
// each waveform, and the recording held one sample period at a time, with a
// weighting of the frequencies that the speaker passes and a listener hears,
// and chooses the byte sequence whose weighted error is smallest: a greedy
// pass, then iterated conditional modes (each byte in turn changed to the one
// that lowers the whole error most, until none does). The error can be tuned
// for several step counts at once, since the calibration on the same machine
// picks a count a few percent either side of the exact one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pauses.h"
#include "player_waveforms.h"

namespace vox {

// The error weighting over frequency (Hz at the playback rate), and how hard
// the search tries. The defaults are the ones bench/voice_quality.md argues for.
struct EncoderSettings {
    double errorFloor = 0.1;      // the weighting's least value (below 120 Hz and above 4.3 kHz)
    double greedyFloor = 0.1;     // the same for the greedy pass (less makes it diverge)
    double speechBandGain = 2.0;  // 300-3400 Hz against the rest of the speaker's band
    unsigned greedyPoints = 2;    // error points the greedy pass looks at for each byte
    unsigned sweeps = 15;         // most passes of iterated conditional modes
    bool parkPauses = true;       // the speaker off in the recording's pauses and at the block's ends
    // The searches look at every candidate rather than only those a bound
    // leaves in: slower, the same bytes (what the bound is checked against).
    bool everyCandidate = false;
    // What the bytes aim at: with 0, the recording held one sample at a
    // time, the hold's images about half the rate and above included; else
    // the recording without them (heldWithoutImages), this many samples late
    // so that its sound still starts within a kernel.
    unsigned imageFreeDelay = 0;
    PauseSettings pauses;
};

// The counts beside the calibrated one that a file is also tuned for, each
// with the weight of its error against the count's own (bench/voice_quality.md
// has the trade: one step off, the 386 and 486 need more weight than two steps
// off). Tuned for several counts, the search does better with a higher floor
// and without the emphasis of the speech band.
struct NeighbourCount {
    int offset;
    double weight;
};
const NeighbourCount NeighbourCounts[] = {{-2, 0.12}, {-1, 0.2}, {1, 0.2}, {2, 0.12}};
const double SpreadErrorFloor = 0.3;
const double SpreadSpeechBandGain = 1.0;
// The models whose `-O` files aim at the recording without the hold's
// images, and how late: on the 8088, whose error is mostly each routine's
// own sound at the rate and its images, it measured 1.5 dB better over the
// whole band and 0.01 in STOI; on the 286, 386 and 486 it gave up more of
// the speech band and STOI than it gained (bench/voice_quality.md). The
// low-pass edge rings for about 1 / 0.05 samples before its centre, all of
// which the kernels must hold: 12 samples late measured 0.7 dB worse on the
// 8088, 28 or more lost STOI (the weighting's tail then cut short).
const char* const ImageFreeModels[] = {"8088"};
const unsigned ImageFreeDelay = 20;

// The kernels' shape. The error is looked at twice a sample: once a sample,
// the filtered waveforms do not start at their sample (the kernels would not
// be causal). A kernel is kept for 64 samples: the weighting's impulse
// response has decayed to nothing by then (its longest part, the 120 Hz
// high-pass, is damped by the floor). Overlaps are kept for the lags at
// which two kernels still meet.
const unsigned PointsPerSample = 2;
const unsigned KernelSamples = 64;
const unsigned KernelPoints = PointsPerSample * KernelSamples;
const int MaxLag = int(KernelSamples) - 1;
const unsigned OverlapLags = 2 * KernelSamples - 1;
// The most basis shapes a count's kernels are reduced to.
const unsigned MaxRank = 8;

// One step count's kernels: the weighted error each candidate byte and the
// unit box (the recording's held level) leave over the 64 samples after
// theirs, and their reduction to a few basis shapes.
struct EncoderCount {
    double low = 0, high = 1;     // levels of the values 0 and 255: the span of full scale
    std::vector<float> greedy;    // candidates * 128 points (64 samples), greedy weighting
    std::vector<float> search;    // the same, search weighting
    std::vector<float> greedyBox, searchBox;
    // Each candidate's expected weighted error from the speaker's edge grid
    // (PlayerWaveforms::edgeGridSeconds) and from the delays the emulator's
    // slice ends cut (PlayerWaveforms::sliceEndLossSquared). Zero where
    // edges keep their time.
    std::vector<float> greedyGridNoise, searchGridNoise;
    unsigned rank = 0;
    unsigned rankOffset = 0;      // where this count's coefficients start
    std::vector<float> basis;     // rank * 128 points, orthonormal
    // Basis shapes r and s against each other at every lag; overlapAt(r, s,
    // lag) is shape r against shape s started `lag` samples later (|lag| <
    // 64), the lags that follow it next in memory.
    std::vector<float> overlap;
    float* overlapAt(unsigned r, unsigned s, int lag);
    const float* overlapAt(unsigned r, unsigned s, int lag) const;
};

// The kernels of every step count tuned for, each weighted by its share of
// the error; prepared once for all the blocks.
struct PreparedEncoder {
    std::vector<uint8_t> candidates;  // one value of each distinct sound
    uint16_t candidateOf[256] = {};   // the candidate that sounds as each value
    std::vector<EncoderCount> counts;
    unsigned totalRank = 0;
    unsigned reach = 0;  // samples either side of a change whose choice is looked at again
    // Candidate c's coefficients in every count's basis, rank-major
    // (coefficients[r * candidates + c]), and its squared norm.
    std::vector<float> coefficients;
    std::vector<float> norms;
    std::vector<double> levelOf;  // the first count's levels, for the search's other start
    double samplesPerSecond = 0;  // the first count's playback rate
    EncoderSettings settings;
};

// Builds the kernels for `players` (one step count each, on the same model or
// not) weighted by `weights`, the counts side by side on up to `threads`
// threads. False with a message when a player has no waveforms.
bool prepareEncoder(const std::vector<PlayerWaveforms>& players, const std::vector<double>& weights,
                    const EncoderSettings& settings, PreparedEncoder* encoder, std::string* error,
                    unsigned threads = 1);

// The encoder for voxbeep on the model `cpu` at `bits` steps a sample, its
// waveforms measured there (`target`: those of that count). With `bits` 0,
// the count the calibration finds, tuned also for the NeighbourCounts. False
// with a message when voxbeep does not play there. The player's runs and
// the kernels go side by side on up to `threads` processes and threads; the
// encoder is the same whatever their number.
bool prepareEncoderFor(const std::string& cpu, unsigned bits, PreparedEncoder* encoder, PlayerWaveforms* target,
                       std::string* error, unsigned threads = 1);

// The bytes of one block, `source` at the playback rate with full scale +-1
// (values beyond it are clipped). `progress` is told the share of the block done.
std::vector<uint8_t> encodeBlock(const float* source, size_t count, const PreparedEncoder& encoder,
                                 const std::function<void(double)>& progress = std::function<void(double)>());

// The weighted error of `bytes` against `source` for the encoder's first
// count, with its search weighting: what the search lowers.
double weightedError(const float* source, const uint8_t* bytes, size_t count, const PreparedEncoder& encoder);

}  // namespace vox
