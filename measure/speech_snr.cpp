#include "speech_snr.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "speaker_facts.h"
#include "weighting.h"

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
namespace {

// The fitted signal's and the rest's power: bandSnr's figure before the ratio.
std::pair<double, double> bandPowers(const Signal& reference, const Signal& played, Band band) {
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
    return {signal, noise};
}

double decibels(std::pair<double, double> powers) {
    return powers.second > 0 ? 10 * std::log10(powers.first / powers.second) : 999;
}

}  // namespace

double bandSnr(const Signal& reference, const Signal& played, Band band) {
    return decibels(bandPowers(reference, played, band));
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

namespace {

typedef std::complex<double> Complex;

// A Hann window of n points that does not start or end at 0 (numpy's
// hanning(n + 2) without its ends, as STOI's reference code has it).
std::vector<double> hann(size_t n) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * Pi * double(i + 1) / double(n + 1));
    return w;
}

std::vector<Complex> spectrum(const Signal& x, size_t from, const std::vector<double>& window, size_t points) {
    std::vector<Complex> a(points, 0);
    for (size_t i = 0; i < window.size(); ++i) a[i] = x[from + i] * window[i];
    vox::fft(a, false);
    return a;
}

// STOI at 10 kHz of `degraded` against `clean` (aligned, the same length),
// as Taal, Hendriks, Heusdens and Jensen define it (IEEE TASLP 19(7), 2011):
// the clean sound's silent frames dropped from both, one-third-octave bands
// of 256-point frames, 30-frame segments normalised and clipped at -15 dB,
// their correlation averaged.
double stoi(const Signal& clean, const Signal& degraded) {
    const size_t frame = 256, hop = 128, points = 512, bands = 15, segment = 30;
    const double eps = 2.220446049250313e-16;
    const std::vector<double> window = hann(frame);
    // Silent frames: 40 dB under the loudest of the clean sound.
    std::vector<size_t> starts;
    std::vector<double> energy;
    for (size_t i = 0; i + frame <= clean.size() && i + frame <= degraded.size(); i += hop) {
        double sum = 0;
        for (size_t k = 0; k < frame; ++k) sum += std::pow(clean[i + k] * window[k], 2);
        starts.push_back(i);
        energy.push_back(20 * std::log10(std::sqrt(sum) + eps));
    }
    if (starts.empty()) return 0;
    const double loudest = *std::max_element(energy.begin(), energy.end());
    std::vector<size_t> kept;
    for (size_t f = 0; f < starts.size(); ++f)
        if (loudest - 40 - energy[f] < 0) kept.push_back(starts[f]);
    Signal x((kept.size() + 1) * hop + frame, 0), y(x.size(), 0);
    for (size_t f = 0; f < kept.size(); ++f)
        for (size_t k = 0; k < frame; ++k) {
            x[f * hop + k] += clean[kept[f] + k] * window[k];
            y[f * hop + k] += degraded[kept[f] + k] * window[k];
        }
    x.resize((kept.size() - 1) * hop + frame);
    y.resize(x.size());
    // One-third-octave bands from 150 Hz: the bins nearest each edge.
    std::vector<size_t> low(bands), high(bands);
    for (size_t b = 0; b < bands; ++b) {
        auto nearest = [&](double hz) { return size_t(std::lround(hz / (10000.0 / points))); };
        low[b] = nearest(150 * std::pow(2.0, (2.0 * b - 1) / 6));
        high[b] = std::min(points / 2 + 1, nearest(150 * std::pow(2.0, (2.0 * b + 1) / 6)));
    }
    std::vector<std::vector<double>> xb, yb;  // [frame][band]
    for (size_t i = 0; i + frame < x.size(); i += hop) {
        std::vector<Complex> sx = spectrum(x, i, window, points), sy = spectrum(y, i, window, points);
        std::vector<double> a(bands), c(bands);
        for (size_t b = 0; b < bands; ++b) {
            for (size_t k = low[b]; k < high[b]; ++k) a[b] += std::norm(sx[k]), c[b] += std::norm(sy[k]);
            a[b] = std::sqrt(a[b]);
            c[b] = std::sqrt(c[b]);
        }
        xb.push_back(a);
        yb.push_back(c);
    }
    if (xb.size() < segment) return 0;
    const double clip = 1 + std::pow(10.0, 15.0 / 20);
    double sum = 0;
    size_t terms = 0;
    for (size_t m = segment; m <= xb.size(); ++m) {
        for (size_t b = 0; b < bands; ++b) {
            double nx = 0, ny = 0;
            for (size_t j = m - segment; j < m; ++j) nx += xb[j][b] * xb[j][b], ny += yb[j][b] * yb[j][b];
            const double scale = std::sqrt(nx) / (std::sqrt(ny) + eps);
            std::vector<double> u(segment), v(segment);
            double mu = 0, mv = 0;
            for (size_t j = 0; j < segment; ++j) {
                u[j] = xb[m - segment + j][b];
                v[j] = std::min(yb[m - segment + j][b] * scale, u[j] * clip);
                mu += u[j] / segment;
                mv += v[j] / segment;
            }
            double uu = 0, vv = 0, uv = 0;
            for (size_t j = 0; j < segment; ++j) {
                uu += (u[j] - mu) * (u[j] - mu);
                vv += (v[j] - mv) * (v[j] - mv);
                uv += (u[j] - mu) * (v[j] - mv);
            }
            sum += uv / ((std::sqrt(uu) + eps) * (std::sqrt(vv) + eps));
            ++terms;
        }
    }
    return sum / double(terms);
}

// The lag near `guess` (within `reach`) at which `played` correlates best
// with `reference`.
long refineLag(const Signal& reference, const Signal& played, long guess, long reach) {
    long best = guess;
    double bestSum = -1e300;
    for (long lag = guess - reach; lag <= guess + reach; ++lag) {
        double sum = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            long j = long(i) + lag;
            if (j >= 0 && j < long(played.size())) sum += reference[i] * played[size_t(j)];
        }
        if (sum > bestSum) bestSum = sum, best = lag;
    }
    return best;
}


// `s` at `rate` put on the recording's time line piece by piece: piece r
// (pieces[r], seconds of the recording) from lag lags8[r] (samples at 8000
// a second), refined within a sample of it against `reference` (the
// recording at `rate`); where it has nothing, 0 and `covered` false.
Signal assemble(const std::vector<const Signal*>& sources, double rate, const Signal& reference,
                const std::vector<std::pair<double, double>>& pieces, const std::vector<long>& lags8, long reach,
                std::vector<uint8_t>* covered) {
    Signal y(reference.size(), 0);
    covered->assign(reference.size(), 0);
    for (size_t r = 0; r < pieces.size(); ++r) {
        const Signal& s = *sources[r];
        const size_t from = std::min(y.size(), size_t(pieces[r].first * rate)),
                     to = std::min(y.size(), size_t(pieces[r].second * rate));
        const Signal part(reference.begin() + long(from), reference.begin() + long(to));
        Signal source;
        const long guess = long(std::lround(double(lags8[r]) * rate / Rate));
        // The lag is relative to the piece's own start.
        const long lag = refineLag(part, Signal(s.begin() + std::min(long(s.size()), std::max(0L, long(from))), s.end()),
                                   guess, reach);
        for (size_t i = from; i < to; ++i) {
            const long j = long(i) + lag;
            if (j >= 0 && j < long(s.size())) y[i] = s[size_t(j)], (*covered)[i] = 1;
        }
    }
    return y;
}

}  // namespace

Listening listen(const Signal& recording, double recordingRate, double fileRate, const Signal& played,
                 double playedRate, int scaleSteps) {
    Listening out;
    const Signal reference = resample(recording, recordingRate, Rate);

    // The pauses: 10 ms frames of the recording as the file holds it, 50 dB
    // under its loudest, 0.3 s of them or more. The file's band, not the
    // speech band's: a file at 14 kHz carries the 4-7 kHz of a sentence's
    // final [s], which the speech band alone would call quiet and count as
    // the pause's noise.
    const Signal carried = resample(recording, recordingRate, fileRate);
    const size_t frame = std::max<size_t>(1, size_t(std::lround(fileRate / 100)));
    std::vector<double> level(carried.size() / frame);
    for (size_t f = 0; f < level.size(); ++f) {
        double sum = 0;
        for (size_t k = 0; k < frame; ++k) sum += carried[f * frame + k] * carried[f * frame + k];
        level[f] = 10 * std::log10(sum / double(frame) + 1e-30);
    }
    const double loudest = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
    std::vector<std::pair<double, double>> pauses;  // seconds of the recording
    for (size_t f = 0; f < level.size();) {
        size_t g = f;
        while (g < level.size() && level[g] < loudest - 50) ++g;
        if (g - f >= 30) pauses.push_back({double(f * frame) / fileRate, double(g * frame) / fileRate});
        f = g == f ? f + 1 : g;
    }
    // The pieces between the pauses' middles are aligned each on its own: a
    // player may take a millisecond more or less over a pause (DOSBox does,
    // where its speaker stands still), which a listener cannot hear but one
    // alignment of the whole would count as error.
    // A piece holds half a second of sound at least (the rest of the
    // recording, its pauses aside), or its lag would be a guess.
    std::vector<std::pair<double, double>> pieces;
    double start = 0, sound = 0, last = 0;
    const double length = double(reference.size()) / Rate;
    for (size_t i = 0; i < pauses.size(); ++i) {
        const auto& p = pauses[i];
        sound += p.first - last;
        last = p.second;
        double after = (i + 1 < pauses.size() ? pauses[i + 1].first : length) - p.second;
        for (size_t j = i + 1; j + 1 < pauses.size() && after < 0.5; ++j) after += pauses[j + 1].first - pauses[j].second;
        const double middle = (p.first + p.second) / 2;
        if (p.first > 0 && p.second < length && sound >= 0.5 && after >= 0.5) {
            pieces.push_back({start, middle});
            start = middle;
            sound = 0;
        }
    }
    pieces.push_back({start, length + 1});

    // The time scale, by the speech band's figure, and each piece's lag
    // (at 8000 samples/s); the band figures summed over the pieces, each
    // with its own alignment and fit.
    const Signal referenceBand = bandPass(reference, TelephoneBand);
    auto lagsOf = [&](const Signal& played8) {
        const Signal band = bandPass(played8, TelephoneBand);
        const long whole = alignment(referenceBand, band);
        std::vector<long> lags;
        for (const auto& piece : pieces) {
            const size_t from = size_t(piece.first * Rate), to = std::min(reference.size(), size_t(piece.second * Rate));
            const Signal part(referenceBand.begin() + long(from), referenceBand.begin() + long(to));
            const Signal rest(band.begin() + std::min(long(band.size()), long(from)), band.end());
            lags.push_back(refineLag(part, rest, whole, Rate / 50));
        }
        return lags;
    };
    // Piece r's signal and noise in `band`, played8s[r] its played sound.
    auto piecePowers = [&](const Signal& ref, const std::vector<const Signal*>& played8s, const std::vector<long>& lags,
                           Band band, size_t r) {
        const Signal& played8 = *played8s[r];
        const long margin = 200;
        const size_t from = size_t(pieces[r].first * Rate), to = std::min(ref.size(), size_t(pieces[r].second * Rate));
        const long first = std::clamp(long(from) + lags[r] - margin, 0L, long(played8.size()));
        const long last = std::clamp(long(to) + lags[r] + margin, first, long(played8.size()));
        return bandPowers(Signal(ref.begin() + long(from), ref.begin() + long(to)),
                          Signal(played8.begin() + first, played8.begin() + last), band);
    };
    std::vector<uint8_t> covered;
    // Each piece's time scale is its own: DOSBox plays a block 0.05 to
    // 0.08 % off its model's rate, and by another share each time (where in
    // its millisecond the block starts), which no listener hears but one
    // scale for the whole would count as error. Steps of 0.01 % within
    // `scaleSteps` of them, then of 0.002 % about each piece's best: a 3 s
    // stretch 0.01 % off is 0.3 ms off at its end, which the speech band
    // still shows.
    const size_t count = pieces.size();
    std::vector<double> scales(count, 1);
    std::vector<long> lags8(count, 0);
    std::vector<std::pair<double, double>> best(count, {0, 0});
    std::vector<double> bestSnr(count, -1e300);
    std::set<double> tried;
    auto tryScale = [&](double scale) {
        if (!tried.insert(scale).second) return;
        const Signal played8 = resample(played, playedRate * scale, Rate);
        const std::vector<long> lags = lagsOf(played8);
        const std::vector<const Signal*> sources(count, &played8);
        for (size_t r = 0; r < count; ++r) {
            const std::pair<double, double> p = piecePowers(reference, sources, lags, TelephoneBand, r);
            const double snr = decibels(p);
            if (snr > bestSnr[r]) bestSnr[r] = snr, best[r] = p, scales[r] = scale, lags8[r] = lags[r];
        }
    };
    for (int step = -scaleSteps; step <= scaleSteps; ++step) tryScale(1 + step * 1e-4);
    for (const double coarse : std::set<double>(scales.begin(), scales.end()))
        for (int step = -4; step <= 4; ++step) tryScale(coarse + step * 2e-5);
    {
        double signal = 0, noise = 0;
        for (const auto& p : best) signal += p.first, noise += p.second;
        out.narrowSnr = decibels({signal, noise});
    }
    // The played sound at each piece's scale, at `rate`.
    auto atScales = [&](double rate, std::map<double, Signal>* store) {
        std::vector<const Signal*> sources;
        for (const double scale : scales) {
            if (!store->count(scale)) (*store)[scale] = resample(played, playedRate * scale, rate);
            sources.push_back(&(*store)[scale]);
        }
        return sources;
    };
    {
        std::map<double, Signal> store;
        const std::vector<const Signal*> sources = atScales(Rate, &store);
        const Signal high = speakerHighPass(reference);
        double wideSignal = 0, wideNoise = 0;
        for (size_t r = 0; r < count; ++r) {
            const std::pair<double, double> p = piecePowers(high, sources, lags8, SpeakerBand, r);
            wideSignal += p.first, wideNoise += p.second;
        }
        out.wideSnr = decibels({wideSignal, wideNoise});
    }

    // The whole band at the played sound's rate: the recording as the file
    // holds it, against the played sound on the recording's time scale.
    const double w = playedRate;
    const Signal x = resample(carried, fileRate, w);
    const long reach = long(std::ceil(w / Rate)) + 2;
    std::vector<uint8_t> inPlayed;
    std::map<double, Signal> atPlayedRate;
    const Signal y = assemble(atScales(w, &atPlayedRate), w, x, pieces, lags8, reach, &inPlayed);
    atPlayedRate.clear();
    auto inRange = [&](size_t i) { return inPlayed[i] != 0; };
    size_t points = 1;
    while (points < size_t(0.085 * w)) points *= 2;
    const std::vector<double> window = hann(points);
    const size_t bins = points / 2 + 1;
    // The speech's spectra piece by piece: each piece's fit (its response
    // and its delay) is its own.
    std::vector<std::vector<double>> sxx(pieces.size(), std::vector<double>(bins, 0)), syy = sxx;
    std::vector<std::vector<Complex>> sxy(pieces.size(), std::vector<Complex>(bins, 0));
    std::vector<double> spp(bins, 0);
    size_t speechSegments = 0, pauseSegments = 0;
    // A pause's first and last 20 ms are left to its neighbours' tails.
    const double edge = 0.02;
    auto inPause = [&](double from, double to) {
        for (const auto& p : pauses)
            if (from >= p.first + (p.first > 0 ? edge : 0) && to <= p.second - edge) return true;
        return false;
    };
    auto touchesPause = [&](double from, double to) {
        for (const auto& p : pauses)
            if (from < p.second && to > p.first) return true;
        return false;
    };
    for (size_t i = 0; i + points <= x.size(); i += points / 2) {
        if (!inRange(i) || !inRange(i + points - 1)) continue;
        const double from = double(i) / w, to = double(i + points) / w;
        const bool pause = inPause(from, to);
        if (!pause && touchesPause(from, to)) continue;
        std::vector<Complex> sy = spectrum(y, i, window, points);
        if (pause) {
            for (size_t k = 0; k < bins; ++k) spp[k] += std::norm(sy[k]);
            ++pauseSegments;
            continue;
        }
        std::vector<Complex> sx = spectrum(x, i, window, points);
        size_t r = 0;
        while (r + 1 < pieces.size() && pieces[r + 1].first <= from) ++r;
        for (size_t k = 0; k < bins; ++k) {
            sxx[r][k] += std::norm(sx[k]);
            syy[r][k] += std::norm(sy[k]);
            sxy[r][k] += std::conj(sx[k]) * sy[k];
        }
        ++speechSegments;
    }
    const double hzPerBin = w / double(points), top = std::min(20000.0, w / 2);
    double signal = 0, noise = 0, speechA = 0, speechBand = 0, noiseInBand = 0, noiseAtRate = 0;
    for (size_t r = 0; r < pieces.size(); ++r) {
        const double largest = *std::max_element(sxx[r].begin(), sxx[r].end());
        for (size_t k = 0; k < bins; ++k) {
            const double hz = double(k) * hzPerBin;
            if (hz < 20 || hz > top) continue;
            const double a2 = std::pow(vox::aWeighting(hz), 2);
            const double fitted = sxx[r][k] > 1e-15 * largest ? std::norm(sxy[r][k]) / sxx[r][k] : 0;
            signal += a2 * fitted;
            const double n = a2 * std::max(0.0, syy[r][k] - fitted);
            noise += n;
            if (hz >= TelephoneBand.low && hz <= TelephoneBand.high) noiseInBand += n;
            const double multiple = std::round(hz / fileRate);
            if (multiple >= 1 && std::abs(hz - multiple * fileRate) <= 0.05 * fileRate) noiseAtRate += n;
            speechA += a2 * syy[r][k];
            if (hz >= TelephoneBand.low && hz <= TelephoneBand.high) speechBand += syy[r][k];
        }
    }
    out.wholeSnr = noise > 0 ? 10 * std::log10(signal / noise) : 999;
    if (noise > 0) out.errorInSpeechBand = noiseInBand / noise, out.errorAtSampleRate = noiseAtRate / noise;
    for (const auto& p : pauses) out.pauseSeconds += p.second - p.first - (p.first > 0 ? 2 : 1) * edge;
    if (pauseSegments > 0 && speechSegments > 0) {
        const double toSpeech = double(speechSegments) / double(pauseSegments);
        double loudestTone = 0, pauseA = 0;
        for (size_t k = 2; k + 2 < bins; ++k) {
            const double hz = double(k) * hzPerBin;
            if (hz >= 20 && hz <= top) pauseA += std::pow(vox::aWeighting(hz), 2) * spp[k];
            if (hz < 50 || hz > top) continue;
            double tone = 0;  // a Hann window's main lobe
            for (size_t j = k - 2; j <= k + 2; ++j) tone += spp[j];
            if (tone > loudestTone) loudestTone = tone, out.pauseToneHz = hz;
        }
        out.pauseTone = 10 * std::log10(loudestTone * toSpeech / speechBand + 1e-30);
        out.pauseLevel = 10 * std::log10(pauseA * toSpeech / speechA + 1e-30);
    }

    // STOI at its 10 kHz.
    const Signal clean = resample(recording, recordingRate, 10000);
    std::map<double, Signal> atStoiRate;
    out.stoi = stoi(clean, assemble(atScales(10000, &atStoiRate), 10000, clean, pieces, lags8, 3, &covered));
    return out;
}

}  // namespace speechsnr
