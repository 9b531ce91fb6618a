// voxmake's steps: any audio file libsndfile reads, mixed down to mono,
// resampled with libsoxr, scaled, quantised to unsigned 8 bits and cut into
// the player's blocks at the quietest places. The sound streams through in
// pieces, so that memory stays bounded whatever the input's length.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vox {

// Called now and then while the input is read, with the share done (0 to 1).
typedef std::function<void(double)> ProgressReport;

// Takes the next piece of the resampled sound; false, with a message in
// *error, stops the reading.
typedef std::function<bool(const float* samples, size_t count, std::string* error)> SoundSink;

// libsoxr's filters stop giving the whole output beyond about a thousandfold
// rise in rate; this keeps well inside.
const unsigned MaxRateRise = 256;

// Reads the audio file open on `descriptor` (called `name` in messages),
// mixes its channels down to one, resamples it to `rate` and hands the sound
// to `sink` piece by piece. Samples are full scale at +-1. False with a
// message when the file cannot be read, holds no audio, has a rate too far
// below `rate`, or the resampler or the sink fails. A file shorter than its
// header promises is converted as far as it goes, with a warning in
// *warning. The descriptor stays open. With `decodeAside`, the file is
// decoded on a second thread a few chunks ahead of the resampling; the sound
// is the same.
bool streamMono(int descriptor, const std::string& name, unsigned rate, const SoundSink& sink, std::string* warning,
                std::string* error, const ProgressReport& progress = ProgressReport(), bool decodeAside = false);

// The same, the whole sound collected in `samples` (for short inputs).
bool loadMono(const std::string& path, unsigned rate, std::vector<float>* samples, std::string* error,
              const ProgressReport& progress = ProgressReport());

// Scales so that the largest magnitude is 1 (silence stays silence).
void normalisePeak(std::vector<float>* samples);

// -1..1 onto 0..255 (0 onto 128's neighbourhood, the mid level), rounded;
// with `dither`, TPDF dither of +-1 step first. Values beyond full scale are
// clipped; `clipped` counts them.
std::vector<uint8_t> quantise(const std::vector<float>& samples, bool dither, uint64_t* clipped = nullptr,
                              uint32_t seed = 1);

// How loud the sound is, frame by frame, gathered as it streams by: all that
// the block planner needs, a few MB for the longest LIST form.
struct LoudnessFrames {
    size_t frame = 1;               // samples in a frame: 10 ms, at least 80
    uint64_t samples = 0;           // the sound's length
    std::vector<double> sums;       // of each frame's samples (the last may be partial)
    std::vector<double> squares;    // of their squares
};

LoudnessFrames startLoudness(unsigned rate);
void addLoudness(LoudnessFrames* frames, const float* samples, size_t count);

// Block sizes for the LIST form of the sound measured in `frames`, scaled
// by `gain`: each at most 65000, at most 199 blocks, the cuts (the player's
// gaps) where the sound is quietest. False with a message when the sound
// does not fit in 199 blocks.
bool planBlocks(const LoudnessFrames& frames, double gain, std::vector<uint32_t>* sizes, std::string* error);

// The refusal of a sound longer than the LIST form holds.
std::string tooLongForList();

}  // namespace vox
