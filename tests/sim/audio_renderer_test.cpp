// The PC cone's renderer against an exact rendering of the same edges in
// double precision, and against the renders the renderer before it made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_renderer.h"
#include "sim/cone_stream.h"

namespace {

using sim::AudioRenderer;

// Hands the stream to the renderer and keeps each edge's cycle as the
// renderer takes it (one earlier than the last counts as the last).
struct Recorder {
    AudioRenderer& renderer;
    std::vector<uint64_t> edges;

    void keep(uint64_t cycle) { edges.push_back(edges.empty() ? cycle : std::max(cycle, edges.back())); }
    void addEdges(const uint64_t* cycles, size_t count) {
        for (size_t i = 0; i < count; ++i) keep(cycles[i]);
        renderer.addEdges(cycles, count);
    }
    void addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t key) {
        for (size_t i = 0; i < count; ++i) keep(base + offsets[i]);
        renderer.addEdgesAfter(base, offsets, count, key);
    }
    void renderBefore(uint64_t cycle) { renderer.renderBefore(cycle); }
};

struct Render {
    std::vector<int16_t> pcm;
    std::vector<double> unrounded;  // full scale 32767
    std::vector<uint64_t> edges;
};

template <typename Play>
Render render(uint64_t clockHz, Play play) {
    Render r;
    AudioRenderer renderer(clockHz, true, [&r](const int16_t* s, size_t n) { r.pcm.insert(r.pcm.end(), s, s + n); });
    renderer.onUnrounded([&r](const double* s, size_t n) { r.unrounded.insert(r.unrounded.end(), s, s + n); });
    Recorder recorder{renderer, {}};
    const uint64_t end = play(recorder);
    renderer.finish(end);
    r.edges = std::move(recorder.edges);
    return r;
}

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// The sound of the cone, worked out the slow way in double precision: each
// intermediate sample (192 kHz) the exact integral of the cone's position
// against a quadratic B-spline three intermediate periods wide; a
// Kaiser-windowed sinc (481 taps, -140 dB, flat to 22 kHz) to 48 kHz; the
// speaker's 3rd-order Butterworth filters at 120 Hz and 4.3 kHz; the output
// gain. `count` samples, as the renderer's output before rounding.
std::vector<double> exactRendering(const std::vector<uint64_t>& edges, uint64_t clockHz, size_t count) {
    constexpr int Taps = 240;  // each side
    const size_t length = 4 * count + 2 * Taps + 8;
    std::vector<double> transient(length, 0.0), step(length + 8, 0.0);
    // The quadratic B-spline's step response.
    auto rise = [](double t) {
        if (t <= 0) return 0.0;
        if (t <= 1) return t * t * t / 6;
        if (t <= 2) return 0.5 - t * t * t / 3 + 1.5 * t * t - 1.5 * t;
        if (t < 3) return 1 - (3 - t) * (3 - t) * (3 - t) / 6;
        return 1.0;
    };
    double sign = -1;  // the cone starts out
    for (uint64_t cycle : edges) {
        const long double u = (long double)cycle * 192000 / clockHz;
        const size_t at = size_t(u);
        if (at + 4 >= length) break;
        for (size_t j = at + 1; j <= at + 3; ++j) transient[j] += sign * rise(double((long double)j - u));
        step[at + 4] += sign;
        sign = -sign;
    }
    std::vector<double> level(length);
    double running = 0;
    for (size_t j = 0; j < length; ++j) level[j] = (running += step[j]) + transient[j];

    std::vector<double> h(2 * Taps + 1);
    const double beta = 14, cutoff = 24000.0 / 192000;
    double sum = 0;
    for (int k = -Taps; k <= Taps; ++k) {
        const double x = M_PI * 2 * cutoff * k;
        const double r = double(k) / Taps;
        h[k + Taps] = (k == 0 ? 1 : std::sin(x) / x) * besselI0(beta * std::sqrt(1 - r * r)) / besselI0(beta);
        sum += h[k + Taps];
    }
    std::vector<double> out(count);
    for (size_t n = 0; n < count; ++n) {
        double y = 0;
        for (int k = -Taps; k <= Taps; ++k) {
            const ptrdiff_t j = ptrdiff_t(4 * n) - k;
            y += h[k + Taps] * (j < 0 ? 0 : level[size_t(j)]);
        }
        out[n] = y / sum;
    }

    // The speaker: each filter as a 3rd-order section of the bilinear transform.
    auto butterworth = [&out](double hz, bool highPass) {
        const double k = std::tan(M_PI * hz / 48000);
        // Analog prototype 1 / (s + 1)(s² + s + 1), s = (z - 1) / (k (z + 1)) for
        // the low-pass and k (z + 1) / (z - 1) for the high-pass: run as the two
        // sections, each normalised.
        const double a1 = (k - 1) / (k + 1), b0 = highPass ? 1 / (k + 1) : k / (k + 1);
        const double norm = 1 / (1 + k + k * k);
        const double c1 = 2 * (k * k - 1) * norm, c2 = (1 - k + k * k) * norm;
        const double d0 = highPass ? norm : k * k * norm, d1 = highPass ? -2 * norm : 2 * k * k * norm;
        double x1 = 0, y1 = 0, u1 = 0, u2 = 0, v1 = 0, v2 = 0;
        for (double& x : out) {
            const double y = b0 * (highPass ? x - x1 : x + x1) - a1 * y1;
            x1 = x, y1 = y;
            const double v = d0 * y + d1 * u1 + d0 * u2 - c1 * v1 - c2 * v2;
            u2 = u1, u1 = y, v2 = v1, v1 = v;
            x = v;
        }
    };
    butterworth(120, true);
    butterworth(4300, false);
    for (double& x : out) x *= sim::SpeakerSound::OutputGain * 32767;
    return out;
}

// The error's power against the signal's, in dB, from `from` on.
double errorDb(const std::vector<double>& got, const std::vector<double>& exact, size_t from) {
    double error = 0, signal = 0;
    for (size_t n = from; n < got.size(); ++n) {
        error += (got[n] - exact[n]) * (got[n] - exact[n]);
        signal += exact[n] * exact[n];
    }
    return 10 * std::log10(error / signal);
}

// Calls that take the renderer's other paths: calls past a pattern's span,
// offsets out of time order, calls from before the last edge (each counts
// as the last), several edges to an output sample, silences of many blocks.
uint64_t oddStream(Recorder& r, uint64_t clockHz) {
    uint32_t noise = 1;
    auto next = [&noise](uint32_t range) {
        noise = noise * 1664525u + 1013904223u;
        return (noise >> 8) % range;
    };
    uint64_t cycle = clockHz / 100;
    std::vector<uint32_t> offsets;
    uint64_t key = 0;  // each new call's own; some calls have none
    for (int call = 0; call < 1500; ++call) {
        const uint32_t count = call % 7 == 0 ? 250 + next(300) : 1 + next(40);
        const uint32_t spacing = call % 5 == 0 ? 3 : 20 + next(40);
        if (call % 3 == 0 || offsets.empty() || call % 13 == 0) {  // a new call, or the one before again
            offsets.clear();
            uint32_t at = next(50);
            for (uint32_t i = 0; i < count; ++i) offsets.push_back(at += next(2 * spacing));
            if (call % 97 == 5) std::swap(offsets[offsets.size() / 2], offsets.back());
            ++key;
        }
        const uint64_t base = call % 89 == 3 ? cycle - 30 : cycle;
        r.addEdgesAfter(base, offsets.data(), offsets.size(), call % 4 == 1 ? 0 : key);
        cycle = base + offsets.back() + next(400);
        if (call % 11 == 0) r.renderBefore(cycle);
        if (call % 401 == 0) cycle += clockHz / 20;
    }
    return cycle;
}

// Before its rounding the output is, on every PC model and on the odd calls,
// the exact rendering to within -100 dB of the signal.
TEST(AudioRenderer, BeforeRoundingItIsTheExactRenderingWithin100dB) {
    for (const cone_stream::Model& m : cone_stream::Models) {
        SCOPED_TRACE(m.name);
        const Render r = render(m.clockHz, [&m](Recorder& recorder) { return cone_stream::play(recorder, m, 0.25); });
        ASSERT_EQ(r.unrounded.size(), r.pcm.size());
        const std::vector<double> exact = exactRendering(r.edges, m.clockHz, r.unrounded.size());
        EXPECT_LT(errorDb(r.unrounded, exact, 480), -100);
    }
    SCOPED_TRACE("the odd calls on the 8088");
    const uint64_t clock = cone_stream::Models[0].clockHz;
    const Render r = render(clock, [&](Recorder& recorder) { return oddStream(recorder, clock); });
    const std::vector<double> exact = exactRendering(r.edges, clock, r.unrounded.size());
    EXPECT_LT(errorDb(r.unrounded, exact, 480), -100);
}

// The 16-bit samples are those the renderer before this one gave for the
// same edges (the fixtures), but where rounding falls the other way: then
// one step of 16 bits apart, and rarely.
TEST(AudioRenderer, RendersAsBeforeWithinOneStep) {
    for (const cone_stream::Model& m : cone_stream::Models) {
        SCOPED_TRACE(m.name);
        std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/renders/render-" + m.name + ".s16",
                         std::ios::binary);
        ASSERT_TRUE(in) << "the fixture is missing";
        std::vector<int16_t> before;
        for (char b[2]; in.read(b, 2);) before.push_back(int16_t(uint8_t(b[0]) | uint8_t(b[1]) << 8));
        const Render r = render(m.clockHz, [&m](Recorder& recorder) { return cone_stream::play(recorder, m, 0.25); });
        ASSERT_EQ(r.pcm.size(), before.size());
        size_t differ = 0;
        int worst = 0;
        for (size_t n = 0; n < before.size(); ++n) {
            const int d = std::abs(int(r.pcm[n]) - int(before[n]));
            differ += d != 0;
            worst = std::max(worst, d);
        }
        EXPECT_LE(worst, 1);
        EXPECT_LT(double(differ), 0.1 * double(before.size()));
    }
}

}  // namespace
