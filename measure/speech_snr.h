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

namespace speechsnr {

// What a listener hears of a played sound against its recording, over the
// whole band of the played sound's rate (a rendering's 48 kHz, or DOSBox's
// mixer rate), not the speech band alone. The recording's pauses (stretches
// of at least 0.3 s more than 50 dB under its loudest 10 ms, its leading and
// trailing quiet among them) are measured apart from the speech. The
// weighting is A-weighting (vox::aWeighting), in which most published
// figures of noise are given; ITU-R 468, made for the noise of broadcast
// equipment, would weigh the noise around 6 kHz some 12 dB more.
struct Listening {
    double narrowSnr = 0;    // 300-3400 Hz, as bandSnr, over the whole sound
    double wideSnr = 0;      // 100-3900 Hz, as bandSnr
    double wholeSnr = 0;     // A-weighted over the whole band, in the speech
    double stoi = 0;         // short-time objective intelligibility (Taal et al., 2011), 0 to 1
    double pauseSeconds = 0; // of the recording's pauses measured
    double pauseTone = 0;    // the loudest tone in the pauses, dB against the speech's 300-3400 Hz
    double pauseToneHz = 0;
    double pauseLevel = 0;   // the pauses A-weighted, dB against the speech A-weighted
    // Where the speech's A-weighted error lies, shares of it (0 to 1): in
    // 300-3400 Hz, and within 5 % of the file's rate and its multiples (the
    // sound of each sample's own pattern of steps, its carrier).
    double errorInSpeechBand = 0, errorAtSampleRate = 0;
};

// `played` at `playedRate` against `recording` at `recordingRate`, which the
// voice file holds at `fileRate` samples/s (what it could carry: the
// recording limited to that band). Each stretch between the recording's
// pauses is aligned on its own time scale, searched in `scaleSteps` steps of
// 0.01 % either side, then to 0.002 % (30: 0.3 %; DOSBox at 6000 cycles
// plays a block 0.05 to 0.08 % off its model's rate, by another share each
// time, which no listener hears). Exits on a failure.
Listening listen(const Signal& recording, double recordingRate, double fileRate, const Signal& played,
                 double playedRate, int scaleSteps = 30);

}  // namespace speechsnr
