#include "player_timing.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <utility>

#include "machine.h"
#include "voxbeep.h"

namespace vox {

bool measurePlayerLevels(const std::string& cpu, unsigned bits, PlayerLevels* levels, std::string* error) {
    if (sim::findCpuModel(cpu, error) == nullptr) return false;
    // A raw voice file of every value, twice: the second pass is measured,
    // each sample after one of another value, as in real sound.
    std::error_code failure;
    std::string probe = (std::filesystem::temp_directory_path(failure) / "voxmake-probe-XXXXXX").string();
    int descriptor = mkstemp(&probe[0]);
    if (descriptor < 0) {
        *error = "cannot create a file to time the player in";
        return false;
    }
    std::vector<uint8_t> bytes(4, 0x80);
    for (int pass = 0; pass < 2; ++pass)
        for (int v = 0; v < 256; ++v) bytes.push_back(uint8_t(v));
    bool written = write(descriptor, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(descriptor);

    sim::Settings settings;
    settings.cpu = cpu;
    settings.speaker = "none";
    sim::Machine machine(settings, sim::MachineOptions::recording());
    std::vector<std::string> args = {"voxbeep", probe};
    if (bits != 0) args.push_back(std::to_string(bits));
    int status = written ? machine.run(voxbeepMain, args) : -1;
    unlink(probe.c_str());
    if (status != 0) {
        *error = "voxbeep did not play on the " + cpu + (written ? ": " + machine.observed.standardOutput : std::string());
        while (!error->empty() && error->back() == '\n') error->pop_back();
        return false;
    }
    size_t at = machine.observed.standardOutput.find("generating code for ");
    unsigned n = at == std::string::npos ? 0 : unsigned(std::atoi(machine.observed.standardOutput.c_str() + at + 20));
    std::vector<const sim::PortWrite*> writes;
    for (const sim::PortWrite& w : machine.observed.portWrites)
        if (w.port == 0x61 && !w.interruptsEnabled) writes.push_back(&w);
    if (n == 0 || writes.size() != size_t(n) * 512) {
        *error = "voxbeep's port writes on the " + cpu + " do not show " + std::to_string(n) + " steps a sample";
        return false;
    }
    // A sample lasts from its first port write to the next sample's first.
    levels->bits = n;
    levels->levelOf.assign(256, 0);
    for (size_t k = 256; k < 512; ++k) {
        double on = 0;
        uint64_t start = writes[k * n]->cycle;
        uint64_t end = k + 1 < 512 ? writes[(k + 1) * n]->cycle : start + (start - writes[(k - 1) * n]->cycle);
        for (size_t j = k * n; j < (k + 1) * n; ++j) {
            uint64_t next = j + 1 < writes.size() ? writes[j + 1]->cycle : end;
            if (writes[j]->value & 2) on += double(next - writes[j]->cycle);
        }
        levels->levelOf[k - 256] = on / double(end - start);
    }
    levels->samplesPerSecond =
        double(machine.cpuModel.clockHz) * 255 / double(writes[511 * n]->cycle - writes[256 * n]->cycle);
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
