// What the encoders weigh their error by: the bands of speech and of the
// simulated speaker, the speaker's response, and the minimum-phase filter of
// a weighting's magnitude, so that the weighted error a byte leaves comes
// after it and a search that goes forward in time can see it.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace vox {

typedef std::complex<double> Complex;

// A band of frequencies, in Hz.
struct Band {
    double low, high;
};
// 300-3400 Hz: the band that carries speech's intelligibility (the
// telephone's), where the ear is also most sensitive; and 100-3900 Hz, what
// the simulated speaker passes of it within 8000 samples/s (its 120 Hz
// high-pass and 4.3 kHz low-pass).
const Band SpeechBand = {300, 3400}, SpeakerBand = {100, 3900};

// The simulated speaker's response at `hz`: its Butterworth high-pass and
// low-pass (platform/sim/public/speaker_facts.h), magnitude only.
double speakerResponse(double hz);

// The A-weighting of IEC 61672-1 as a gain, 1 at 1 kHz: how loud the ear
// finds a sound of each frequency at a moderate level.
double aWeighting(double hz);

// The share of the recording held one sample at a time that the file
// itself carries, by frequency in cycles a sample: all of it below 0.55,
// none above 0.6, a raised-cosine edge between. The rest is the hold's
// images, which a listener hears as noise (half the rate and above is
// nothing the file holds) and which an encoder should not aim at. The edge
// lies above half the rate: narrower or lower, it cost the speech band's
// top (3.4-4.3 kHz) and STOI, and a steeper one rings longer than a kernel.
double heldWithoutImages(double cyclesPerSample);

// A discrete Fourier transform in place by FFTW, the inverse scaled by 1/n.
// Plans are kept for each thread, so any thread may call it.
void fft(std::vector<Complex>& a, bool inverse);

// The minimum-phase filter whose magnitude is `magnitude` (its n points
// around the whole circle, n even): the real cepstrum folded onto its causal
// part. Its spectrum on the same points.
std::vector<Complex> minimumPhase(const std::vector<double>& magnitude);

// The first `taps` taps of the same filter's impulse response, scaled so
// that the first is 1.
std::vector<double> minimumPhaseTaps(const std::vector<double>& magnitude, size_t taps);

}  // namespace vox
