#include "audio/audio_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/speaker_response.h"

// How the sound is made, and why nothing folds back into the audio band.
//
// The cone is a two-level signal x(t) that changes only at the edges. The
// pulse patterns the player writes carry most of their energy far above the
// audio band (8000·n steps a second, n from about 10 to several hundred), so
// sampling x(t) at any point would fold that energy down as loud noise.
// Instead every output sample is the exact integral of x(t) against a cardinal
// B-spline of order 14 (fourteen output periods wide): an edge at u moves
// sample n by S(n - u), S the spline's step response, which is 0 before the
// edge and 1 from fourteen samples after it. The renderer carries the
// level's differences from sample to sample, not the level: an edge moves
// fifteen of them, by S(n - u) - S(n - 1 - u), which sum to its whole step,
// and nothing after. The sum that would make them the level again is taken
// by the speaker's high-pass, whose zero at 0 Hz it cancels (below): no
// running level to keep, and nothing for it to drift by.
//
// The spline's response is sinc¹⁴(f / 48 kHz). Content at 48 kHz·m ± f folds
// onto f; its attenuation, worst case m = 1, with the speaker's low-pass
// below added (it acts on the folded content too):
//     f =  4 kHz: -293 dB          f = 15 kHz: -116 dB - 43 dB = -159 dB
//     f = 10 kHz: -171 dB - 25 dB  f = 20 kHz:  -78 dB - 67 dB = -145 dB
// The passband droop (-35 dB at 20 kHz) is put right by a 41-tap symmetric
// filter at 48 kHz, fitted at start by least squares, weighed by the
// speaker's low-pass, to the response of the renderer before this one
// (a quadratic B-spline at 192 kHz, sinc³(f / 192 kHz), then libsoxr's 4:1
// decimation, flat to 21.9 kHz): within -106 dB at every frequency, so that
// renders made before and after differ by at most one step of 16 bits, where
// rounding falls the other way (audio_renderer_test.cpp). The output is
// delayed to match that renderer's too (0.375 samples).
//
// A routine call's edges come in as one call: entry + offsets. Its transient
// depends only on the entry's phase within an output sample, so for a call
// seen again, its transient is kept as a table over 8 phases a sample (the
// pattern, made on its second sight), and each later
// call costs one cubic interpolation between four of its rows, however many
// edges it has. Edges outside a known call are rendered one by one from a
// table of S over 4096 phases a sample, linearly interpolated (within
// -150 dB).
//
// The speaker's response is the one DOSBox Staging gives its PC speaker
// (pcspeaker_filter = on, "impulse" model; dosbox-staging pull requests #1728
// and #1907, where it was weighed against recordings of real machines): a
// 3rd-order Butterworth high-pass at 120 Hz for the small cone's missing
// bass and a 3rd-order Butterworth low-pass at 4.3 kHz for its roll-off. The
// high-pass also removes the DC of the cone's rest position: the output has
// no offset. Its first-order section's zero at 0 Hz, 1 - z⁻¹, is the
// difference the renderer's samples already are: the sections run without it.

namespace sim {

namespace {

constexpr int Order = 14;                 // of the B-spline, in output samples
constexpr int Correction = 20;            // the droop filter's taps each side of its centre
constexpr size_t Delay = Order / 2 + Correction;  // output samples before the renderer's first
constexpr double Lead = 0.375;            // the former renderer's delay, samples
constexpr size_t Block = 1024;            // output samples rendered at a time
constexpr size_t MaxSpan = 96;            // the longest pattern row
constexpr size_t Reach = MaxSpan + Order + 2;  // how far past a block an addition may reach
constexpr int Phases = 8;                 // pattern rows a sample
constexpr int Rows = Phases + 3;          // with one before and two after, for the cubic
constexpr int FinePhases = 4096;          // rows a sample of the edge table
constexpr int PatternSlotBits = 14;       // slots for patterns, in sets of Ways
constexpr size_t Ways = 4;                // a call takes the least recently used slot of its set
constexpr size_t PatternWords = size_t(1) << 22;   // kept in all (32 MiB): then all forgotten

// The hot loops, each also built for x86-64-v3 (AVX2 and FMA) and chosen
// when the program starts (the processor decides; every way gives the same
// sums to within the last bits).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VECTOR_CLONES
#endif

// S(f + k) for k < Order, f in [0, 1], at `count` fractions f[i] at once
// (s[i·Order + k]): S, the B-spline's integral, is the sum of the next
// order's spline and its whole shifts (its derivative is the spline), each
// from the Cox-de Boor recursion: sums of positive terms, no digits lost.
// The recursion runs across the fractions, a loop that vectorises.
constexpr size_t SplineBatch = 64;
VECTOR_CLONES void splineSteps(const double* f, size_t count, double* s) {
    double b[Order + 1][SplineBatch] = {};  // B_n(f + j), from B_1 = 1 on [0, 1)
    for (size_t i = 0; i < SplineBatch; ++i) b[0][i] = 1;
    for (int n = 2; n <= Order + 1; ++n) {
        const double over = 1.0 / (n - 1);
        for (int j = n - 1; j > 0; --j)
            for (size_t i = 0; i < SplineBatch; ++i) {
                const double x = f[i] + j;
                b[j][i] = (x * b[j][i] + (n - x) * b[j - 1][i]) * over;
            }
        for (size_t i = 0; i < SplineBatch; ++i) b[0][i] = f[i] * b[0][i] * over;
    }
    for (size_t i = 0; i < count; ++i) {
        double total = 0;
        for (int k = 0; k < Order; ++k) s[i * Order + size_t(k)] = (total += b[k][i]);
    }
}

// An edge's transient for a fraction f of a sample: row g holds S(k + 1 - f)
// for k < Order at f = g / FinePhases.
const std::vector<double>& edgeTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(size_t(FinePhases + 1) * Order);
        for (size_t g = 0; g <= size_t(FinePhases); g += SplineBatch) {
            double f[SplineBatch];
            for (size_t i = 0; i < SplineBatch; ++i) f[i] = 1 - double(g + i) / FinePhases;
            splineSteps(f, std::min(SplineBatch, size_t(FinePhases) + 1 - g), &t[g * Order]);
        }
        return t;
    }();
    return table;
}

// The same as the level's differences, which the renderer carries: row g
// holds S(k + 1 - f) - S(k - f) for k <= Order (S(1 - f) first, 1 - S(Order
// - f) last, summing to the edge's whole step), padded with a 0 to
// DifferenceWidth.
constexpr int DifferenceWidth = Order + 2;
const std::vector<double>& differenceTable() {
    static const std::vector<double> table = [] {
        const std::vector<double>& steps = edgeTable();
        std::vector<double> t(size_t(FinePhases + 1) * DifferenceWidth, 0.0);
        for (size_t g = 0; g <= size_t(FinePhases); ++g) {
            const double* s = &steps[g * Order];
            double* d = &t[g * DifferenceWidth];
            d[0] = s[0];
            for (int k = 1; k < Order; ++k) d[k] = s[k] - s[k - 1];
            d[Order] = 1 - s[Order - 1];
        }
        return t;
    }();
    return table;
}

// The same for a pattern's rows, all at once: a pattern is built on a grid
// of Phases points a sample (row r, sample m at grid point Phases·m - r + 1),
// where an edge's transient is GridWidth points; row s holds them,
// S((j + 1 - s / SubPhases) / Phases), for an edge SubPhases·s of a grid
// point past one.
constexpr int GridWidth = Phases * Order;
constexpr int SubPhases = FinePhases / Phases;
const std::vector<float>& gridTable() {
    static const std::vector<float> table = [] {
        // (j + 1 - s / SubPhases) / Phases = k + 1 - g / FinePhases: the edge
        // table's values, at its own fractions.
        const std::vector<double>& edge = edgeTable();
        std::vector<float> t(size_t(SubPhases + 1) * GridWidth);
        for (int s = 0; s <= SubPhases; ++s)
            for (int j = 0; j < GridWidth; ++j) {
                const int k = j / Phases, g = FinePhases - ((j % Phases) + 1) * SubPhases + s;
                t[size_t(s) * GridWidth + j] = float(edge[size_t(g) * Order + k]);
            }
        return t;
    }();
    return table;
}

double sinc(double x) { return x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x); }

// The droop filter's taps c[0..Correction] (c[k] for k and -k): the least
// squares fit of sinc¹⁴(f/48k)·C(f) to sinc³(f/192k) over 0 to 23.9 kHz,
// weighed by the speaker's low-pass (squared) and a floor far below it.
const std::vector<double>& droopTaps() {
    static const std::vector<double> taps = [] {
        constexpr int N = Correction + 1, Grid = 3000;
        const double rate = SpeakerSound::OutputRate;
        const double k = std::tan(M_PI * SpeakerSound::LowPassHz / rate);
        std::vector<double> a(N * (N + 1), 0.0);
        for (int g = 0; g < Grid; ++g) {
            const double f = 23900.0 * g / (Grid - 1);
            const double w = std::tan(M_PI * f / rate) / k;
            const double w2 = w * w, weight = 1 / (1 + w2 * w2 * w2) + 1e-10;
            const double quarter = sinc(f / (4 * rate)), target = quarter * quarter * quarter;
            const double one = sinc(f / rate);
            double spline = 1;
            for (int n = 0; n < Order; ++n) spline *= one;
            // cos(jθ) by its recurrence from cos θ.
            const double c1 = std::cos(2 * M_PI * f / rate);
            double basis[N], before = 1, now = c1;
            basis[0] = spline;
            for (int j = 1; j < N; ++j) {
                basis[j] = spline * 2 * now;
                const double next = 2 * c1 * now - before;
                before = now, now = next;
            }
            // The upper triangle; the lower mirrors it.
            for (int i = 0; i < N; ++i) {
                const double wi = weight * basis[i];
                for (int j = i; j < N; ++j) a[i * (N + 1) + j] += wi * basis[j];
                a[i * (N + 1) + N] += wi * target;
            }
        }
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < i; ++j) a[i * (N + 1) + j] = a[j * (N + 1) + i];
        // Gaussian elimination with partial pivoting.
        for (int i = 0; i < N; ++i) {
            int pivot = i;
            for (int r = i + 1; r < N; ++r)
                if (std::fabs(a[r * (N + 1) + i]) > std::fabs(a[pivot * (N + 1) + i])) pivot = r;
            for (int c = 0; c <= N; ++c) std::swap(a[i * (N + 1) + c], a[pivot * (N + 1) + c]);
            for (int r = 0; r < N; ++r) {
                if (r == i) continue;
                const double factor = a[r * (N + 1) + i] / a[i * (N + 1) + i];
                for (int c = i; c <= N; ++c) a[r * (N + 1) + c] -= factor * a[i * (N + 1) + c];
            }
        }
        std::vector<double> c(N);
        for (int i = 0; i < N; ++i) c[i] = a[i * (N + 1) + N] / a[i * (N + 1) + i];
        return c;
    }();
    return taps;
}


// An edge at a fraction `f` of a sample into out[0..DifferenceWidth), with
// `sign`: the difference table's two rows around f, linearly interpolated.
inline void addTransient(double* out, const double* table, double f, double sign) {
    const double at = f * FinePhases;
    const int g = std::min(int(at), FinePhases - 1);
    const double a = at - g;
    const double* low = table + size_t(g) * DifferenceWidth;
    const double* high = low + DifferenceWidth;
    for (int k = 0; k < DifferenceWidth; ++k) out[k] += sign * (low[k] + a * (high[k] - low[k]));
}

// A pattern's rows: row r (span samples) the transient of the edges at
// offsets[i] · samplesPerCycle + (r - 1) / Phases, the first from the cone in;
// worked out on the grid (gridTable), each edge's transient one run of it.
VECTOR_CLONES void patternRows(double* rows, size_t span, size_t width, const float* table, const uint32_t* offsets,
                               size_t count, double samplesPerCycle) {
    constexpr size_t Before = Rows - 2;  // grid points before row 0's first sample
    const size_t length = size_t(Phases) * span + Before + GridWidth + 4;
    std::vector<float> grid(length, 0.0f), rise(length, 0.0f);
    float sign = 1;
    for (size_t i = 0; i < count; ++i) {
        const double at = double(offsets[i]) * samplesPerCycle * Phases;
        const double q = std::floor(at), fraction = (at - q) * SubPhases;
        const int s = std::min(int(fraction), SubPhases - 1);
        const float a = float(fraction - s);
        const float* low = table + size_t(s) * GridWidth;
        const float* high = low + GridWidth;
        float* out = &grid[size_t(q) + 1 + Before];
        for (int j = 0; j < GridWidth; ++j) out[j] += sign * (low[j] + a * (high[j] - low[j]));
        rise[size_t(q) + 1 + GridWidth + Before] += sign;
        sign = -sign;
    }
    float total = 0;
    for (size_t j = 0; j < length; ++j) grid[j] += (total += rise[j]);
    for (size_t r = 0; r < size_t(Rows); ++r)
        for (size_t m = 0; m < span; ++m) rows[r * width + m] = double(grid[size_t(Phases) * m + 1 + Before - r]);
}

typedef double Lanes __attribute__((vector_size(32)));
constexpr size_t LaneCount = sizeof(Lanes) / sizeof(double);

// A call from its pattern: out[0..width) gets the four rows from `rows`
// (each `width` long, whole Lanes), weighed.
VECTOR_CLONES void addRows(double* out, const double* rows, size_t width, double c0, double c1, double c2, double c3) {
    const Lanes w0 = c0 - Lanes{}, w1 = c1 - Lanes{}, w2 = c2 - Lanes{}, w3 = c3 - Lanes{};
    for (size_t m = 0; m < width; m += LaneCount) {
        Lanes y, r0, r1, r2, r3;  // unaligned: copied in and out
        std::memcpy(&y, out + m, sizeof y);
        std::memcpy(&r0, rows + m, sizeof r0);
        std::memcpy(&r1, rows + width + m, sizeof r1);
        std::memcpy(&r2, rows + 2 * width + m, sizeof r2);
        std::memcpy(&r3, rows + 3 * width + m, sizeof r3);
        y += w0 * r0 + w1 * r1 + w2 * r2 + w3 * r3;
        std::memcpy(out + m, &y, sizeof y);
    }
}

// The droop filter: out[n] from in[n - Correction .. n + Correction], for
// `count` outputs: eight Lanes of them at a time in registers, each tap once
// over them. `c` holds the taps c[0..Correction], `all` each of the
// 2·Correction + 1 in order.
VECTOR_CLONES void droopFilter(const double* in, double* __restrict out, size_t count, const double* c,
                               const double* all) {
    static_assert(LaneCount == 4, "eight runs of four");
    constexpr size_t Group = 8 * LaneCount;
    size_t n = 0;
    for (; n + Group <= count; n += Group) {
        Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {};
        for (int k = -Correction; k <= Correction; ++k) {
            const Lanes t = all[k + Correction] - Lanes{};
            const double* at = in + n + k;
            Lanes x0, x1, x2, x3, x4, x5, x6, x7;  // unaligned: copied in
            std::memcpy(&x0, at, sizeof x0), std::memcpy(&x1, at + 4, sizeof x1);
            std::memcpy(&x2, at + 8, sizeof x2), std::memcpy(&x3, at + 12, sizeof x3);
            std::memcpy(&x4, at + 16, sizeof x4), std::memcpy(&x5, at + 20, sizeof x5);
            std::memcpy(&x6, at + 24, sizeof x6), std::memcpy(&x7, at + 28, sizeof x7);
            s0 += t * x0, s1 += t * x1, s2 += t * x2, s3 += t * x3;
            s4 += t * x4, s5 += t * x5, s6 += t * x6, s7 += t * x7;
        }
        double* to = out + n;
        std::memcpy(to, &s0, sizeof s0), std::memcpy(to + 4, &s1, sizeof s1);
        std::memcpy(to + 8, &s2, sizeof s2), std::memcpy(to + 12, &s3, sizeof s3);
        std::memcpy(to + 16, &s4, sizeof s4), std::memcpy(to + 20, &s5, sizeof s5);
        std::memcpy(to + 24, &s6, sizeof s6), std::memcpy(to + 28, &s7, sizeof s7);
    }
    for (; n < count; ++n) {
        double y = c[0] * in[n];
        for (int k = 1; k <= Correction; ++k) y += c[k] * (in[n + k] + in[n - k]);
        out[n] = y;
    }
}

// The speaker's response a stretch of Stride samples at a time: its three
// sections are one linear system of six states (each section's z1, z2), so
// the stretch's outputs and the states after it are matrices times the
// states before and the stretch's inputs, worked out once by running the
// sections on unit states and inputs. That is some 10 instructions a sample
// where the sections one sample after another take 50, bound by their
// recurrence; the sums differ only in their last bits.
typedef int32_t WordLanes __attribute__((vector_size(16)));
typedef int16_t PcmLanes __attribute__((vector_size(8)));
constexpr int Stride = 8;
constexpr int States = 6;

struct StretchResponse {
    // For each state before, and each input: its part of outputs 0-3 and
    // 4-7 (times the output gain), and of states 0-3 and 4-5 after.
    Lanes fromState[States][4];
    Lanes fromInput[Stride][4];
};

void sectionStates(const Section* s, double* state) {
    for (int i = 0; i < 3; ++i) state[2 * i] = s[i].z1, state[2 * i + 1] = s[i].z2;
}
void setSectionStates(Section* s, const double* state) {
    for (int i = 0; i < 3; ++i) s[i].z1 = state[2 * i], s[i].z2 = state[2 * i + 1];
}

StretchResponse stretchResponse(const Section* response, double gain) {
    StretchResponse m;
    for (int unit = 0; unit < States + Stride; ++unit) {
        Section s[3] = {response[0], response[1], response[2]};
        double state[States] = {};
        if (unit < States) state[unit] = 1;
        setSectionStates(s, state);
        Lanes* column = unit < States ? m.fromState[unit] : m.fromInput[unit - States];
        for (int k = 0; k < Stride; ++k) {
            const double x = unit - States == k ? 1 : 0;
            column[k / 4][k % 4] = s[2].run(s[1].run(s[0].run(x))) * gain;
        }
        sectionStates(s, state);
        for (int j = 0; j < 4; ++j) column[2][j] = state[j];
        for (int j = 0; j < 4; ++j) column[3][j] = j < 2 ? state[4 + j] : 0;
    }
    return m;
}

// `stretches` × Stride samples from `in` through the response `m` from
// `state` (left as it is after them): to `out` unrounded, and to `pcm`
// clamped to 16 bits and rounded to nearest. Returns the samples clamped.
VECTOR_CLONES size_t respond(const StretchResponse& m, double* state, const double* in, size_t stretches,
                             double* out, int16_t* pcm) {
    double s[States];
    std::copy(state, state + States, s);
    const Lanes high = {32767.0, 32767.0, 32767.0, 32767.0}, low = {-32768.0, -32768.0, -32768.0, -32768.0};
    typedef int64_t Counts __attribute__((vector_size(32)));
    Counts clipped = {};  // less one for each sample clamped, by lane
    for (size_t n = 0; n < stretches; ++n, in += Stride, out += Stride, pcm += Stride) {
        Lanes y0 = {}, y1 = {}, a = {}, b = {};
#pragma GCC unroll 8
        for (int i = 0; i < Stride; ++i) {
            const Lanes x = {in[i], in[i], in[i], in[i]};
            if (i < 4) y0 += m.fromInput[i][0] * x;
            y1 += m.fromInput[i][1] * x;
            a += m.fromInput[i][2] * x;
            b += m.fromInput[i][3] * x;
        }
#pragma GCC unroll 6
        for (int l = 0; l < States; ++l) {
            const Lanes z = {s[l], s[l], s[l], s[l]};
            y0 += m.fromState[l][0] * z;
            y1 += m.fromState[l][1] * z;
            a += m.fromState[l][2] * z;
            b += m.fromState[l][3] * z;
        }
        s[0] = a[0], s[1] = a[1], s[2] = a[2], s[3] = a[3], s[4] = b[0], s[5] = b[1];
        std::memcpy(out, &y0, sizeof y0);
        std::memcpy(out + 4, &y1, sizeof y1);
        clipped += (y0 > high) | (y0 < low);
        clipped += (y1 > high) | (y1 < low);
        // Rounded to nearest by truncating a positive number.
        const Lanes bias = {32768.5, 32768.5, 32768.5, 32768.5};
        const WordLanes r0 = __builtin_convertvector((y0 > high ? high : y0 < low ? low : y0) + bias, WordLanes) - 32768;
        const WordLanes r1 = __builtin_convertvector((y1 > high ? high : y1 < low ? low : y1) + bias, WordLanes) - 32768;
        const PcmLanes p0 = __builtin_convertvector(r0, PcmLanes), p1 = __builtin_convertvector(r1, PcmLanes);
        std::memcpy(pcm, &p0, sizeof p0);
        std::memcpy(pcm + 4, &p1, sizeof p1);
    }
    std::copy(s, s + States, state);
    return size_t(-(clipped[0] + clipped[1] + clipped[2] + clipped[3]));
}

// A call's edges, kept: their offsets, and the transient they make from the
// cone in (the first edge pushing it out) at each phase of the entry.
struct Pattern {
    std::vector<uint32_t> offsets;
    bool made = false;              // rows worked out (on the second sight)
    size_t width = 0;               // samples kept of each row: the call's differences, in whole Lanes
    int net = 0;                    // the cone's net move: 0 or 1 (from in)
    uint32_t first = 0, last = 0;   // the first and last offset
    std::vector<double> rows;       // Rows × width; row r at the phase (r - 1) / Phases
    uint64_t serial = 0;            // which pattern the slot holds (none: 0)
    uint64_t used = 0;              // when last used
};

}  // namespace

struct AudioRenderer::Impl {
    Impl(uint64_t clockHz, bool initialLevel, Sink s)
        : clockHz(clockHz), level(initialLevel), sink(std::move(s)), taps(droopTaps()), edgeRows(differenceTable()) {
        if (clockHz <= OutputRate) throw std::invalid_argument("speaker: CPU clock too slow to render");
        ratio = uint64_t((static_cast<unsigned __int128>(OutputRate) << 64) / clockHz);
        samplesPerCycle = double(OutputRate) / double(clockHz);
        lead = uint64_t(Lead * 18446744073709551616.0);
        transient.assign(Block + Reach, 0.0);
        history.assign(2 * Correction, 0.0);
        smooth.resize(Block);
        pcm.resize(Block);
        unrounded.resize(Block);
        patterns.resize(size_t(1) << PatternSlotBits);

        speakerResponse(OutputRate, response);
        // The first section without its zero at 0 Hz: b0 (1 - z⁻²) becomes
        // b0 (1 + z⁻¹), its input the level's differences.
        response[0].b1 = response[0].b0;
        response[0].b2 = 0;
        for (int k = -Correction; k <= Correction; ++k) allTaps[k + Correction] = taps[size_t(std::abs(k))];
        stretch = stretchResponse(response, SpeakerSound::OutputGain * 32767.0);
    }

    // The output sample an edge at `cycle` falls in (the former renderer's
    // delay added), and where in it (64-bit fraction).
    void position(uint64_t cycle, uint64_t* index, uint64_t* fraction) const {
        const unsigned __int128 p = static_cast<unsigned __int128>(cycle) * ratio + lead;
        *index = uint64_t(p >> 64);
        *fraction = uint64_t(p);
    }

    // Room for additions up to sample `last`: the blocks before it rendered.
    void makeRoom(uint64_t last) {
        while (last >= base + Block + Reach) renderBlock();
    }

    void addEdge(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        lastCycle = cycle;
        uint64_t index, fraction;
        position(cycle, &index, &fraction);
        makeRoom(index + DifferenceWidth);
        addTransient(&transient[index + 1 - base], edgeRows.data(), double(fraction >> 11) * (1 / 9007199254740992.0),
                     level ? -1 : 1);
        level = !level;
    }

    void addEdges(const uint64_t* cycles, size_t count) {
        for (size_t e = 0; e < count; ++e) addEdge(cycles[e]);
        edges += count;
    }

    // A call: its pattern if it has been seen before, else edge by edge.
    void addCall(uint64_t entry, const uint32_t* offsets, size_t count, uint64_t key) {
        edges += count;
        if (count == 0) return;
        // The pattern its key leads to, if made, without reading the offsets;
        // else the offsets decide.
        Pattern* p = knownPattern(key);
        if (p == nullptr || entry + p->first < lastCycle) {
            // A call too long for a pattern is not kept at all (memory stays
            // bounded whatever the calls).
            const bool fits = double(offsets[count - 1]) * samplesPerCycle + Order + 3 < double(MaxSpan);
            p = fits && entry + offsets[0] >= lastCycle ? patternFor(offsets, count, key) : nullptr;
            if (p == nullptr || !p->made) {
                for (size_t e = 0; e < count; ++e) addEdge(entry + offsets[e]);
                return;
            }
        }
        uint64_t index, fraction;
        position(entry, &index, &fraction);
        makeRoom(index + p->width);
        // Cubic (4-point Lagrange) interpolation between the rows around the phase.
        const double t = double(fraction >> 11) * (Phases / 9007199254740992.0);
        const int r = std::min(int(t), Phases - 1);
        const double x = t - r;
        const double sign = level ? -1 : 1;
        const double c0 = sign * -x * (x - 1) * (x - 2) * (1.0 / 6), c1 = sign * (x + 1) * (x - 1) * (x - 2) * 0.5,
                     c2 = sign * -(x + 1) * x * (x - 2) * 0.5, c3 = sign * (x + 1) * x * (x - 1) * (1.0 / 6);
        addRows(&transient[index - base], &p->rows[size_t(r) * p->width], p->width, c0, c1, c2, c3);
        level = level != (p->net != 0);
        lastCycle = entry + p->last;
    }

    // The pattern kept for these offsets, made on their second sight; null
    // where the call is no pattern (out of time order, or too long). Found by
    // what the offsets hold: every call of a routine from one phase of the
    // machine's clock moves the cone alike, whoever keeps its record.
    // The key leads to the pattern first, without reading the offsets, as
    // long as that pattern is still the one it led to.
    // The pattern `key` last led to, if it is still there and made with rows.
    Pattern* knownPattern(uint64_t key) {
        const Shortcut& shortcut = shortcuts[size_t(key * 0x9E3779B97F4A7C15ull >> (64 - ShortcutBits))];
        if (key == 0 || shortcut.key != key) return nullptr;
        Pattern& p = patterns[shortcut.slot];
        if (p.serial != shortcut.serial || !p.made || p.rows.empty()) return nullptr;
        p.used = ++uses;
        return &p;
    }

    Pattern* patternFor(const uint32_t* offsets, size_t count, uint64_t key) {
        auto same = [offsets, count](const Pattern& p) {
            return p.offsets.size() == count && std::memcmp(p.offsets.data(), offsets, count * sizeof *offsets) == 0;
        };
        auto use = [this](Pattern& p) {
            if (!p.made) makePattern(&p);
            return p.rows.empty() ? nullptr : &p;
        };
        Shortcut& shortcut = shortcuts[size_t(key * 0x9E3779B97F4A7C15ull >> (64 - ShortcutBits))];
        if (key != 0 && shortcut.key == key && patterns[shortcut.slot].serial == shortcut.serial) {
            patterns[shortcut.slot].used = ++uses;
            return use(patterns[shortcut.slot]);
        }
        // A set of slots, not one: among a few hundred patterns some two
        // share a set, and two timing variants of a routine that take turns
        // (the 386's refresh) would evict one another at every call.
        uint64_t h = count;
        for (size_t i = 0; i < count; ++i) h = (h ^ offsets[i]) * 0x9E3779B97F4A7C15ull;
        const uint32_t first = uint32_t((h ^ h >> 31) * 0xBF58476D1CE4E5B9ull >> (64 - PatternSlotBits)) & ~uint32_t(Ways - 1);
        uint32_t slot = first;
        for (uint32_t way = first; way < first + Ways; ++way) {
            if (same(patterns[way])) {
                slot = way;
                break;
            }
            if (patterns[way].used < patterns[slot].used) slot = way;
        }
        Pattern& p = patterns[slot];
        p.used = ++uses;
        const bool seen = same(p);
        if (!seen) {
            kept -= p.rows.size() + p.offsets.size();
            p = Pattern();
            p.serial = ++serials;
            p.used = uses;
            keep(&p, count);
            p.offsets.assign(offsets, offsets + count);
        }
        if (key != 0) shortcut = Shortcut{key, slot, p.serial};
        return seen ? use(p) : &p;
    }

    // Room for `words` more of p's (offsets or rows). Memory stays bounded:
    // past the budget every other pattern goes.
    void keep(Pattern* p, size_t words) {
        if (kept + words > PatternWords) {
            for (Pattern& other : patterns)
                if (&other != p) other = Pattern();
            kept = p->offsets.size() + p->rows.size();
        }
        kept += words;
    }

    void makePattern(Pattern* p) {
        p->made = true;
        const std::vector<uint32_t>& o = p->offsets;
        for (size_t e = 1; e < o.size(); ++e)
            if (o[e] < o[e - 1]) return;  // no rows: edge by edge
        // The latest edge at the latest phase (2 / Phases past a sample) must
        // settle inside the row.
        const size_t span = size_t(std::ceil(double(o.back()) * samplesPerCycle + 1 + 2.0 / Phases)) + Order + 1;
        if (span > MaxSpan) return;
        p->first = o.front();
        p->last = o.back();
        p->width = (span + LaneCount - 1) / LaneCount * LaneCount;
        p->net = int(o.size() % 2);
        keep(p, size_t(Rows) * p->width);
        p->rows.assign(size_t(Rows) * p->width, 0.0);
        patternRows(p->rows.data(), span, p->width, gridTable().data(), o.data(), o.size(), samplesPerCycle);
        // Each row as the level's differences: they sum to the row's last
        // sample, where every edge has settled, the net move (held to it
        // exactly, so that no call leaves the level a bit off).
        for (size_t r = 0; r < size_t(Rows); ++r) {
            double* row = &p->rows[r * p->width];
            row[span - 1] = p->net;
            for (size_t m = span - 1; m > 0; --m) row[m] -= row[m - 1];
        }
    }

    void renderBefore(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        lastCycle = cycle;
        uint64_t index, fraction;
        position(cycle, &index, &fraction);
        // Later edges touch samples from index on.
        while (base + Block <= index) renderBlock();
    }

    // One block: the level's differences through the droop filter, then the
    // speaker's response.
    void renderBlock() {
        const double* c = taps.data();
        // The droop filter over the block and the 2·Correction samples before it.
        double window[2 * Correction + Block];
        std::copy(history.begin(), history.end(), window);
        std::copy(transient.begin(), transient.begin() + Block, window + 2 * Correction);
        std::copy(window + Block, window + Block + 2 * Correction, history.begin());
        droopFilter(window + Correction, smooth.data(), Block, c, allTaps);
        std::copy(transient.begin() + Block, transient.end(), transient.begin());
        std::fill(transient.end() - Block, transient.end(), 0.0);
        base += Block;
        // The samples before the first (the filters' delay) are not sound;
        // the level they reach is where the first starts from.
        size_t from = 0;
        if (skipped < Delay) {
            from = std::min(Block, Delay - skipped);
            skipped += from;
            static_assert(Delay < Block, "the first block holds the first sample");
            for (size_t n = 0; n < from; ++n) smooth[from] += smooth[n];
        }
        emit(smooth.data() + from, Block - from);
    }

    // The speaker's response, then 16-bit samples to the sink.
    void emit(const double* samples, size_t count) {
        count = size_t(std::min<uint64_t>(count, limit - emitted));
        if (!failure.empty()) return;
        constexpr double Gain = SpeakerSound::OutputGain * 32767.0;
        const size_t stretches = count / Stride;
        double state[States];
        sectionStates(response, state);
        clipped += respond(stretch, state, samples, stretches, unrounded.data(), pcm.data());
        setSectionStates(response, state);
        // The rest one by one, the sections' states in registers.
        Section s0 = response[0], s1 = response[1], s2 = response[2];
        for (size_t k = stretches * Stride; k < count; ++k) {
            double y = unrounded[k] = s2.run(s1.run(s0.run(samples[k]))) * Gain;
            if (y > 32767.0 || y < -32768.0) ++clipped, y = std::clamp(y, -32768.0, 32767.0);
            pcm[k] = int16_t(int32_t(y + 32768.5) - 32768);
        }
        response[0] = s0, response[1] = s1, response[2] = s2;
        if (count > 0) {
            if (unroundedSink) unroundedSink(unrounded.data(), count);
            sink(pcm.data(), count);
        }
        emitted += count;
    }

    void finish(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        limit = samplesFor(cycle, clockHz);
        // The cone holds its position after the end.
        while (emitted < limit && failure.empty()) renderBlock();
    }

    const uint64_t clockHz;
    uint64_t ratio;           // OutputRate / clockHz, 64 fraction bits
    uint64_t lead;            // Lead, 64 fraction bits
    double samplesPerCycle;
    bool level;               // the cone after the last edge added
    uint64_t lastCycle = 0;
    uint64_t base = 0;        // the output sample (delay included) of transient[0]
    std::vector<double> transient;  // per sample, the level's difference from the one before
    std::vector<double> history, smooth, unrounded;
    std::vector<int16_t> pcm;
    std::vector<Pattern> patterns;
    struct Shortcut {
        uint64_t key = 0;      // a caller's name for some offsets
        uint32_t slot = 0;     // the pattern they were
        uint64_t serial = 0;   // while that pattern is still this one
    };
    uint64_t serials = 0, uses = 0;
    static constexpr int ShortcutBits = 13;
    std::vector<Shortcut> shortcuts = std::vector<Shortcut>(size_t(1) << ShortcutBits);
    size_t kept = 0;          // words in all the patterns' offsets and rows
    size_t skipped = 0;
    std::string failure;      // why the sound stopped, if it did (it cannot)
    Section response[3];
    StretchResponse stretch;
    Sink sink;
    UnroundedSink unroundedSink;
    const std::vector<double>& taps;
    double allTaps[2 * Correction + 1];
    const std::vector<double>& edgeRows;
    uint64_t limit = UINT64_MAX;
    uint64_t emitted = 0, clipped = 0, edges = 0;
};

AudioRenderer::AudioRenderer(uint64_t cpuClockHz, bool initialLevel, Sink sink)
    : impl_(new Impl(cpuClockHz, initialLevel, std::move(sink))) {}

AudioRenderer::~AudioRenderer() = default;

void AudioRenderer::addEdges(const uint64_t* cycles, size_t count) { impl_->addEdges(cycles, count); }
void AudioRenderer::addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t key) {
    impl_->addCall(base, offsets, count, key);
}
void AudioRenderer::renderBefore(uint64_t cycle) { impl_->renderBefore(cycle); }
void AudioRenderer::finish(uint64_t cycle) { impl_->finish(cycle); }
void AudioRenderer::onUnrounded(UnroundedSink sink) { impl_->unroundedSink = std::move(sink); }

uint64_t AudioRenderer::samplesFor(uint64_t cycle, uint64_t cpuClockHz) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(cycle) * OutputRate + cpuClockHz / 2;
    return uint64_t(scaled / cpuClockHz);
}

uint64_t AudioRenderer::edges() const { return impl_->edges; }
uint64_t AudioRenderer::samplesEmitted() const { return impl_->emitted; }
uint64_t AudioRenderer::clippedSamples() const { return impl_->clipped; }
const std::string& AudioRenderer::failure() const { return impl_->failure; }

}  // namespace sim
