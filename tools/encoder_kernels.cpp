#include "encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ordered_work.h"
#include "player_timing.h"
#include "voice_format.h"
#include "weighting.h"

// The kernels: every candidate byte's waveform through the error weighting,
// and their reduction to a few basis shapes that the search works on.

namespace vox {

namespace {

const double Pi = 3.14159265358979323846;

// Spectra are sampled on 1024 points (512 samples of time), so that the
// weighting's impulse response does not wrap into the kept part.
const unsigned SpectrumPoints = 1024;
// Kernels are reduced to the few shapes that carry nearly all their energy;
// what is left of it is below this share: 57 dB under the kernels, far
// below the error the search leaves (20 to 35 dB under the sound). Three
// shapes do it on every PC model; the 8088's fourth, at 1.4e-6, cost its
// search a third more time for no better sound, while two shapes elsewhere
// (4e-6 to 1.4e-5 left out) cost a listener 0.4 dB in the speech band
// (bench/listener_quality.py). MaxRank bounds a score's cost should a
// weighting need more.
const double RankResidualShare = 2e-6;
// A change is looked at again within the lags where the kernels' overlap
// is above this share of its largest: farther off, a change moves a
// sample's projections by less than a hundredth (40 dB under) of what it
// moves beside it. Nor farther than MaxReach samples: the 8088's overlaps
// fall off so slowly that the share alone spans the whole kernel, which
// cost its search a fifth more time for no better sound, where the other
// models' reach is 23 or 24 samples (a reach cut by a larger share cost
// them 0.4 dB to a listener).
const float ReachShare = 0.01f;
const unsigned MaxReach = 24;

double weighting(double hz, double floor, const EncoderSettings& settings) {
    double gain = hz >= SpeechBand.low && hz <= SpeechBand.high ? settings.speechBandGain : 1.0;
    return std::max(floor, speakerResponse(hz) * gain);
}

// Frequency of spectrum point k, in cycles a sample.
double pointFrequency(size_t k) {
    double f = double(k <= SpectrumPoints / 2 ? long(k) : long(k) - long(SpectrumPoints));
    return f * PointsPerSample / SpectrumPoints;
}

// e^(-i 2 pi f t) of an edge at time t (in sample units) at the spectrum's
// non-negative frequencies f = k * PointsPerSample / SpectrumPoints, k = 1,
// 2, ... by repeated rotation (index k; the negative ones are the
// conjugates), times `weight`, added to `sum`.
void addEdgeRotations(double time, double weight, std::vector<Complex>* sum) {
    sum->resize(SpectrumPoints / 2 + 1);
    Complex step = std::polar(1.0, -2 * Pi * time * PointsPerSample / SpectrumPoints), turn = step;
    for (size_t k = 1; k <= SpectrumPoints / 2; ++k, turn *= step) (*sum)[k] += weight * turn;
}

// Spectrum of a waveform that is `on` from each edge to the next: sum over
// edges of (the change) * e^(-i 2 pi f t) / (i 2 pi f), each edge's
// rotations given.
struct Edge {
    const std::vector<Complex>* rotations;
    double change;
};

std::vector<Complex> spectrumOf(const std::vector<Edge>& edges, double level) {
    std::vector<Complex> spectrum(SpectrumPoints, 0);
    for (const Edge& e : edges)
        for (size_t k = 1; k <= SpectrumPoints / 2; ++k) spectrum[k] += e.change * (*e.rotations)[k];
    spectrum[0] = level;
    for (size_t k = 1; k <= SpectrumPoints / 2; ++k) {
        spectrum[k] /= Complex(0, 2 * Pi * pointFrequency(k));
        if (k < SpectrumPoints / 2) spectrum[SpectrumPoints - k] = std::conj(spectrum[k]);
    }
    return spectrum;
}

std::vector<double> kernelOf(const std::vector<Complex>& waveform, const std::vector<Complex>& filter) {
    std::vector<Complex> spectrum(SpectrumPoints);
    for (size_t k = 0; k < SpectrumPoints; ++k) spectrum[k] = waveform[k] * filter[k];
    fft(spectrum, true);
    std::vector<double> kernel(KernelPoints);
    // The filtered waveform at m / PointsPerSample samples: the inverse
    // transform's sum times the frequency spacing.
    for (unsigned m = 0; m < KernelPoints; ++m) kernel[m] = spectrum[m].real() * PointsPerSample;
    return kernel;
}

// The rotations of each step's edge (the last: the sample's end), in units
// of the mean period. With several timings (the refresh's phases), each
// edge's is the mean of its timings' by their shares: value v's spectrum is
// then the mean of its timings' spectra, the expected waveform where the
// phase is not known.
std::vector<std::vector<Complex>> stepRotations(const PlayerWaveforms& player) {
    std::vector<std::vector<Complex>> rotations(player.bits + 1);
    const double period = player.meanPeriodCycles();
    for (const PlayerWaveforms::Timing& timing : player.timings) {
        for (unsigned j = 0; j <= player.bits; ++j) {
            uint32_t cycle = j < player.bits ? timing.stepCycles[j] : timing.periodCycles;
            addEdgeRotations(double(cycle) / period, timing.share, &rotations[j]);
        }
    }
    return rotations;
}

struct WaveformEdge {
    long cycle;     // from the sample's first write; the sample's end for the last fall
    double change;  // +1 the bit set, -1 cleared
    unsigned step;  // the write that makes it; bits for the sample's end
};

// Candidate v's changes of the speaker bit within its sample.
std::vector<WaveformEdge> edgesOfSample(const PlayerWaveforms& player, uint8_t v) {
    std::vector<WaveformEdge> edges;
    bool previous = false;
    for (unsigned j = 0; j < player.bits; ++j) {
        const bool on = player.stepOn(v, j);
        if (on != previous) edges.push_back({long(player.stepCycle(v, j)), on ? 1.0 : -1.0, j});
        previous = on;
    }
    if (previous) edges.push_back({long(player.periodCycles), -1.0, player.bits});
    return edges;
}

std::vector<Edge> edgesOf(const PlayerWaveforms& player, const std::vector<std::vector<Complex>>& rotations,
                          unsigned value) {
    std::vector<Edge> edges;
    for (const WaveformEdge& e : edgesOfSample(player, uint8_t(value))) edges.push_back({&rotations[e.step], e.change});
    return edges;
}

}  // namespace

}  // namespace vox

// LAPACK's eigensolver for symmetric matrices by relatively robust
// representations (its Fortran interface; the lengths of the three option
// strings come last).
extern "C" void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
                        const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
                        const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
                        double* work, const int* lwork, int* iwork, const int* liwork, int* info, size_t jobzLength,
                        size_t rangeLength, size_t uploLength);

namespace vox {

namespace {

// The `wanted` largest eigenvalues of a symmetric n x n matrix, largest
// first, and their eigenvectors (each n values, one after another). False
// where LAPACK finds none.
bool largestEigen(std::vector<double> a, int n, int wanted, std::vector<double>* values,
                  std::vector<double>* vectors) {
    wanted = std::min(wanted, n);
    const int first = n - wanted + 1, last = n, lwork = 26 * n, liwork = 10 * n;
    // The tolerance LAPACK recommends for the most accurate eigenvalues.
    const double tolerance = std::numeric_limits<double>::min(), unused = 0;
    int found = 0, info = 0;
    std::vector<double> w(static_cast<size_t>(n)), z(static_cast<size_t>(n) * static_cast<size_t>(wanted));
    std::vector<double> work(static_cast<size_t>(lwork));
    std::vector<int> support(2 * static_cast<size_t>(wanted)), iwork(static_cast<size_t>(liwork));
    dsyevr_("V", "I", "U", &n, a.data(), &n, &unused, &unused, &first, &last, &tolerance, &found, w.data(), z.data(),
            &n, support.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
    if (info != 0 || found != wanted) return false;
    values->clear();
    vectors->clear();
    for (int j = wanted - 1; j >= 0; --j) {  // LAPACK's are ascending
        values->push_back(w[size_t(j)]);
        vectors->insert(vectors->end(), z.begin() + long(j) * n, z.begin() + long(j + 1) * n);
    }
    return true;
}

bool checkPlayers(const std::vector<PlayerWaveforms>& players, const std::vector<double>& weights,
                  std::string* error) {
    if (players.empty() || players.size() != weights.size()) {
        *error = "no step count to encode for";
        return false;
    }
    for (const PlayerWaveforms& p : players) {
        if (p.bits == 0 || p.periodCycles == 0 || p.stepCycles.size() != size_t(p.bits) * 256 || p.timings.empty()) {
            *error = "no waveforms of the player on the " + p.cpu;
            return false;
        }
    }
    return true;
}

// One candidate for each distinct sound over all the counts: the lowest
// value that makes it.
void chooseCandidates(const std::vector<PlayerWaveforms>& players, PreparedEncoder* encoder) {
    auto soundsAlike = [&](unsigned v, unsigned c) {
        for (const PlayerWaveforms& p : players)
            for (unsigned j = 0; j < p.bits; ++j)
                if (p.stepOn(v, j) != p.stepOn(c, j) || p.stepCycle(v, j) != p.stepCycle(c, j)) return false;
        return true;
    };
    encoder->candidates.clear();
    for (unsigned v = 0; v < 256; ++v) {
        size_t i = 0;
        while (i < encoder->candidates.size() && !soundsAlike(v, encoder->candidates[i])) ++i;
        if (i == encoder->candidates.size()) encoder->candidates.push_back(uint8_t(v));
        encoder->candidateOf[v] = uint16_t(i);
    }
}

// The two weightings' minimum-phase filters at the player's rate: the
// greedy pass's with its own floor, the search's.
struct WeightingFilters {
    std::vector<Complex> greedy, search;
};

WeightingFilters weightingFilters(const PlayerWaveforms& player, const EncoderSettings& settings) {
    std::vector<double> greedyMagnitude(SpectrumPoints), searchMagnitude(SpectrumPoints);
    for (size_t k = 0; k < SpectrumPoints; ++k) {
        double hz = std::fabs(pointFrequency(k)) * player.samplesPerSecond;
        greedyMagnitude[k] = weighting(hz, settings.greedyFloor, settings);
        searchMagnitude[k] = weighting(hz, settings.errorFloor, settings);
    }
    return {minimumPhase(greedyMagnitude), minimumPhase(searchMagnitude)};
}

// The weighting's autocorrelation at every whole number of cycles apart
// within a sample, from -periodCycles to +periodCycles, in the encoder's
// measure (squares summed over PointsPerSample points a sample).
std::vector<double> cycleAutocorrelation(const PlayerWaveforms& player, const std::vector<Complex>& filter) {
    const double period = player.meanPeriodCycles();
    const long span = long(player.periodCycles);
    std::vector<double> correlation(size_t(2 * span + 1), 0);
    for (long d = -span; d <= span; ++d) {
        double sum = 0;
        for (size_t k = 0; k < SpectrumPoints; ++k)
            sum += std::norm(filter[k]) * std::cos(2 * Pi * pointFrequency(k) * double(d) / period);
        correlation[size_t(d + span)] = sum * PointsPerSample * PointsPerSample / SpectrumPoints;
    }
    return correlation;
}

// The weighted error each candidate's waveform is expected to leave where
// the speaker puts every edge on a grid of g samples (PlayerWaveforms::
// edgeGridSeconds) at a phase that is not known: an edge moved late by d
// adds about -d times an impulse there, d = g (frac(phase + t / g) - 1/2)
// beside the delay that every edge shares. Edges j and l of a sample move
// together: their d's covariance is g^2 (1/12 - u (1 - u) / 2), u =
// frac((t_j - t_l) / g), their impulses' weighted overlap the weighting's
// autocorrelation at t_j - t_l. Zeros where edges keep their time.
std::vector<double> gridNoiseOf(const PlayerWaveforms& player, const std::vector<Complex>& filter,
                                const std::vector<uint8_t>& candidates) {
    std::vector<double> noise(candidates.size(), 0);
    const double grid = player.edgeGridSeconds * player.samplesPerSecond;
    if (grid <= 0) return noise;
    const double period = player.meanPeriodCycles();
    const long span = long(player.periodCycles);
    const std::vector<double> correlation = cycleAutocorrelation(player, filter);
    for (size_t c = 0; c < candidates.size(); ++c) {
        const std::vector<WaveformEdge> edges = edgesOfSample(player, candidates[c]);
        double sum = 0;
        for (const auto& a : edges)
            for (const auto& b : edges) {
                const double apart = double(a.cycle - b.cycle) / period / grid;
                const double u = apart - std::floor(apart);
                sum += a.change * b.change * (1.0 / 12 - u * (1 - u) / 2) * correlation[size_t(a.cycle - b.cycle + span)];
            }
        noise[c] = sum * grid * grid;
    }
    return noise;
}

// The weighted error each candidate's waveform is expected to leave where
// the emulator ends time slices at places the player does not know and cuts
// the I/O delay of a write there (PlayerWaveforms::sliceEndLossSquared):
// write j losing d cycles moves it and every edge after it, the sample's
// end too, d early, which adds d times their impulses. Each write loses
// independently of the others, so the error's mean square is the loss's
// times the weighted energy of the edges from each write on.
std::vector<double> sliceEndNoiseOf(const PlayerWaveforms& player, const std::vector<Complex>& filter,
                                    const std::vector<uint8_t>& candidates) {
    std::vector<double> noise(candidates.size(), 0);
    if (player.sliceEndLossSquared <= 0 || player.bits == 0) return noise;
    const double period = player.meanPeriodCycles();
    const long span = long(player.periodCycles);
    const std::vector<double> correlation = cycleAutocorrelation(player, filter);
    for (size_t c = 0; c < candidates.size(); ++c) {
        const std::vector<WaveformEdge> edges = edgesOfSample(player, candidates[c]);
        // From the last write back: the weighted energy of the edges it and
        // the writes after it move, grown an edge at a time.
        double moved = 0, total = 0;
        size_t first = edges.size();
        for (long j = long(player.bits) - 1; j >= 0; --j) {
            while (first > 0 && long(edges[first - 1].step) >= j) {
                const WaveformEdge& a = edges[--first];
                double cross = 0;
                for (size_t b = first + 1; b < edges.size(); ++b)
                    cross += edges[b].change * correlation[size_t(a.cycle - edges[b].cycle + span)];
                moved += correlation[size_t(span)] + 2 * a.change * cross;
            }
            total += moved;
        }
        noise[c] = total * player.sliceEndLossSquared / (period * period);
    }
    return noise;
}

// Every candidate's kernels and the unit box's, through both filters,
// scaled by the square root of the count's weight (its share of the error).
void computeKernels(const PlayerWaveforms& player, const WeightingFilters& filters, double weight,
                    const std::vector<uint8_t>& candidates, unsigned imageFreeDelay, EncoderCount* count) {
    const double scale = std::sqrt(weight);
    auto append = [&](std::vector<float>* to, const std::vector<double>& kernel) {
        for (double x : kernel) to->push_back(float(x * scale));
    };
    std::vector<Complex> start, end;
    addEdgeRotations(0.0, 1.0, &start);
    addEdgeRotations(1.0, 1.0, &end);
    std::vector<Complex> box = spectrumOf({{&start, 1.0}, {&end, -1.0}}, 1.0);
    if (imageFreeDelay > 0)
        for (size_t k = 0; k < SpectrumPoints; ++k)
            box[k] *= heldWithoutImages(pointFrequency(k)) *
                      std::polar(1.0, -2 * Pi * pointFrequency(k) * double(imageFreeDelay));
    const std::vector<std::vector<Complex>> rotations = stepRotations(player);
    append(&count->greedyBox, kernelOf(box, filters.greedy));
    append(&count->searchBox, kernelOf(box, filters.search));
    for (uint8_t v : candidates) {
        std::vector<Complex> waveform = spectrumOf(edgesOf(player, rotations, v), player.levelOf[v]);
        append(&count->greedy, kernelOf(waveform, filters.greedy));
        append(&count->search, kernelOf(waveform, filters.search));
    }
    const std::vector<double> greedyNoise = gridNoiseOf(player, filters.greedy, candidates),
                              searchNoise = gridNoiseOf(player, filters.search, candidates),
                              greedyLoss = sliceEndNoiseOf(player, filters.greedy, candidates),
                              searchLoss = sliceEndNoiseOf(player, filters.search, candidates);
    for (size_t c = 0; c < candidates.size(); ++c) {
        count->greedyGridNoise.push_back(float(weight * (greedyNoise[c] + greedyLoss[c])));
        count->searchGridNoise.push_back(float(weight * (searchNoise[c] + searchLoss[c])));
    }
}

// The basis: the principal shapes of the search kernels and the box, as
// few as leave less than RankResidualShare of their energy out. Returns
// them at full precision (the overlaps are computed from these); none
// where the eigensolver fails. A box without the hold's images, and late,
// is left out: its shape is none of the candidates', and the search needs
// only theirs (the error's part outside them moves no choice), where a
// shape of its own would cost a fourth of the scores' time or more.
std::vector<double> chooseBasis(EncoderCount* count, size_t candidates, bool withBox) {
    std::vector<double> gram(KernelPoints * KernelPoints, 0);
    double total = 0;
    for (size_t c = 0; c < candidates + (withBox ? 1 : 0); ++c) {
        const float* k = c < candidates ? &count->search[c * KernelPoints] : count->searchBox.data();
        for (unsigned i = 0; i < KernelPoints; ++i) {
            total += double(k[i]) * k[i];
            for (unsigned j = 0; j < KernelPoints; ++j) gram[i * KernelPoints + j] += double(k[i]) * k[j];
        }
    }
    std::vector<double> values, vectors;
    if (!largestEigen(gram, int(KernelPoints), int(MaxRank), &values, &vectors)) return {};
    unsigned rank = 1;
    double kept = values[0];
    while (rank < MaxRank && total - kept > RankResidualShare * total) kept += values[rank++];
    count->rank = rank;
    vectors.resize(size_t(rank) * KernelPoints);
    count->basis.assign(vectors.begin(), vectors.end());
    return vectors;
}

// Every pair of basis shapes against each other at every lag within a
// kernel's length: how a change of one byte moves the projections of the
// samples around it.
void computeOverlaps(const std::vector<double>& shapes, EncoderCount* count) {
    const unsigned rank = count->rank;
    count->overlap.assign(size_t(OverlapLags) * rank * rank, 0);
    for (int lag = -MaxLag; lag <= MaxLag; ++lag) {
        for (unsigned r = 0; r < rank; ++r) {
            for (unsigned s = 0; s < rank; ++s) {
                double sum = 0;
                for (int w = 0; w < int(KernelPoints); ++w) {
                    int shifted = w + int(PointsPerSample) * lag;
                    if (shifted >= 0 && shifted < int(KernelPoints))
                        sum += shapes[r * KernelPoints + w] * shapes[s * KernelPoints + shifted];
                }
                *count->overlapAt(r, s, lag) = float(sum);
            }
        }
    }
}

// How far a change is worth looking at again: the lags where some basis
// overlap still reaches ReachShare of the largest.
unsigned reachOf(const std::vector<EncoderCount>& counts) {
    unsigned reach = 0;
    for (const EncoderCount& count : counts) {
        float largest = 0;
        for (float o : count.overlap) largest = std::max(largest, std::fabs(o));
        for (int lag = -MaxLag; lag <= MaxLag; ++lag)
            for (unsigned r = 0; r < count.rank; ++r)
                for (unsigned s = 0; s < count.rank; ++s)
                    if (std::fabs(*count.overlapAt(r, s, lag)) > ReachShare * largest)
                        reach = std::max(reach, unsigned(std::abs(lag)));
    }
    return std::min(reach, MaxReach);
}

// Each candidate's search kernel on every count's basis, and the squared
// norm of all its coefficients.
void projectCandidates(PreparedEncoder* encoder) {
    const size_t candidates = encoder->candidates.size();
    encoder->coefficients.assign(size_t(encoder->totalRank) * candidates, 0);
    encoder->norms.assign(candidates, 0);
    for (const EncoderCount& count : encoder->counts) {
        for (size_t c = 0; c < candidates; ++c) {
            for (unsigned r = 0; r < count.rank; ++r) {
                double sum = 0;
                for (unsigned i = 0; i < KernelPoints; ++i)
                    sum += double(count.search[c * KernelPoints + i]) * count.basis[r * KernelPoints + i];
                encoder->coefficients[size_t(count.rankOffset + r) * candidates + c] = float(sum);
                encoder->norms[c] += float(sum * sum);
            }
            // The grid's noise comes with the candidate wherever it is.
            encoder->norms[c] += count.searchGridNoise[c];
        }
    }
}

}  // namespace

float* EncoderCount::overlapAt(unsigned r, unsigned s, int lag) {
    return &overlap[(size_t(r) * rank + s) * OverlapLags + size_t(lag + MaxLag)];
}

const float* EncoderCount::overlapAt(unsigned r, unsigned s, int lag) const {
    return &overlap[(size_t(r) * rank + s) * OverlapLags + size_t(lag + MaxLag)];
}

bool prepareEncoder(const std::vector<PlayerWaveforms>& players, const std::vector<double>& weights,
                    const EncoderSettings& settings, PreparedEncoder* encoder, std::string* error,
                    unsigned threads) {
    if (!checkPlayers(players, weights, error)) return false;
    encoder->settings = settings;
    encoder->levelOf = players[0].levelOf;
    encoder->samplesPerSecond = players[0].samplesPerSecond;
    chooseCandidates(players, encoder);
    encoder->counts.assign(players.size(), EncoderCount());
    // Each count's kernels (FFTW, whose failure to allocate ends the
    // process, on this thread alone), then their bases side by side.
    for (size_t m = 0; m < players.size(); ++m) {
        EncoderCount& count = encoder->counts[m];
        count.low = players[m].levelOf[0];
        count.high = players[m].levelOf[255];
        computeKernels(players[m], weightingFilters(players[m], settings), weights[m], encoder->candidates,
                       settings.imageFreeDelay, &count);
    }
    std::vector<uint8_t> solved(players.size(), 0);
    sideBySide(players.size(), threads, [&](size_t m) {
        EncoderCount& count = encoder->counts[m];
        const std::vector<double> shapes = chooseBasis(&count, encoder->candidates.size(), settings.imageFreeDelay == 0);
        solved[m] = !shapes.empty();
        if (solved[m]) computeOverlaps(shapes, &count);
    });
    if (std::find(solved.begin(), solved.end(), 0) != solved.end()) {
        *error = "the kernels' principal shapes could not be found";
        return false;
    }
    encoder->totalRank = 0;
    for (EncoderCount& count : encoder->counts) {
        count.rankOffset = encoder->totalRank;
        encoder->totalRank += count.rank;
    }
    encoder->reach = reachOf(encoder->counts);
    projectCandidates(encoder);
    return true;
}

bool prepareEncoderFor(const std::string& cpu, unsigned bits, PreparedEncoder* encoder, PlayerWaveforms* target,
                       std::string* error, unsigned threads) {
    // A count of the calibration's may come out a few steps either side on
    // the machine that plays the file: tuned for those too. A count given
    // is the one it plays at.
    std::vector<int> offsets;
    if (bits == 0)
        for (const NeighbourCount& neighbourCount : NeighbourCounts) offsets.push_back(neighbourCount.offset);
    std::vector<PlayerWaveforms> others;
    if (!measurePlayerWaveformsAround(cpu, bits, offsets, threads, target, &others, error)) return false;
    std::vector<PlayerWaveforms> players = {*target};
    std::vector<double> weights = {1.0};
    EncoderSettings settings;
    if (bits == 0) {
        settings.speechBandGain = SpreadSpeechBandGain;
        settings.errorFloor = settings.greedyFloor = SpreadErrorFloor;
        for (const char* model : ImageFreeModels)
            if (cpu == model) settings.imageFreeDelay = ImageFreeDelay;
        size_t next = 0;  // others holds the counts in range, in NeighbourCounts' order
        for (const NeighbourCount& neighbourCount : NeighbourCounts) {
            long neighbour = long(target->bits) + neighbourCount.offset;
            if (neighbour < 1 || neighbour > long(MaxBitsPerSample) || next == others.size()) continue;
            players.push_back(others[next++]);
            weights.push_back(neighbourCount.weight);
        }
    }
    return prepareEncoder(players, weights, settings, encoder, error, threads);
}
}  // namespace vox
