#include "encoder.h"

#include <fftw3.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

#include "player_timing.h"
#include "speaker_facts.h"
#include "voice_format.h"

namespace vox {

namespace {

typedef std::complex<double> Complex;
const double Pi = 3.14159265358979323846;

// The error is looked at twice a sample: once a sample, the filtered
// waveforms do not start at their sample (the kernels would not be causal).
const unsigned PointsPerSample = 2;
// A kernel is kept for 64 samples: the weighting's impulse response has
// decayed to nothing by then (its longest part, the 120 Hz high-pass, is
// damped by the floor).
const unsigned KernelSamples = 64;
const unsigned KernelPoints = PointsPerSample * KernelSamples;
// Spectra are sampled on 1024 points (512 samples of time), so that the
// weighting's impulse response does not wrap into the kept part.
const unsigned SpectrumPoints = 1024;
// Kernels are reduced to the few shapes that carry nearly all their energy;
// what is left of it is below this share: 60 dB under the kernels, far
// below the error the search leaves (20 to 35 dB under the sound). About
// three shapes do it; eight bounds a score's cost should a weighting need
// more.
const double RankResidualShare = 1e-6;
const unsigned MaxRank = 8;
// A change is looked at again within the lags where the kernels' overlap
// is above this share of its largest: farther off, a change moves a
// sample's projections by less than a hundredth (40 dB under) of what it
// moves beside it.
const float ReachShare = 0.01f;
// Overlaps are kept for the lags at which two kernels still meet.
const int MaxLag = int(KernelSamples) - 1;
const unsigned OverlapLags = 2 * KernelSamples - 1;
// 300-3400 Hz: the band that carries speech's intelligibility (the
// telephone's), where the ear is also most sensitive.
const double SpeechBandLowHz = 300, SpeechBandHighHz = 3400;
// A switch of byte is taken only when it lowers the error by more than
// float's rounding of the scores (about 1e-7 of them), so that the search
// cannot cycle between two choices the rounding alone tells apart.
const float LeastGainShare = 1e-7f;
// The search tells its progress every 4096 samples: often enough for a
// terminal's percentage, seldom enough to cost nothing.
const size_t ProgressSamples = 4096;

// The search's loops, built twice where the compiler can: for any x86-64
// and for AVX2, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SearchLoop __attribute__((target_clones("avx2", "default")))
#else
#define SearchLoop
#endif

// The simulated speaker's response: its Butterworth high-pass and low-pass
// (platform/sim/public/speaker_facts.h), magnitudes only.
double speakerResponse(double hz) {
    const double order2 = 2 * sim::SpeakerSound::FilterOrder;
    double high = std::pow(hz / sim::SpeakerSound::HighPassHz, order2),
           low = std::pow(hz / sim::SpeakerSound::LowPassHz, order2);
    return std::sqrt(high / (1 + high)) / std::sqrt(1 + low);
}

double weighting(double hz, double floor, const EncoderSettings& settings) {
    double gain = hz >= SpeechBandLowHz && hz <= SpeechBandHighHz ? settings.speechBandGain : 1.0;
    return std::max(floor, speakerResponse(hz) * gain);
}

// At these sizes FFTW's planner takes longer than the transform: each
// thread keeps the plans it made, one for each size, direction and
// alignment (a plan is made for one), and runs them on new arrays. The
// planner is not thread-safe (FFTW's manual, 5.4); running plans is.
std::mutex fftwPlanner;

class FftPlans {
public:
    FftPlans() = default;
    FftPlans(const FftPlans&) = delete;
    FftPlans& operator=(const FftPlans&) = delete;
    ~FftPlans() {
        std::lock_guard<std::mutex> hold(fftwPlanner);
        for (const Plan& p : plans_) fftw_destroy_plan(p.plan);
    }
    fftw_plan inPlace(fftw_complex* data, int size, int sign) {
        const int alignment = fftw_alignment_of(reinterpret_cast<double*>(data));
        for (const Plan& p : plans_)
            if (p.size == size && p.sign == sign && p.alignment == alignment) return p.plan;
        std::lock_guard<std::mutex> hold(fftwPlanner);
        // FFTW_ESTIMATE leaves the array as it is while planning.
        plans_.push_back({size, sign, alignment, fftw_plan_dft_1d(size, data, data, sign, FFTW_ESTIMATE)});
        return plans_.back().plan;
    }

private:
    struct Plan {
        int size, sign, alignment;
        fftw_plan plan;
    };
    std::vector<Plan> plans_;
};

// In place, by FFTW; the inverse scaled by 1/n.
void fft(std::vector<Complex>& a, bool inverse) {
    // std::complex<double> has fftw_complex's layout (FFTW manual, 4.1.1).
    fftw_complex* data = reinterpret_cast<fftw_complex*>(a.data());
    static thread_local FftPlans plans;
    fftw_execute_dft(plans.inPlace(data, int(a.size()), inverse ? FFTW_BACKWARD : FFTW_FORWARD), data, data);
    if (inverse)
        for (Complex& x : a) x /= double(a.size());
}

// Frequency of spectrum point k, in cycles a sample.
double pointFrequency(size_t k) {
    double f = double(k <= SpectrumPoints / 2 ? long(k) : long(k) - long(SpectrumPoints));
    return f * PointsPerSample / SpectrumPoints;
}

// The minimum-phase filter of magnitude `magnitude` (real cepstrum folded
// onto its causal part), so that the weighted error of a byte comes after it.
std::vector<Complex> minimumPhase(const std::vector<double>& magnitude) {
    std::vector<Complex> c(SpectrumPoints);
    for (size_t k = 0; k < SpectrumPoints; ++k) c[k] = std::log(magnitude[k]);
    fft(c, true);
    for (size_t n = 1; n < SpectrumPoints / 2; ++n) c[n] *= 2.0;
    for (size_t n = SpectrumPoints / 2 + 1; n < SpectrumPoints; ++n) c[n] = 0;
    fft(c, false);
    for (Complex& x : c) x = std::exp(x);
    return c;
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

std::vector<Edge> edgesOf(const PlayerWaveforms& player, const std::vector<std::vector<Complex>>& rotations,
                          unsigned value) {
    std::vector<Edge> edges;
    bool previous = false;
    for (unsigned j = 0; j < player.bits; ++j) {
        bool on = player.stepOn(value, j);
        if (on != previous) edges.push_back({&rotations[j], on ? 1.0 : -1.0});
        previous = on;
    }
    if (previous) edges.push_back({&rotations[player.bits], -1.0});
    return edges;
}

// The cyclic Jacobi method's limits: each sweep squares the off-diagonal
// share once it is small, so a 128-point Gram matrix settles in well under
// 60 sweeps; it stops when what is off the diagonal is below 1e-30 of the
// whole (past double's precision for the eigenvalues kept), and skips a pair
// already zero to within the least normal doubles' range.
const int EigenMaxSweeps = 60;
const double EigenSettledShare = 1e-30;
const double EigenZeroEntry = 1e-300;

// Eigenvectors of a symmetric matrix (cyclic Jacobi), largest first.
void symmetricEigen(std::vector<double> a, size_t n, std::vector<double>* values, std::vector<double>* vectors) {
    std::vector<double> v(n * n, 0);
    for (size_t i = 0; i < n; ++i) v[i * n + i] = 1;
    for (int sweep = 0; sweep < EigenMaxSweeps; ++sweep) {
        double off = 0, total = 0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) (i == j ? total : off) += a[i * n + j] * a[i * n + j];
        if (off <= EigenSettledShare * total) break;
        for (size_t p = 0; p < n; ++p) {
            for (size_t q = p + 1; q < n; ++q) {
                double apq = a[p * n + q];
                if (std::fabs(apq) < EigenZeroEntry) continue;
                double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
                double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (size_t k = 0; k < n; ++k) {
                    double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (size_t k = 0; k < n; ++k) {
                    double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (size_t k = 0; k < n; ++k) {
                    double vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x * n + x] > a[y * n + y]; });
    values->assign(n, 0);
    vectors->assign(n * n, 0);
    for (size_t r = 0; r < n; ++r) {
        (*values)[r] = a[order[r] * n + order[r]];
        for (size_t k = 0; k < n; ++k) (*vectors)[r * n + k] = v[k * n + order[r]];
    }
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

// Every candidate's kernels and the unit box's, through both filters,
// scaled by the square root of the count's weight (its share of the error).
void computeKernels(const PlayerWaveforms& player, const WeightingFilters& filters, double weight,
                    const std::vector<uint8_t>& candidates, EncoderCount* count) {
    const double scale = std::sqrt(weight);
    auto append = [&](std::vector<float>* to, const std::vector<double>& kernel) {
        for (double x : kernel) to->push_back(float(x * scale));
    };
    std::vector<Complex> start, end;
    addEdgeRotations(0.0, 1.0, &start);
    addEdgeRotations(1.0, 1.0, &end);
    std::vector<Complex> box = spectrumOf({{&start, 1.0}, {&end, -1.0}}, 1.0);
    const std::vector<std::vector<Complex>> rotations = stepRotations(player);
    append(&count->greedyBox, kernelOf(box, filters.greedy));
    append(&count->searchBox, kernelOf(box, filters.search));
    for (uint8_t v : candidates) {
        std::vector<Complex> waveform = spectrumOf(edgesOf(player, rotations, v), player.levelOf[v]);
        append(&count->greedy, kernelOf(waveform, filters.greedy));
        append(&count->search, kernelOf(waveform, filters.search));
    }
}

// The basis: the principal shapes of the search kernels and the box, as
// few as leave less than RankResidualShare of their energy out. Returns
// them at full precision (the overlaps are computed from these).
std::vector<double> chooseBasis(EncoderCount* count, size_t candidates) {
    std::vector<double> gram(KernelPoints * KernelPoints, 0);
    double total = 0;
    for (size_t c = 0; c <= candidates; ++c) {
        const float* k = c < candidates ? &count->search[c * KernelPoints] : count->searchBox.data();
        for (unsigned i = 0; i < KernelPoints; ++i) {
            total += double(k[i]) * k[i];
            for (unsigned j = 0; j < KernelPoints; ++j) gram[i * KernelPoints + j] += double(k[i]) * k[j];
        }
    }
    std::vector<double> values, vectors;
    symmetricEigen(gram, KernelPoints, &values, &vectors);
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
    return reach;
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
        }
    }
}

// Runs job(0) to job(count - 1), on up to `threads` threads, this one among
// them; what a job throws is thrown here once all have ended. The others get
// a small stack: a count's work is all on the heap, and the address space
// they take counts against a process's limit (ulimit -v). Where no thread
// can be had, the jobs left run here.
void sideBySide(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
    struct Helper {
        const std::function<void(size_t)>* job;
        size_t index;
        pthread_t thread;
        std::exception_ptr failure;
        void run() {
            try {
                (*job)(index);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    };
    const size_t SmallStack = size_t(1) << 20;
    std::vector<Helper> helpers;
    helpers.reserve(count);
    pthread_attr_t attributes;
    bool small = pthread_attr_init(&attributes) == 0;
    if (small) small = pthread_attr_setstacksize(&attributes, SmallStack) == 0;
    for (size_t i = 1; i < count && helpers.size() + 1 < threads; ++i) {
        helpers.push_back({&job, i, pthread_t(), nullptr});
        auto start = [](void* helper) -> void* {
            static_cast<Helper*>(helper)->run();
            return nullptr;
        };
        if (pthread_create(&helpers.back().thread, small ? &attributes : nullptr, start, &helpers.back()) != 0) {
            helpers.pop_back();
            break;
        }
    }
    if (small) pthread_attr_destroy(&attributes);
    Helper here{&job, 0, pthread_t(), nullptr};
    for (size_t i = 0; i < count && !here.failure; ++i) {
        if (i > 0 && i <= helpers.size()) continue;
        here.index = i;
        here.run();
    }
    for (Helper& helper : helpers) pthread_join(helper.thread, nullptr);
    if (here.failure) std::rethrow_exception(here.failure);
    for (Helper& helper : helpers)
        if (helper.failure) std::rethrow_exception(helper.failure);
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
    chooseCandidates(players, encoder);
    encoder->counts.assign(players.size(), EncoderCount());
    // Each count's kernels (FFTW, whose failure to allocate ends the
    // process, on this thread alone), then their bases side by side.
    for (size_t m = 0; m < players.size(); ++m) {
        EncoderCount& count = encoder->counts[m];
        count.low = players[m].levelOf[0];
        count.high = players[m].levelOf[255];
        computeKernels(players[m], weightingFilters(players[m], settings), weights[m], encoder->candidates, &count);
    }
    sideBySide(players.size(), threads, [&](size_t m) {
        EncoderCount& count = encoder->counts[m];
        computeOverlaps(chooseBasis(&count, encoder->candidates.size()), &count);
    });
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

namespace {

double targetLevel(const EncoderCount& count, float x) {
    double clipped = std::min(1.0, std::max(-1.0, double(x)));
    return count.low + (clipped + 1) / 2 * (count.high - count.low);
}

// The greedy pass: sample by sample, the candidate whose kernel best cancels
// the error pending over the next few points, the later samples left to
// make up for the rest.
void greedyPass(const float* source, size_t count, const PreparedEncoder& encoder, std::vector<uint16_t>* chosen) {
    const size_t candidates = encoder.candidates.size();
    const unsigned look = std::min(std::max(1u, encoder.settings.greedyPoints), KernelPoints);
    // Each count's error pending over the points from sample k on: a window
    // slid along the block (the points behind k are settled and not looked
    // at again), a few tens of KB where the whole block's points were a few
    // MB, which the threads side by side would share a cache for.
    const size_t Window = 8192;  // points between two moves of the window
    std::vector<std::vector<float>> pending(encoder.counts.size(), std::vector<float>(Window + KernelPoints, 0));
    size_t windowStart = 0;  // the block's point at pending[m][0]
    // The first `look` points of every candidate's kernel, point by point,
    // so that the scores of all candidates run over adjacent memory (each
    // kernel's 128 points apart would cost a cache line per candidate).
    std::vector<std::vector<float>> heads(encoder.counts.size(), std::vector<float>(size_t(look) * candidates));
    for (size_t m = 0; m < encoder.counts.size(); ++m)
        for (unsigned i = 0; i < look; ++i)
            for (size_t v = 0; v < candidates; ++v)
                heads[m][i * candidates + v] = encoder.counts[m].greedy[v * KernelPoints + i];
    std::vector<double> cost(candidates), sum(candidates);
    for (size_t k = 0; k < count; ++k) {
        if (k * PointsPerSample - windowStart == Window) {
            for (std::vector<float>& p : pending) {
                std::copy(p.begin() + long(Window), p.end(), p.begin());
                std::fill(p.begin() + long(KernelPoints), p.end(), 0.0f);
            }
            windowStart = k * PointsPerSample;
        }
        std::fill(cost.begin(), cost.end(), 0.0);
        for (size_t m = 0; m < encoder.counts.size(); ++m) {
            const EncoderCount& c = encoder.counts[m];
            float* e = &pending[m][k * PointsPerSample - windowStart];
            float u = float(targetLevel(c, source[k]));
            for (unsigned i = 0; i < KernelPoints; ++i) e[i] -= u * c.greedyBox[i];
            std::fill(sum.begin(), sum.end(), 0.0);
            for (unsigned i = 0; i < look; ++i) {
                const float* __restrict head = &heads[m][i * candidates];
                const float pendingPoint = e[i];
                for (size_t v = 0; v < candidates; ++v) {
                    const float d = pendingPoint + head[v];
                    sum[v] += double(d) * d;
                }
            }
            for (size_t v = 0; v < candidates; ++v) cost[v] += sum[v];
        }
        size_t best = size_t(std::min_element(cost.begin(), cost.end()) - cost.begin());
        (*chosen)[k] = uint16_t(best);
        for (size_t m = 0; m < encoder.counts.size(); ++m) {
            float* e = &pending[m][k * PointsPerSample - windowStart];
            const float* kernel = &encoder.counts[m].greedy[best * KernelPoints];
            for (unsigned i = 0; i < KernelPoints; ++i) e[i] += kernel[i];
        }
    }
}

// The whole error of `chosen` for one count with the search weighting.
std::vector<float> searchError(const float* source, size_t count, const EncoderCount& c,
                               const std::vector<uint16_t>& chosen) {
    std::vector<float> error(count * PointsPerSample + KernelPoints, 0);
    for (size_t k = 0; k < count; ++k) {
        float* e = &error[k * PointsPerSample];
        float u = float(targetLevel(c, source[k]));
        const float* kernel = &c.search[size_t(chosen[k]) * KernelPoints];
        for (unsigned i = 0; i < KernelPoints; ++i) e[i] += kernel[i] - u * c.searchBox[i];
    }
    return error;
}

// The same error made in a window slid along the block, a few tens of KB
// rather than the block's points (as in the greedy pass): visit(k, e) is
// called for each sample k in order, e its kernel span's points, settled
// (every sample reaching them added); what lies before them is given up.
template <typename Visit>
void walkSearchError(const float* source, size_t count, const EncoderCount& c, const std::vector<uint16_t>& chosen,
                     Visit visit) {
    const size_t Window = 8192 + 2 * KernelPoints;
    const size_t lag = KernelSamples - 1;  // sample k's points are settled once sample k + lag is in
    std::vector<float> window(Window, 0);
    size_t windowStart = 0;  // the block's point at window[0]
    for (size_t j = 0; j < count; ++j) {
        size_t at = j * PointsPerSample - windowStart;
        if (at + KernelPoints > Window) {
            // From the first sample not yet visited on (j >= lag: the window
            // holds more than lag samples' points besides a kernel).
            const size_t keep = (j - lag) * PointsPerSample - windowStart;
            std::copy(window.begin() + long(keep), window.end(), window.begin());
            std::fill(window.end() - long(keep), window.end(), 0.0f);
            windowStart += keep;
            at -= keep;
        }
        float* e = &window[at];
        float u = float(targetLevel(c, source[j]));
        const float* kernel = &c.search[size_t(chosen[j]) * KernelPoints];
        for (unsigned i = 0; i < KernelPoints; ++i) e[i] += kernel[i] - u * c.searchBox[i];
        if (j >= lag) visit(j - lag, &window[(j - lag) * PointsPerSample - windowStart]);
    }
    for (size_t k = count > lag ? count - lag : 0; k < count; ++k) visit(k, &window[k * PointsPerSample - windowStart]);
}

double totalError(const float* source, size_t count, const PreparedEncoder& encoder,
                  const std::vector<uint16_t>& chosen) {
    // The squares point by point in order, as over the whole block's error:
    // each sample's first points, then the last sample's whole span (the
    // two points after it, no kernel reaches).
    double sum = 0;
    for (const EncoderCount& c : encoder.counts) {
        walkSearchError(source, count, c, chosen, [&](size_t k, const float* e) {
            const unsigned points = k + 1 < count ? PointsPerSample : KernelPoints;
            for (unsigned i = 0; i < points; ++i) sum += double(e[i]) * e[i];
        });
    }
    return sum;
}

// Every candidate's score a_c . g + |a_c|^2 into `score`; the lowest one's index.
SearchLoop size_t bestCandidate(const PreparedEncoder& encoder, const float* gradient, float* __restrict score) {
    const size_t candidates = encoder.candidates.size();
    const float* __restrict norms = encoder.norms.data();
    for (size_t v = 0; v < candidates; ++v) score[v] = norms[v];
    for (unsigned r = 0; r < encoder.totalRank; ++r) {
        const float* __restrict a = encoder.coefficients.data() + size_t(r) * candidates;
        const float g = gradient[r];
        for (size_t v = 0; v < candidates; ++v) score[v] += a[v] * g;
    }
    size_t best = 0;
    for (size_t v = 1; v < candidates; ++v)
        if (score[v] < score[best]) best = v;
    return best;
}

// Iterated conditional modes on the kernels' reduced form. projection[r *
// count + k] holds the whole error over sample k's kernel span on basis shape r;
// a change of byte j moves the projections of the samples within a kernel's
// length of it by the basis overlaps. Only samples near a change are looked
// at again.
SearchLoop void conditionalModes(const float* source, size_t count, const PreparedEncoder& encoder,
                      std::vector<uint16_t>* chosen, const std::function<void(double)>& progress) {
    const size_t candidates = encoder.candidates.size();
    const unsigned rank = encoder.totalRank;
    std::vector<float> projection(count * rank, 0);
    for (const EncoderCount& c : encoder.counts) {
        walkSearchError(source, count, c, *chosen, [&](size_t k, const float* e) {
            for (unsigned r = 0; r < c.rank; ++r) {
                double sum = 0;
                for (unsigned i = 0; i < KernelPoints; ++i) sum += double(e[i]) * c.basis[r * KernelPoints + i];
                projection[size_t(c.rankOffset + r) * count + k] = float(sum);
            }
        });
    }
    std::vector<uint8_t> dirty(count, 1);
    std::vector<float> gradient(rank), score(candidates), change(rank);
    const float* coefficients = encoder.coefficients.data();
    for (unsigned sweep = 0; sweep < encoder.settings.sweeps; ++sweep) {
        bool changed = false;
        for (size_t k = 0; k < count; ++k) {
            if (progress && k % ProgressSamples == 0)
                progress((double(sweep) + double(k) / double(count)) / double(encoder.settings.sweeps));
            if (!dirty[k]) continue;
            dirty[k] = 0;
            const size_t current = (*chosen)[k];
            // The change of the error for a switch to c: 2 (a_c - a) . p + |a_c - a|^2
            // in the orthonormal basis; a_c . (2 p - 2 a) + |a_c|^2 up to a constant.
            for (unsigned r = 0; r < rank; ++r)
                gradient[r] = 2 * (projection[size_t(r) * count + k] - coefficients[size_t(r) * candidates + current]);
            const size_t best = bestCandidate(encoder, gradient.data(), score.data());
            if (best == current || !(score[best] < score[current] - LeastGainShare * std::fabs(score[current]))) continue;
            (*chosen)[k] = uint16_t(best);
            changed = true;
            for (unsigned r = 0; r < rank; ++r)
                change[r] = coefficients[size_t(r) * candidates + best] - coefficients[size_t(r) * candidates + current];
            // Each projection row moves by the overlaps times the change,
            // over the lags that fall inside the block.
            const size_t from = k >= KernelSamples - 1 ? k - (KernelSamples - 1) : 0;
            const size_t to = std::min(count, k + KernelSamples);
            const size_t firstLag = from + (KernelSamples - 1) - k, lags = to - from;
            for (const EncoderCount& c : encoder.counts) {
                for (unsigned r = 0; r < c.rank; ++r) {
                    float* __restrict p = &projection[size_t(c.rankOffset + r) * count + from];
                    for (unsigned t = 0; t < c.rank; ++t) {
                        const float* __restrict o = c.overlapAt(r, t, int(firstLag) - MaxLag);
                        const float d = change[c.rankOffset + t];
                        for (size_t i = 0; i < lags; ++i) p[i] += o[i] * d;
                    }
                }
            }
            const size_t near = encoder.reach;
            for (size_t j = k >= near ? k - near : 0; j < std::min(count, k + near + 1); ++j) dirty[j] = 1;
            dirty[k] = 0;
        }
        if (!changed) break;
    }
}

}  // namespace

std::vector<uint8_t> encodeBlock(const float* source, size_t count, const PreparedEncoder& encoder,
                                 const std::function<void(double)>& progress) {
    // The search starts from the greedy pass, or from the nearest levels
    // where those leave less error (at high rates, where the weighting is
    // mostly its floor, the greedy pass can do worse).
    std::vector<uint16_t> chosen(count, 0), rounded(count, 0);
    greedyPass(source, count, encoder, &chosen);
    std::vector<float> samples(source, source + count);
    std::vector<uint8_t> nearest = quantiseToLevels(samples, encoder.levelOf, false);
    for (size_t k = 0; k < count; ++k) rounded[k] = encoder.candidateOf[nearest[k]];
    if (totalError(source, count, encoder, rounded) < totalError(source, count, encoder, chosen)) chosen.swap(rounded);
    conditionalModes(source, count, encoder, &chosen, progress);
    std::vector<uint8_t> bytes(count);
    for (size_t k = 0; k < count; ++k) bytes[k] = encoder.candidates[chosen[k]];
    if (progress) progress(1.0);
    return bytes;
}

double weightedError(const float* source, const uint8_t* bytes, size_t count, const PreparedEncoder& encoder) {
    std::vector<uint16_t> chosen(count);
    for (size_t k = 0; k < count; ++k) chosen[k] = encoder.candidateOf[bytes[k]];
    std::vector<float> error = searchError(source, count, encoder.counts[0], chosen);
    double sum = 0;
    for (float e : error) sum += double(e) * e;
    return sum;
}

}  // namespace vox
