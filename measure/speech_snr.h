// How close a played sound is to its recording in a band: the measure of
// the quality benchmark (bench/voice_quality.cpp) and of the encoder's
// quality test. Sounds at 8000 samples/s.
#pragma once

#include <string>
#include <vector>

#include "weighting.h"

namespace speechsnr {

typedef std::vector<double> Signal;
const unsigned Rate = 8000;

// The telephone's band, and the one the simulated speaker passes: the
// encoders' own (tools/weighting.h).
typedef vox::Band Band;
const Band TelephoneBand = vox::SpeechBand, SpeakerBand = vox::SpeakerBand;

// libsoxr at its very high quality; exits on a failure (a benchmark's and a
// test's helper).
Signal resample(const Signal& in, double fromRate, double toRate);

// The simulated speaker's high-pass at 8000 samples/s.
Signal speakerHighPass(const Signal& x);

// SNR in dB of `played` against `reference` in `band`, after alignment
// and the best FIR fit of 33 taps (which takes up the hold's and the
// speaker's response and any fraction of a sample of delay).
double bandSnr(const Signal& reference, const Signal& played, Band band);

// A WAV file's channels mixed to one; false when it cannot be read or is empty.
bool readWavMono(const std::string& path, Signal* samples, double* rate);

}  // namespace speechsnr
