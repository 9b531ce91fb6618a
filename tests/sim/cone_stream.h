// What voxbeep's routines make the cone do on each PC model, for the
// renderer's tests: `bits` steps a sample at about 8000 samples a second,
// the values a speech-like mix of tones and noise, a few cycles of jitter at
// each call's entry; most calls handed over as a call (entry and offsets,
// keyed by what they hold), every fifth as loose edges, and renders asked
// for between. The sound starts 10 ms in: a render's first samples are its
// filters' start.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace cone_stream {

struct Model {
    const char* name;
    uint64_t clockHz;
    unsigned bits;  // the count its calibration finds
};

constexpr Model Models[] = {{"8088", 4772727, 19}, {"286", 8000000, 87}, {"386", 33333333, 161}, {"486", 66666667, 161}};

// Plays `seconds` of it into `renderer` (an EdgeRenderer); the cycle it ends at.
template <typename Renderer>
uint64_t play(Renderer& renderer, const Model& m, double seconds) {
    const double period = double(m.clockHz) / 8000.0;
    const uint32_t step = uint32_t(period * 0.9 / m.bits), overhead = uint32_t(period - double(step) * m.bits);
    uint64_t cycle = m.clockHz / 100;
    bool level = true;  // as the renderer starts
    uint32_t noise = 12345, accumulator = 0;
    std::vector<uint32_t> offsets;
    std::vector<uint64_t> cycles;
    std::map<std::vector<uint32_t>, uint64_t> keys;
    const size_t samples = size_t(seconds * 8000);
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 8000;
        noise = noise * 1664525u + 1013904223u;
        const double v = 128 +
                         (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) *
                             (60 * std::sin(2 * M_PI * 180 * t) + 30 * std::sin(2 * M_PI * 720 * t) +
                              20 * std::sin(2 * M_PI * 2300 * t)) +
                         double(noise >> 24) / 8 - 16;
        const unsigned value = unsigned(std::lround(std::fmax(0, std::fmin(255, v))));
        const uint64_t entry = cycle + (noise >> 29);
        offsets.clear();
        for (unsigned k = 0; k < m.bits; ++k) {
            accumulator += value;
            const bool on = accumulator >= 255;
            if (on) accumulator -= 255;
            if (on != level) offsets.push_back(overhead / 2 + k * step), level = on;
        }
        if (i % 5 == 4) {
            cycles.clear();
            for (uint32_t o : offsets) cycles.push_back(entry + o);
            renderer.addEdges(cycles.data(), cycles.size());
        } else if (!offsets.empty()) {
            const uint64_t key = keys.emplace(offsets, keys.size() + 1).first->second;
            renderer.addEdgesAfter(entry, offsets.data(), offsets.size(), key);
        }
        cycle = entry + uint64_t(period);
        if (i % 97 == 0) renderer.renderBefore(cycle);
    }
    return cycle;
}

}  // namespace cone_stream
