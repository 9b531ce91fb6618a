#include "player_timing.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "player_waveforms.h"

namespace vox {

bool measurePlayerLevels(const std::string& cpu, unsigned bits, PlayerLevels* levels, std::string* error) {
    PlayerWaveforms waveforms;
    if (!measurePlayerWaveforms(cpu, bits, &waveforms, error)) return false;
    levels->bits = waveforms.bits;
    levels->samplesPerSecond = waveforms.samplesPerSecond;
    levels->levelOf = waveforms.levelOf;
    return true;
}

std::vector<uint8_t> quantiseToLevels(const std::vector<float>& samples, const std::vector<double>& levelOf,
                                      bool dither, uint64_t* clipped, uint32_t seed) {
    std::vector<std::pair<double, uint8_t>> sorted;
    for (int v = 0; v < 256; ++v) sorted.push_back({levelOf[v], uint8_t(v)});
    std::sort(sorted.begin(), sorted.end());
    const double low = levelOf[0], high = levelOf[255];
    // Dither of about one level's spacing: the median gap between levels.
    std::vector<double> gaps;
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first > sorted[i - 1].first) gaps.push_back(sorted[i].first - sorted[i - 1].first);
    double spacing = 0;
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        spacing = gaps[gaps.size() / 2];
    }
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<uint8_t> bytes(samples.size());
    uint64_t clips = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        clips += std::fabs(samples[i]) > 1.0f;
        double target = low + (std::min(1.0f, std::max(-1.0f, samples[i])) + 1.0) / 2 * (high - low);
        if (dither) target += (uniform(random) - uniform(random)) * spacing;
        auto above = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(target, uint8_t(0)));
        auto best = above == sorted.end() ? above - 1 : above;
        if (above != sorted.begin() && target - (above - 1)->first <= best->first - target) best = above - 1;
        // Of the values sharing a level, the lowest (sorted first).
        while (best != sorted.begin() && (best - 1)->first == best->first) --best;
        bytes[i] = best->second;
    }
    if (clipped) *clipped = clips;
    return bytes;
}

}  // namespace vox
