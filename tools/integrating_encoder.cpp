#include "integrating_encoder.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "pauses.h"
#include "simulated_pc.h"
#include "weighting.h"

namespace vox {

namespace {

// Every value in turn, eight times over: the mean period is taken over the
// whole run, so that the I/O delays skipped at the ends of DOSBox's time
// slices are counted as often as they come.
const unsigned ProbePasses = 8;
const size_t MaxWeightingTaps = 32;

std::vector<uint8_t> probeFile() {
    std::vector<uint8_t> bytes(4, 0x80);
    for (unsigned pass = 0; pass < ProbePasses; ++pass)
        for (int v = 0; v < 256; ++v) bytes.push_back(uint8_t(v));
    bytes.push_back(0);
    return bytes;
}

// One value's ramp over a sample from level 0, without the rails: its end,
// its extremes and its mean over the sample.
struct Ramp {
    uint8_t value;
    double end = 0, low = 0, high = 0, mean = 0;
};

// The states of one sample: state j holds from step j's write to the next
// write, the last one through the player's loop to the next sample's first.
template <typename Visit>
void forEachState(const IntegratingPlayback& s, unsigned value, Visit visit) {
    for (unsigned j = 0; j < s.bits; ++j) {
        const double from = j * s.stateCycles;
        const double to = j + 1 < s.bits ? from + s.stateCycles : s.periodCycles;
        visit(from, to, s.stepOn(value, j));
    }
}

Ramp rampOf(const IntegratingPlayback& s, unsigned value) {
    Ramp r;
    r.value = uint8_t(value);
    const double p = s.periodCycles;
    double c = 0;
    forEachState(s, value, [&](double from, double to, bool on) {
        const double c1 = c + (on ? s.slope : -s.slope) * (to - from);
        const double len = to - from;
        r.mean += len * (c + c1) / 2 / p;
        c = c1;
        r.low = std::min(r.low, c);
        r.high = std::max(r.high, c);
    });
    r.end = c;
    return r;
}

// The level after one sample of `value` from `level`, each state moving it
// toward its rail and stopping there.
double advance(const IntegratingPlayback& s, unsigned value, double level) {
    forEachState(s, value, [&](double from, double to, bool on) {
        level += (on ? s.slope : -s.slope) * (to - from);
        level = std::clamp(level, -s.rail, s.rail);
    });
    return level;
}

// The weighting of the samples' mean errors as a causal filter with h[0] = 1:
// the minimum-phase filter of a magnitude that is 1 over the speech band
// (raised-sine edges) and the A-weighting elsewhere up to half the sample
// rate, at most 1 and at least `floorWeight`.
std::vector<double> weightingTaps(const IntegratingPlayback& s, const IntegratingSettings& settings) {
    const size_t n = 1024;
    const double edge = settings.weightingEdge;
    auto rising = [&](double x) { return x <= -edge ? 0.0 : x >= edge ? 1.0 : 0.5 + 0.5 * std::sin(M_PI / 2 * x / edge); };
    std::vector<double> magnitude(n);
    for (size_t k = 0; k < n; ++k) {
        const double hz = double(std::min(k, n - k)) / double(n) * s.samplesPerSecond;
        const double speech = rising(hz - settings.speechLow) * rising(settings.speechHigh - hz);
        magnitude[k] = std::max(speech, std::max(settings.floorWeight, std::min(1.0, aWeighting(hz))));
    }
    return minimumPhaseTaps(magnitude, std::clamp<size_t>(settings.weightingTaps, 1, MaxWeightingTaps));
}

}  // namespace

bool integratingModel(const std::string& cpu) {
    sim::IntegratingSpeaker facts;
    return sim::integratingSpeakerOf(cpu, &facts);
}

bool measureIntegratingPlayback(const std::string& cpu, unsigned bits, IntegratingPlayback* speaker,
                               std::string* error) {
    sim::IntegratingSpeaker facts;
    if (!sim::integratingSpeakerOf(cpu, &facts)) {
        if (sim::knownCpuModel(cpu, error)) *error = "the " + cpu + " has no integrating speaker";
        return false;
    }
    sim::PlayerRequest request;
    request.cpu = cpu;
    // A file drifts at any count but its own, so without one it is made for
    // the count the setting plays best at, never for a calibration's.
    request.bits = bits != 0 ? bits : facts.playSteps;
    request.voiceFile = probeFile();
    sim::PlayerRun run;
    if (!sim::runPlayer(request, &run, error)) return false;
    if (run.status != 0) {
        *error = "voxbeep did not play on the " + cpu;
        return false;
    }
    const size_t n = run.bits;
    const size_t samples = ProbePasses * 256 + 1;
    const std::vector<sim::SpeakerWrite>& writes = run.playbackWrites;
    if (n == 0 || writes.size() != samples * n) {
        *error = "voxbeep's port writes on the " + cpu + " do not show " + std::to_string(n) + " steps a sample";
        return false;
    }
    speaker->cpu = cpu;
    speaker->bits = unsigned(n);
    speaker->speakerOn.assign(256 * n, 0);
    // The steps' spacing: the most common one (a skipped delay shortens a few).
    std::map<uint64_t, size_t> spacings;
    for (size_t k = 0; k + 1 < samples; ++k)
        for (size_t j = 0; j + 1 < n; ++j) ++spacings[writes[k * n + j + 1].cycle - writes[k * n + j].cycle];
    speaker->stepCycles = double(n > 1 ? std::max_element(spacings.begin(), spacings.end(),
                                                          [](const auto& a, const auto& b) { return a.second < b.second; })
                                             ->first
                                       : 0);
    speaker->periodCycles = double(writes[(samples - 1) * n].cycle - writes[0].cycle) / double(samples - 1);
    // What the skipped delays save is spread over every state alike: each
    // write is as likely as another to be the one that comes early, and it
    // shortens the state before it (the last step's for a sample's first).
    std::map<uint64_t, size_t> holds;
    for (size_t k = 0; k + 1 < samples; ++k) ++holds[writes[(k + 1) * n].cycle - writes[k * n + n - 1].cycle];
    const double hold = double(std::max_element(holds.begin(), holds.end(), [](const auto& a, const auto& b) {
                                   return a.second < b.second;
                               })->first);
    const double saved = double(n - 1) * speaker->stepCycles + hold - speaker->periodCycles;
    speaker->stateCycles = speaker->stepCycles - saved / double(n);
    for (size_t v = 0; v < 256; ++v)
        for (size_t j = 0; j < n; ++j)
            speaker->speakerOn[v * n + j] = writes[v * n + j].speakerData;
    speaker->rail = facts.rail;
    speaker->slope = facts.levelPerCycle;
    speaker->samplesPerSecond = double(run.clockHz) / speaker->periodCycles;
    return true;
}

std::vector<uint8_t> encodeIntegratingBlock(const float* source, size_t count, const IntegratingPlayback& speaker,
                                            const IntegratingSettings& settings) {
    // One ramp for each distinct step pattern.
    std::vector<Ramp> ramps;
    std::map<std::vector<uint8_t>, bool> seen;
    for (unsigned v = 0; v < 256; ++v) {
        std::vector<uint8_t> pattern(speaker.speakerOn.begin() + v * speaker.bits,
                                     speaker.speakerOn.begin() + (v + 1) * speaker.bits);
        if (seen.emplace(pattern, true).second) ramps.push_back(rampOf(speaker, v));
    }
    const double scale = settings.fullScale * speaker.rail;
    // The target at the start of sample k: the recording, moved to the low
    // rail where the block parks (its pauses and its ends); there the bytes
    // are 0, and the first few whatever the recording.
    const std::vector<float> parked = parkedShares(source, count, speaker.samplesPerSecond, settings.pauses);
    const size_t anchor = std::min<size_t>(settings.anchorSamples, count);
    auto target = [&](size_t k) {
        if (k >= count) return -speaker.rail;
        const double x = std::clamp(double(source[k]), -1.0, 1.0) * scale;
        return (1 - parked[k]) * x - parked[k] * speaker.rail;
    };
    auto held = [&](size_t k) { return k < anchor || parked[k] >= 1; };
    std::vector<uint8_t> bytes(count, 0);
    const std::vector<double> taps = weightingTaps(speaker, settings);
    const size_t order = taps.size() - 1;
    // A beam search over the level: each path keeps its own, and the paths of
    // least error go on.
    struct Path {
        double level, cost;
        double errors[MaxWeightingTaps];  // the last samples' mean errors, newest first: the weighting's memory
    };
    // A path one sample on, before the paths are chosen among them.
    struct Candidate {
        double level, cost, error;
        uint32_t parent;
        uint8_t value;
    };
    struct Step {
        uint32_t parent;
        uint8_t value;
    };
    // The ramps by their end: those that end alike take a path to the same
    // level, and one path a level goes on, so of each such group only the
    // cheapest can. A path looks at the groups whose end comes nearest its
    // target first and stops on each side where the end's error alone makes
    // it dearer than the bound.
    const size_t rampCount = ramps.size();
    std::vector<uint32_t> byEnd(rampCount);
    for (size_t r = 0; r < rampCount; ++r) byEnd[r] = uint32_t(r);
    std::stable_sort(byEnd.begin(), byEnd.end(), [&](uint32_t x, uint32_t y) { return ramps[x].end < ramps[y].end; });
    // Each group's ramps side by side in byEnd's order, and how far they
    // reach either way: a path that no ramp of a group takes to a rail
    // needs no look at the rails.
    std::vector<double> rampMean(rampCount), rampEnd(rampCount), rampLow(rampCount), rampHigh(rampCount);
    struct Group {
        uint32_t first, last;  // in byEnd
        double low, high;
        double meanLow, meanHigh;  // its ramps' least and greatest mean
    };
    std::vector<Group> groups;
    std::vector<double> groupEnd;
    for (size_t r = 0; r < rampCount;) {
        size_t last = r + 1;
        while (last < rampCount && ramps[byEnd[last]].end - ramps[byEnd[r]].end < 1e-6) ++last;
        std::sort(byEnd.begin() + long(r), byEnd.begin() + long(last));  // ties go to the lower value, as before
        Group group = {uint32_t(r), uint32_t(last), 0, 0, HUGE_VAL, -HUGE_VAL};
        for (size_t q = r; q < last; ++q) {
            const Ramp& ramp = ramps[byEnd[q]];
            rampMean[q] = ramp.mean, rampEnd[q] = ramp.end, rampLow[q] = ramp.low, rampHigh[q] = ramp.high;
            group.low = std::min(group.low, ramp.low), group.high = std::max(group.high, ramp.high);
            group.meanLow = std::min(group.meanLow, ramp.mean), group.meanHigh = std::max(group.meanHigh, ramp.mean);
        }
        groups.push_back(group);
        groupEnd.push_back(ramps[byEnd[r]].end);
        r = last;
    }
    // The least mean from each group on and the greatest up to it: where a
    // path's mean would be too high from one group on (too low up to it),
    // neither the end's error nor the mean's gets less further on.
    std::vector<double> meanFrom(groups.size()), meanTo(groups.size());
    for (size_t q = groups.size(); q-- > 0;)
        meanFrom[q] = std::min(groups[q].meanLow, q + 1 < groups.size() ? meanFrom[q + 1] : HUGE_VAL);
    for (size_t q = 0; q < groups.size(); ++q) meanTo[q] = std::max(groups[q].meanHigh, q > 0 ? meanTo[q - 1] : -HUGE_VAL);
    // A sample's candidates one sample on no dearer than the bound, a path's
    // ramp known by its index.
    struct Ranked {
        double cost;
        uint32_t index;  // path * ramps + ramp
        bool operator<(const Ranked& o) const { return cost < o.cost || (cost == o.cost && index < o.index); }
    };
    // At most every ramp of every path, held without a check of its room.
    std::vector<Ranked> ranked(std::max<size_t>(1, settings.beams) * rampCount);
    size_t rankedCount = 0;
    // The bound: the dearest of `beams` candidates whose levels lie at least
    // SpreadLevels apart. Taking paths cheapest first, one a level (a path
    // blocks those less than a level unit from its own), each chosen blocks
    // at most one of them, so `beams` are chosen before any dearer than the
    // bound: none dearer need be looked at.
    const double SpreadLevels = 2;
    struct Spread {
        double level, cost;
    };
    std::vector<Spread> spread;
    spread.reserve(settings.beams + 1);
    std::vector<Path> paths = {{-speaker.rail, 0, {}}}, kept;
    std::vector<Candidate> chosen;
    // Each sample's paths' parents and values, `beams` slots a sample.
    const size_t stride = std::max<size_t>(1, settings.beams);
    std::vector<Step> history(count * stride);
    std::vector<double> memory;
    const double rail = speaker.rail, endWeight = settings.endWeight;
    for (size_t k = 0; k < count; ++k) {
        chosen.clear();
        if (held(k)) {
            for (size_t i = 0; i < paths.size(); ++i)
                chosen.push_back({advance(speaker, 0, paths[i].level), paths[i].cost, 0, uint32_t(i), 0});
        } else {
            const double t0 = target(k), g = target(k + 1) - t0;
            memory.assign(paths.size(), 0);
            for (size_t i = 0; i < paths.size(); ++i)
                for (size_t j = 0; j < order; ++j) memory[i] += taps[j + 1] * paths[i].errors[j];
            rankedCount = 0;
            spread.clear();
            double bound = HUGE_VAL;
            auto offer = [&](double level, double cost) {
                size_t near = spread.size(), nears = 0;
                for (size_t s = 0; s < spread.size(); ++s)
                    if (std::fabs(spread[s].level - level) < SpreadLevels) near = s, ++nears;
                if (nears == 0) {
                    spread.push_back({level, cost});
                    if (spread.size() > settings.beams)
                        spread.erase(std::max_element(spread.begin(), spread.end(),
                                                      [](const Spread& x, const Spread& y) { return x.cost < y.cost; }));
                } else if (nears == 1 && cost < spread[near].cost) {
                    spread[near] = {level, cost};
                } else {
                    return;
                }
                if (settings.prune && !spread.empty() && spread.size() == settings.beams)
                    bound = std::max_element(spread.begin(), spread.end(), [](const Spread& x, const Spread& y) {
                                return x.cost < y.cost;
                            })->cost;
            };
            for (size_t i = 0; i < paths.size(); ++i) {
                const double level = paths[i].level, a = level - t0, cost = paths[i].cost, m = memory[i];
                if (cost > bound) continue;
                // The cheapest of a group's ramps one sample on, kept where it
                // is no dearer than the bound; false where no group further
                // on that side can be.
                auto consider = [&](size_t group, bool upward) {
                    const double end = a + groupEnd[group] - g;
                    const double least = cost + endWeight * end * end;
                    if (least > bound) return false;
                    const Group& in = groups[group];
                    if (settings.prune) {
                        const double beyond = a + (upward ? meanFrom[group] : meanTo[group]) - g / 2 + m;
                        if ((upward ? beyond > 0 : beyond < 0) && least + beyond * beyond > bound) return false;
                        const double low = a + in.meanLow - g / 2 + m, high = a + in.meanHigh - g / 2 + m;
                        const double nearest = low > 0 ? low : high < 0 ? high : 0;
                        if (least + nearest * nearest > bound) return true;
                    }
                    double best = HUGE_VAL;
                    uint32_t bestAt = 0;
                    // A ramp that would run into a rail is not what the sum says.
                    const bool rails = level + in.high - rail > 0 || -rail - (level + in.low) > 0;
                    for (uint32_t q = in.first; q < in.last; ++q) {
                        const double weighted = a + rampMean[q] - g / 2 + m;
                        const double rampError = a + rampEnd[q] - g;
                        double e = weighted * weighted + endWeight * rampError * rampError;
                        if (rails) {
                            const double over = std::max(level + rampHigh[q] - rail, -rail - (level + rampLow[q]));
                            if (over > 0) e += 4 * over * over;
                        }
                        if (cost + e < best) best = cost + e, bestAt = q;
                        if (!settings.prune) ranked[rankedCount++] = {cost + e, uint32_t(i * rampCount + byEnd[q])};
                    }
                    const uint32_t bestRamp = byEnd[bestAt];
                    if (!settings.prune) return true;
                    if (best <= bound) {
                        ranked[rankedCount++] = {best, uint32_t(i * rampCount + bestRamp)};
                        if (best < bound) offer(level + ramps[bestRamp].end, best);
                    }
                    return true;
                };
                const size_t split =
                    size_t(std::lower_bound(groupEnd.begin(), groupEnd.end(), g - a) - groupEnd.begin());
                // Nearest end first on either side, so that the bound comes
                // down early.
                size_t up = split, down = split;
                bool rising = up < groups.size(), falling = down > 0;
                while (rising || falling) {
                    if (rising && (!falling || groupEnd[up] - (g - a) <= (g - a) - groupEnd[down - 1])) {
                        rising = consider(up, true) && ++up < groups.size();
                    } else {
                        falling = consider(down - 1, false) && --down > 0;
                    }
                }
            }
            const auto dear = [&](const Ranked& c) { return c.cost > bound; };
            const auto first = ranked.begin(), last = std::remove_if(first, first + long(rankedCount), dear);
            std::sort(first, last);
            // One path a level: near-equal levels have the same future.
            for (size_t c = 0; c < size_t(last - first) && chosen.size() < settings.beams; ++c) {
                const size_t i = ranked[c].index / rampCount, r = ranked[c].index % rampCount;
                const Path& parent = paths[i];
                const double level = parent.level + ramps[r].end;
                if (std::any_of(chosen.begin(), chosen.end(),
                                [&](const Candidate& q) { return std::fabs(q.level - level) < 1.0; }))
                    continue;
                const double mean = (parent.level - t0) + ramps[r].mean - g / 2;
                chosen.push_back({level, ranked[c].cost, mean, uint32_t(i), ramps[r].value});
            }
        }
        kept.resize(chosen.size());
        for (size_t c = 0; c < chosen.size(); ++c) {
            const Candidate& n = chosen[c];
            const Path& parent = paths[n.parent];
            Path& p = kept[c];
            p.level = n.level;
            if (p.level + 1e-9 > speaker.rail || p.level < -speaker.rail) p.level = advance(speaker, n.value, parent.level);
            p.cost = n.cost;
            p.errors[0] = n.error;
            for (size_t j = 1; j < order; ++j) p.errors[j] = parent.errors[j - 1];
            history[k * stride + c] = {n.parent, n.value};
        }
        paths.swap(kept);
    }
    uint32_t at = 0;
    for (size_t k = count; k-- > 0;) {
        bytes[k] = history[k * stride + at].value;
        at = history[k * stride + at].parent;
    }
    return bytes;
}

std::vector<double> integratingLevels(const uint8_t* bytes, size_t count, const IntegratingPlayback& speaker) {
    std::vector<double> levels(count);
    double level = -speaker.rail;
    for (size_t k = 0; k < count; ++k) levels[k] = level = advance(speaker, bytes[k], level);
    return levels;
}

}  // namespace vox
