#include "speech_snr.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "speaker_facts.h"

namespace speechsnr {

namespace {

const double Pi = std::acos(-1.0);

// Band-pass at 8000 samples/s: a windowed-sinc FIR (Blackman).
Signal bandPass(const Signal& x, Band band) {
    const int half = 200;
    std::vector<double> h(2 * half + 1);
    for (int k = -half; k <= half; ++k) {
        auto lowPass = [&](double cutoff) {
            double w = 2 * cutoff / Rate;
            return k == 0 ? w : std::sin(Pi * w * k) / (Pi * k);
        };
        double window = 0.42 + 0.5 * std::cos(Pi * k / half) + 0.08 * std::cos(2 * Pi * k / half);
        h[k + half] = (lowPass(band.high) - lowPass(band.low)) * window;
    }
    Signal y(x.size(), 0);
    for (size_t i = 0; i < x.size(); ++i) {
        double sum = 0;
        for (int k = -half; k <= half; ++k) {
            long j = long(i) - k;
            if (j >= 0 && j < long(x.size())) sum += h[k + half] * x[j];
        }
        y[i] = sum;
    }
    return y;
}

// Where `reference` starts in `played`: the lag of the largest correlation,
// found on 16-sample energy envelopes first, then sample by sample.
long alignment(const Signal& reference, const Signal& played) {
    auto envelope = [](const Signal& s) {
        Signal e(s.size() / 16);
        for (size_t i = 0; i < e.size(); ++i) {
            double sum = 0;
            for (size_t k = 0; k < 16; ++k) sum += s[16 * i + k] * s[16 * i + k];
            e[i] = std::sqrt(sum);
        }
        return e;
    };
    Signal er = envelope(reference), ep = envelope(played);
    auto correlate = [](const Signal& a, const Signal& b, long lag) {
        double sum = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            long j = long(i) + lag;
            if (j >= 0 && j < long(b.size())) sum += a[i] * b[j];
        }
        return sum;
    };
    long coarse = 0;
    double best = -1e300;
    for (long lag = -long(er.size()) / 4; lag < long(ep.size()); ++lag) {
        double c = correlate(er, ep, lag);
        if (c > best) best = c, coarse = lag;
    }
    long fine = coarse * 16;
    best = -1e300;
    for (long lag = coarse * 16 - 48; lag <= coarse * 16 + 48; ++lag) {
        double c = correlate(reference, played, lag);
        if (c > best) best = c, fine = lag;
    }
    return fine;
}

// Solves the symmetric system a x = b in place (Gaussian elimination).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    size_t n = b.size();
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        if (a[c][c] == 0) continue;
        for (size_t r = c + 1; r < n; ++r) {
            double f = a[r][c] / a[c][c];
            for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n, 0);
    for (size_t c = n; c-- > 0;) {
        double sum = b[c];
        for (size_t k = c + 1; k < n; ++k) sum -= a[c][k] * x[k];
        x[c] = a[c][c] == 0 ? 0 : sum / a[c][c];
    }
    return x;
}

}  // namespace

Signal resample(const Signal& in, double fromRate, double toRate) {
    std::vector<float> input(in.begin(), in.end()), output(size_t(in.size() * toRate / fromRate) + 256);
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t failure = soxr_oneshot(fromRate, toRate, 1, input.data(), input.size(), nullptr, output.data(),
                                        output.size(), &done, &io, &quality, nullptr);
    if (failure) {
        std::fprintf(stderr, "voice_quality: resampler: %s\n", failure);
        std::exit(1);
    }
    return Signal(output.begin(), output.begin() + done);
}

// The simulated speaker's 3rd-order Butterworth high-pass at 120 Hz (its
// low-pass at 4.3 kHz lies above this rate's band), by the bilinear
// transform: a first-order section and a biquad of Q 1. The played sound has
// been through it; the recording and the ideal go through it for the wide
// band, where a 33-tap fit could not take up so steep an edge at 120 Hz.
Signal speakerHighPass(const Signal& x) {
    const double corner = sim::SpeakerSound::HighPassHz, k = std::tan(Pi * corner / Rate);
    Signal y(x.size());
    double b0 = 1 / (1 + k), a1 = (k - 1) / (k + 1), previousIn = 0, previousOut = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = b0 * (x[i] - previousIn) - a1 * previousOut;
        previousIn = x[i];
        previousOut = y[i];
    }
    double w = 2 * Pi * corner / Rate, alpha = std::sin(w) / 2, c = std::cos(w), a0 = 1 + alpha;
    double q0 = (1 + c) / 2 / a0, q1 = -(1 + c) / a0, q2 = (1 + c) / 2 / a0, p1 = -2 * c / a0, p2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        double in = y[i], out = q0 * in + q1 * x1 + q2 * x2 - p1 * y1 - p2 * y2;
        x2 = x1, x1 = in, y2 = y1, y1 = out;
        y[i] = out;
    }
    return y;
}

// SNR in dB of `played` against `reference` (both at 8000 samples/s) in
// `band`, after alignment and the best FIR fit of 33 taps.
double bandSnr(const Signal& reference, const Signal& played, Band band) {
    // Aligned in the band, where neither a DC level nor rumble can mislead.
    Signal x = bandPass(reference, band), bandPlayed = bandPass(played, band);
    long lag = alignment(x, bandPlayed);
    Signal y(x.size(), 0);
    for (size_t i = 0; i < y.size(); ++i) {
        long j = long(i) + lag;
        if (j >= 0 && j < long(bandPlayed.size())) y[i] = bandPlayed[j];
    }
    const int half = 16, taps = 2 * half + 1;
    const size_t begin = 400, end = x.size() > 800 ? x.size() - 400 : begin;
    std::vector<std::vector<double>> r(taps, std::vector<double>(taps, 0));
    std::vector<double> p(taps, 0);
    for (size_t i = begin; i < end; ++i) {
        for (int a = 0; a < taps; ++a) {
            double xa = x[i - half + a];
            p[a] += xa * y[i];
            for (int b = a; b < taps; ++b) r[a][b] += xa * x[i - half + b];
        }
    }
    for (int a = 0; a < taps; ++a)
        for (int b = 0; b < a; ++b) r[a][b] = r[b][a];
    std::vector<double> h = solve(r, p);
    double signal = 0, noise = 0;
    for (size_t i = begin; i < end; ++i) {
        double fit = 0;
        for (int a = 0; a < taps; ++a) fit += h[a] * x[i - half + a];
        signal += fit * fit;
        noise += (y[i] - fit) * (y[i] - fit);
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 999;
}

bool readWavMono(const std::string& path, Signal* samples, double* rate) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return false;
    std::vector<float> frames(size_t(info.frames) * info.channels);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    samples->assign(size_t(info.frames), 0);
    for (size_t i = 0; i < samples->size(); ++i)
        for (int c = 0; c < info.channels; ++c) (*samples)[i] += frames[i * info.channels + c] / info.channels;
    *rate = info.samplerate;
    return !samples->empty();
}

}  // namespace speechsnr
