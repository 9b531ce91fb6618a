#include "encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
const unsigned ProjectionLanes = 8;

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

// Candidates as points (point(c, d): candidate c's coordinate d), along
// the line they spread most on: the principal axis of their scatter. A
// candidate's distance from any point is at least its distance from it
// along the line, so that a search for the nearest candidate need look
// only at those whose places on it lie near the point's.
struct LineOrder {
    std::vector<double> axis;      // a unit vector
    std::vector<uint16_t> order;   // the candidates by their places on the line
    std::vector<double> places;    // theirs, ascending
    std::vector<double> mean;      // the candidates' mean point

    double placeOf(const float* point) const {
        double place = 0;
        for (size_t d = 0; d < axis.size(); ++d) place += axis[d] * point[d];
        return place;
    }
};

// The power method's steps: the scatter's leading eigenvalue stands well
// clear of the next (the candidates' levels), and a line somewhat off the
// axis still bounds distances, only less tightly.
const int AxisIterations = 64;

template <typename Point>
LineOrder lineOrder(size_t candidates, unsigned dims, Point point) {
    LineOrder line;
    std::vector<double> mean(dims, 0), scatter(size_t(dims) * dims, 0);
    for (size_t c = 0; c < candidates; ++c)
        for (unsigned d = 0; d < dims; ++d) mean[d] += point(c, d);
    for (unsigned d = 0; d < dims; ++d) mean[d] /= double(candidates);
    for (size_t c = 0; c < candidates; ++c)
        for (unsigned d = 0; d < dims; ++d)
            for (unsigned e = 0; e < dims; ++e)
                scatter[size_t(d) * dims + e] += (point(c, d) - mean[d]) * (point(c, e) - mean[e]);
    std::vector<double> axis(dims, 1.0), next(dims);
    for (int step = 0; step < AxisIterations; ++step) {
        double length = 0;
        for (unsigned d = 0; d < dims; ++d) {
            next[d] = 0;
            for (unsigned e = 0; e < dims; ++e) next[d] += scatter[size_t(d) * dims + e] * axis[e];
            length += next[d] * next[d];
        }
        if (!(length > 0)) break;  // all the candidates at one point: any line will do
        for (unsigned d = 0; d < dims; ++d) axis[d] = next[d] / std::sqrt(length);
    }
    double length = 0;
    for (double a : axis) length += a * a;
    for (double& a : axis) a /= std::sqrt(length);
    line.axis = axis;
    std::vector<double> place(candidates, 0);
    for (size_t c = 0; c < candidates; ++c)
        for (unsigned d = 0; d < dims; ++d) place[c] += axis[d] * point(c, d);
    line.order.resize(candidates);
    for (size_t c = 0; c < candidates; ++c) line.order[c] = uint16_t(c);
    std::stable_sort(line.order.begin(), line.order.end(), [&](uint16_t x, uint16_t y) { return place[x] < place[y]; });
    for (uint16_t c : line.order) line.places.push_back(place[c]);
    line.mean = mean;
    return line;
}

// A bound reckoned in double from float scores is widened by this share,
// with room to spare for their rounding, so that it never drops the
// candidate a look at all of them would choose.
const double BoundSlack = 1e-4;

// The greedy pass: sample by sample, the candidate whose kernel best cancels
// the error pending over the next few points, the later samples left to
// make up for the rest. A candidate's cost is its squared distance from the
// pending error's negative over those points (every count's side by side)
// plus its grid noise: only the candidates near enough along their line
// are looked at, the others' costs bound to be higher.
SearchLoop void greedyPass(const float* source, size_t count, const PreparedEncoder& encoder,
                           std::vector<uint16_t>* chosen) {
    const size_t candidates = encoder.candidates.size(), counts = encoder.counts.size();
    const unsigned look = std::min(std::max(1u, encoder.settings.greedyPoints), KernelPoints);
    const unsigned dims = unsigned(counts) * look;
    // Each count's error pending over the points from sample k on: a window
    // slid along the block (the points behind k are settled and not looked
    // at again), a few tens of KB where the whole block's points were a few
    // MB, which the threads side by side would share a cache for.
    const size_t Window = 8192;  // points between two moves of the window
    std::vector<std::vector<float>> pending(counts, std::vector<float>(Window + KernelPoints, 0));
    size_t windowStart = 0;  // the block's point at pending[m][0]
    const LineOrder line = lineOrder(candidates, dims, [&](size_t v, unsigned d) {
        return double(encoder.counts[d / look].greedy[v * KernelPoints + d % look]);
    });
    // The first `look` points of every candidate's kernel, point by point,
    // in the line's order, so that the costs of neighbouring candidates run
    // over adjacent memory (each kernel's 128 points apart would cost a
    // cache line per candidate); their grid noise the same.
    std::vector<std::vector<float>> heads(counts, std::vector<float>(size_t(look) * candidates));
    std::vector<std::vector<float>> noise(counts, std::vector<float>(candidates));
    double leastNoise = 0;  // the least grid noise of a candidate, or 0
    for (size_t at = 0; at < candidates; ++at) {
        const size_t v = line.order[at];
        double sum = 0;
        for (size_t m = 0; m < counts; ++m) {
            for (unsigned i = 0; i < look; ++i) heads[m][i * candidates + at] = encoder.counts[m].greedy[v * KernelPoints + i];
            noise[m][at] = encoder.counts[m].greedyGridNoise[v];
            sum += noise[m][at];
        }
        leastNoise = std::min(leastNoise, sum);
    }
    std::vector<double> cost(candidates), sum(candidates);
    std::vector<float> target(dims);
    std::vector<float*> errors(counts);
    // The costs of the candidates at line positions [from, to) into cost[0...].
    auto costs = [&](size_t from, size_t to) {
        const size_t n = to - from;
        std::fill(cost.begin(), cost.begin() + long(n), 0.0);
        for (size_t m = 0; m < counts; ++m) {
            std::fill(sum.begin(), sum.begin() + long(n), 0.0);
            for (unsigned i = 0; i < look; ++i) {
                const float* __restrict head = &heads[m][i * candidates + from];
                double* __restrict s = sum.data();
                const float pendingPoint = errors[m][i];
                for (size_t v = 0; v < n; ++v) {
                    const float d = pendingPoint + head[v];
                    s[v] += double(d) * d;
                }
            }
            const float* __restrict gridNoise = &noise[m][from];
            for (size_t v = 0; v < n; ++v) cost[v] += sum[v] + gridNoise[v];
        }
    };
    size_t at = 0;  // the first place on the line at or past the target's
    for (size_t k = 0; k < count; ++k) {
        if (k * PointsPerSample - windowStart == Window) {
            for (std::vector<float>& p : pending) {
                std::copy(p.begin() + long(Window), p.end(), p.begin());
                std::fill(p.begin() + long(KernelPoints), p.end(), 0.0f);
            }
            windowStart = k * PointsPerSample;
        }
        for (size_t m = 0; m < counts; ++m) {
            const EncoderCount& c = encoder.counts[m];
            float* e = errors[m] = &pending[m][k * PointsPerSample - windowStart];
            float u = float(targetLevel(c, source[k]));
            for (unsigned i = 0; i < KernelPoints; ++i) e[i] -= u * c.greedyBox[i];
            for (unsigned i = 0; i < look; ++i) target[m * look + i] = -e[i];
        }
        // The nearest two along the line bound the distance worth looking
        // at; of the costs within it the lowest, the first candidate of it.
        // (Found by a walk from the last sample's: the target moves little.)
        const double place = line.placeOf(target.data());
        const double* places = line.places.data();
        while (at > 0 && places[at - 1] >= place) --at;
        while (at < candidates && places[at] < place) ++at;
        const size_t nearFrom = at > 0 ? at - 1 : 0, nearTo = std::min(candidates, at + 1);
        costs(nearFrom, nearTo);
        const double nearest = *std::min_element(cost.begin(), cost.begin() + long(nearTo - nearFrom));
        const double radius = encoder.settings.everyCandidate
                                  ? std::numeric_limits<double>::infinity()
                                  : std::sqrt(std::max(0.0, (nearest - leastNoise) * (1 + BoundSlack)));
        size_t from = nearFrom, to = nearTo;
        while (from > 0 && places[from - 1] >= place - radius) --from;
        while (to < candidates && places[to] <= place + radius) ++to;
        costs(from, to);
        const double bestCost = *std::min_element(cost.begin(), cost.begin() + long(to - from));
        size_t best = candidates;
        for (size_t i = from; i < to; ++i)
            if (cost[i - from] == bestCost) best = std::min<size_t>(best, line.order[i]);
        (*chosen)[k] = uint16_t(best);
        for (size_t m = 0; m < counts; ++m) {
            float* e = errors[m];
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
SearchLoop void walkSearchError(const float* source, size_t count, const EncoderCount& c, const std::vector<uint16_t>& chosen,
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

// The candidates in their line's order, for the search: their
// coefficients in every count's basis, rank-major, and their norms.
struct OrderedCandidates {
    LineOrder line;
    std::vector<float> coefficients, norms;
    // The least of norm - |coefficients|^2 (the grid noise), or 0; the
    // largest norm + |coefficients|^2, the scale of the scores' rounding.
    double leastNoise = 0, scale = 0;
    // Their mean, its place on the line, and the farthest any candidate
    // lies from the line.
    std::vector<double> mean;
    double meanPlace = 0, reach = 0;
    std::vector<uint16_t> positionOf;  // each candidate's place in the order
};

OrderedCandidates orderCandidates(const PreparedEncoder& encoder) {
    OrderedCandidates ordered;
    const size_t candidates = encoder.candidates.size();
    const unsigned rank = encoder.totalRank;
    const std::vector<float>& a = encoder.coefficients;
    ordered.line = lineOrder(candidates, rank, [&](size_t c, unsigned r) { return double(a[size_t(r) * candidates + c]); });
    ordered.coefficients.resize(size_t(rank) * candidates);
    ordered.norms.resize(candidates);
    for (size_t at = 0; at < candidates; ++at) {
        const size_t c = ordered.line.order[at];
        double squared = 0;
        for (unsigned r = 0; r < rank; ++r) {
            const float x = a[size_t(r) * candidates + c];
            ordered.coefficients[size_t(r) * candidates + at] = x;
            squared += double(x) * x;
        }
        ordered.norms[at] = encoder.norms[c];
        ordered.leastNoise = std::min(ordered.leastNoise, double(encoder.norms[c]) - squared);
        ordered.scale = std::max(ordered.scale, std::fabs(double(encoder.norms[c])) + squared);
    }
    ordered.positionOf.resize(candidates);
    for (size_t at = 0; at < candidates; ++at) ordered.positionOf[ordered.line.order[at]] = uint16_t(at);
    ordered.mean = ordered.line.mean;
    for (unsigned r = 0; r < rank; ++r) ordered.meanPlace += ordered.line.axis[r] * ordered.mean[r];
    for (size_t at = 0; at < candidates; ++at) {
        double off = 0;
        for (unsigned r = 0; r < rank; ++r) {
            const double x = ordered.coefficients[size_t(r) * candidates + at] - ordered.mean[r];
            off += x * x;
        }
        const double along = ordered.line.places[at] - ordered.meanPlace;
        ordered.reach = std::max(ordered.reach, std::sqrt(std::max(0.0, off - along * along)));
    }
    return ordered;
}

// The scores a_c . g + |a_c|^2 of the candidates at line positions [from,
// to) into score[0...].
SearchLoop void scores(const OrderedCandidates& ordered, unsigned rank, const float* gradient, size_t from, size_t to,
                       float* __restrict score) {
    const size_t candidates = ordered.norms.size(), n = to - from;
    const float* __restrict norms = ordered.norms.data() + from;
    for (size_t v = 0; v < n; ++v) score[v] = norms[v];
    for (unsigned r = 0; r < rank; ++r) {
        const float* __restrict a = ordered.coefficients.data() + size_t(r) * candidates + from;
        const float g = gradient[r];
        for (size_t v = 0; v < n; ++v) score[v] += a[v] * g;
    }
}

// The least of score[0...n), n > 0.
typedef float ScoreLanes __attribute__((vector_size(8 * sizeof(float))));
SearchLoop float lowest(const float* score, size_t n) {
    const size_t lanes = sizeof(ScoreLanes) / sizeof(float);
    float least = score[0];
    size_t i = 0;
    if (n >= lanes) {
        ScoreLanes low;
        std::memcpy(&low, score, sizeof low);
        for (i = lanes; i + lanes <= n; i += lanes) {
            ScoreLanes next;
            std::memcpy(&next, score + i, sizeof next);
            low = next < low ? next : low;
        }
        for (size_t j = 0; j < lanes; ++j) least = std::min(least, low[j]);
    }
    for (; i < n; ++i) least = std::min(least, score[i]);
    return least;
}

// The candidate of the lowest score (the first of equal ones) and its
// score, `current` and its score given. A score is |a_c - q|^2 - |q|^2
// + (grid noise) with q = -g / 2: at least the distance along the line
// squared, less |q|^2, plus the least grid noise. Only the candidates
// near enough along it to beat the current one are looked at: a run of
// the line's order about the current's place (most often it stays).
std::pair<size_t, float> bestCandidate(const OrderedCandidates& ordered, unsigned rank, const float* gradient,
                                       size_t current, float currentScore, bool everyCandidate, float* score,
                                       float* target) {
    const size_t candidates = ordered.norms.size();
    double squared = 0, fromMean = 0;
    for (unsigned r = 0; r < rank; ++r) {
        target[r] = -gradient[r] / 2;
        squared += double(target[r]) * target[r];
        fromMean += (target[r] - ordered.mean[r]) * (target[r] - ordered.mean[r]);
    }
    const double place = ordered.line.placeOf(target);
    const double along = place - ordered.meanPlace;
    const double clear = std::max(0.0, std::sqrt(std::max(0.0, fromMean - along * along)) - ordered.reach);
    const double bound = double(currentScore) + squared - ordered.leastNoise - clear * clear +
                         BoundSlack * (ordered.scale + squared + std::fabs(double(currentScore)));
    const double radius = everyCandidate ? std::numeric_limits<double>::infinity() : std::sqrt(std::max(0.0, bound));
    const double* places = ordered.line.places.data();
    size_t from = ordered.positionOf[current], to = from + 1;
    while (from > 0 && places[from - 1] >= place - radius) --from;
    while (to < candidates && places[to] <= place + radius) ++to;
    scores(ordered, rank, gradient, from, to, score);
    // The lowest score first (lanes side by side), then the first candidate
    // with it: a choice at every candidate would often be mispredicted.
    std::pair<size_t, float> best = {current, std::min(currentScore, lowest(score, to - from))};
    if (best.second < currentScore) best.first = candidates;
    for (size_t i = from; i < to; ++i)
        if (score[i - from] == best.second) best.first = std::min<size_t>(best.first, ordered.line.order[i]);
    return best;
}

// A sample's error span on each of `rank` basis shapes into to[r * stride],
// each shape's sum in ProjectionLanes interleaved partial sums (float: the
// basis itself leaves out more than its rounding), the shapes side by
// side: a single chain of dependent additions would leave the processor
// waiting on each.
typedef float ProjectionVector __attribute__((vector_size(ProjectionLanes * sizeof(float))));

template <unsigned Rank>
__attribute__((always_inline)) inline void project(const float* __restrict e, const float* __restrict basis,
                                                   float* to, size_t stride) {
    ProjectionVector sums[Rank] = {};
    for (unsigned i = 0; i < KernelPoints; i += ProjectionLanes) {
        ProjectionVector x;
        std::memcpy(&x, e + i, sizeof x);
        for (unsigned r = 0; r < Rank; ++r) {
            ProjectionVector shape;
            std::memcpy(&shape, basis + r * KernelPoints + i, sizeof shape);
            sums[r] += x * shape;
        }
    }
    static_assert(ProjectionLanes == 8, "the sums below add eight lanes");
    for (unsigned r = 0; r < Rank; ++r) {
        const ProjectionVector& s = sums[r];
        to[r * stride] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    }
}

inline void project(const float* __restrict e, const float* __restrict basis, float* to, size_t stride,
                    unsigned rank) {
    for (unsigned r = 0; r < rank; ++r) project<1>(e, basis + r * KernelPoints, to + r * stride, stride);
}

// One projection row moved by a change: p[i] += o_t[i] * d[t] for each
// shape t in turn, the overlaps o_t OverlapLags apart; each point's sum
// kept in a register over the shapes (the same additions in the same
// order as one pass a shape). The usual ranks with the shapes unrolled.
template <unsigned Rank>
inline void moveProjections(float* __restrict p, const float* __restrict o, const float* d, size_t lags) {
    float dt[Rank];
    for (unsigned t = 0; t < Rank; ++t) dt[t] = d[t];
    for (size_t i = 0; i < lags; ++i) {
        float x = p[i];
        for (unsigned t = 0; t < Rank; ++t) x += o[t * OverlapLags + i] * dt[t];
        p[i] = x;
    }
}

inline void moveProjections(float* __restrict p, const float* __restrict o, const float* d, size_t lags,
                            unsigned rank) {
    for (unsigned t = 0; t < rank; ++t)
        for (size_t i = 0; i < lags; ++i) p[i] += o[t * OverlapLags + i] * d[t];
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
        walkSearchError(source, count, c, *chosen, [&](size_t k, const float* e) __attribute__((always_inline)) {
            float* to = &projection[size_t(c.rankOffset) * count + k];
            switch (c.rank) {
            case 2: project<2>(e, c.basis.data(), to, count); break;
            case 3: project<3>(e, c.basis.data(), to, count); break;
            case 4: project<4>(e, c.basis.data(), to, count); break;
            default: project(e, c.basis.data(), to, count, c.rank);
            }
        });
    }
    std::vector<uint8_t> dirty(count, 1);
    for (size_t k = 0; k < count; ++k) dirty[k] = !fixed[k];
    std::vector<float> gradient(rank), score(candidates), change(rank), target(rank);
    const float* coefficients = encoder.coefficients.data();
    const OrderedCandidates ordered = orderCandidates(encoder);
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
            float currentScore = encoder.norms[current];
            for (unsigned r = 0; r < rank; ++r) currentScore += coefficients[size_t(r) * candidates + current] * gradient[r];
            const std::pair<size_t, float> found =
                bestCandidate(ordered, rank, gradient.data(), current, currentScore,
                              encoder.settings.everyCandidate, score.data(), target.data());
            const size_t best = found.first;
            if (best == current || !(found.second < currentScore - LeastGainShare * std::fabs(currentScore))) continue;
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
                    float* p = &projection[size_t(c.rankOffset + r) * count + from];
                    const float* o = c.overlapAt(r, 0, int(firstLag) - MaxLag);
                    const float* d = &change[c.rankOffset];
                    switch (c.rank) {
                    case 1: moveProjections<1>(p, o, d, lags); break;
                    case 2: moveProjections<2>(p, o, d, lags); break;
                    case 3: moveProjections<3>(p, o, d, lags); break;
                    case 4: moveProjections<4>(p, o, d, lags); break;
                    default: moveProjections(p, o, d, lags, c.rank);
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
    const size_t delay = encoder.settings.imageFreeDelay;
    if (encoder.settings.parkPauses) {
        const std::vector<float> parked = parkedShares(source, count, encoder.samplesPerSecond, encoder.settings.pauses);
        for (size_t k = 0; k < count; ++k) {
            samples[k] = (1 - parked[k]) * std::min(1.0f, std::max(-1.0f, samples[k])) - parked[k];
            // Byte k plays against the target of sample k - delay: it is
            // parked where that one is, and where its own is (the block's
            // last bytes, whose targets are heard after the block).
            const size_t heard = k >= delay ? k - delay : 0;
            fixed[k] = parked[k] >= 1 || parked[heard] >= 1;
        }
    }
    source = samples.data();
    std::vector<uint16_t> chosen(count, 0), rounded(count, 0);
    greedyPass(source, count, encoder, &chosen);
    std::vector<uint8_t> nearest = quantiseToLevels(samples, encoder.levelOf, false);
    for (size_t k = 0; k < count; ++k) rounded[k] = encoder.candidateOf[nearest[k >= delay ? k - delay : 0]];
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
