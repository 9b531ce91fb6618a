#include "encoder.h"

#include <algorithm>
#include <cmath>

#include "pauses.h"
#include "player_timing.h"
#include "voice_format.h"

// The search: a greedy pass over the kernels, then iterated conditional
// modes on their reduced form.

namespace vox {

namespace {

// A switch of byte is taken only when it lowers the error by more than
// float's rounding of the scores (about 1e-7 of them), so that the search
// cannot cycle between two choices the rounding alone tells apart.
const float LeastGainShare = 1e-7f;
// The search tells its progress every 4096 samples: often enough for a
// terminal's percentage, seldom enough to cost nothing.
const size_t ProgressSamples = 4096;
// The partial sums of a projection (KernelPoints is a multiple of them).
const unsigned ProjectionLanes = 4;

// The search's loops, built twice where the compiler can: for any x86-64
// and for AVX2, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SearchLoop __attribute__((target_clones("avx2", "default")))
#else
#define SearchLoop
#endif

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
            for (size_t v = 0; v < candidates; ++v) cost[v] += sum[v] + c.greedyGridNoise[v];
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
                                 const std::vector<uint8_t>& fixed, std::vector<uint16_t>* chosen,
                                 const std::function<void(double)>& progress) {
    const size_t candidates = encoder.candidates.size();
    const unsigned rank = encoder.totalRank;
    std::vector<float> projection(count * rank, 0);
    for (const EncoderCount& c : encoder.counts) {
        // Each shape's sum in ProjectionLanes interleaved partial sums, the
        // shapes side by side: a single chain of dependent additions would
        // leave the processor waiting on each.
        walkSearchError(source, count, c, *chosen, [&](size_t k, const float* e) {
            double sums[MaxRank][ProjectionLanes] = {};
            for (unsigned i = 0; i < KernelPoints; i += ProjectionLanes)
                for (unsigned r = 0; r < c.rank; ++r) {
                    const float* b = &c.basis[r * KernelPoints + i];
                    for (unsigned j = 0; j < ProjectionLanes; ++j) sums[r][j] += double(e[i + j]) * b[j];
                }
            for (unsigned r = 0; r < c.rank; ++r)
                projection[size_t(c.rankOffset + r) * count + k] =
                    float((sums[r][0] + sums[r][1]) + (sums[r][2] + sums[r][3]));
        });
    }
    std::vector<uint8_t> dirty(count, 1);
    for (size_t k = 0; k < count; ++k) dirty[k] = !fixed[k];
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
            for (size_t j = k >= near ? k - near : 0; j < std::min(count, k + near + 1); ++j) dirty[j] = !fixed[j];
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
    // In the pauses the target moves to the level of value 0 and then holds
    // there, the bytes fixed at 0.
    std::vector<float> samples(source, source + count);
    std::vector<uint8_t> fixed(count, 0);
    if (encoder.settings.parkPauses) {
        const std::vector<float> parked = parkedShares(source, count, encoder.samplesPerSecond, encoder.settings.pauses);
        for (size_t k = 0; k < count; ++k) {
            samples[k] = (1 - parked[k]) * std::min(1.0f, std::max(-1.0f, samples[k])) - parked[k];
            fixed[k] = parked[k] >= 1;
        }
    }
    source = samples.data();
    std::vector<uint16_t> chosen(count, 0), rounded(count, 0);
    greedyPass(source, count, encoder, &chosen);
    std::vector<uint8_t> nearest = quantiseToLevels(samples, encoder.levelOf, false);
    for (size_t k = 0; k < count; ++k) rounded[k] = encoder.candidateOf[nearest[k]];
    for (size_t k = 0; k < count; ++k)
        if (fixed[k]) chosen[k] = rounded[k] = encoder.candidateOf[0];
    if (totalError(source, count, encoder, rounded) < totalError(source, count, encoder, chosen)) chosen.swap(rounded);
    conditionalModes(source, count, encoder, fixed, &chosen, progress);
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
