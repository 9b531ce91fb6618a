#include "audio/audio_renderer.h"

// The vector kernels are x86's (chosen at run time by what the processor
// has); elsewhere the generic loops alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define VOXBEEP_X86_VECTORS 1
// GCC 12 takes the intrinsics' deliberately undefined vectors for
// uninitialised variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#define VOXBEEP_X86_VECTORS 0
#endif
#include <soxr.h>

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
// Instead every intermediate sample (192 kHz) is the exact integral of x(t)
// against a quadratic B-spline (order 3, three intermediate periods wide),
// worked out analytically per edge: the first difference of the kernel's step
// response is the cubic B-spline basis at the edge's fractional position, so
// an edge costs four weights added into one slot of a difference buffer, and
// a running sum gives the samples. The weights are integers that add up to
// exactly 2^24, so the running sum returns exactly to its level after every
// edge and never drifts.
//
// The kernel's response is sinc³(f / 192 kHz). Content at 192 kHz·m ± f
// folds onto f; its attenuation, worst case m = 1, with the speaker's
// low-pass below added (it acts at 48 kHz on the folded content too):
//     f =  1 kHz: -137 dB          f =  8 kHz:  -82 dB - 18 dB = -100 dB
//     f =  4 kHz: -100 dB - 2 dB   f = 10 kHz:  -76 dB - 25 dB = -101 dB
//     f =  6 kHz:  -89 dB - 10 dB  f = 20 kHz:  -57 dB - 67 dB = -123 dB
// and nowhere in the band less than 99 dB (at 6.25 kHz). The whole AC power
// of a two-level signal is at most 1/4 of a full cone travel squared, so
// even if all of it lay where it folds worst, the folded sum stays below
// -105 dB of a full travel, -111 dB of full scale with OutputGain: under
// the 16-bit quantisation floor. Content between 24 kHz and 96 kHz survives
// the kernel and is removed by libsoxr's 4:1 decimation (SOXR_HQ: 120 dB
// stopband from 24 kHz, passband flat to 21.9 kHz).
//
// The speaker's response is the one DOSBox Staging gives its PC speaker
// (pcspeaker_filter = on, "impulse" model; dosbox-staging pull requests #1728
// and #1907, where it was weighed against recordings of real machines): a
// 3rd-order Butterworth high-pass at 120 Hz for the small cone's missing
// bass and a 3rd-order Butterworth low-pass at 4.3 kHz for its roll-off. The
// high-pass also removes the DC of the cone's rest position: the output has
// no offset.

namespace sim {

namespace {

constexpr int WeightBits = 24;
constexpr int64_t WeightOne = int64_t(1) << WeightBits;
constexpr size_t Block = 2048;  // intermediate samples rendered at a time
constexpr size_t History = 3;   // slots before a block whose weights reach into it
constexpr size_t Tail = 1;      // the slot just after a block

typedef float Floats __attribute__((vector_size(16)));
typedef int32_t Ints __attribute__((vector_size(16)));
constexpr unsigned Decimation = AudioRenderer::IntermediateRate / AudioRenderer::OutputRate;
// A full cone travel gives half of full scale: the high-pass turns a step
// into a spike of the step's height, and the low-pass overshoots, so a full
// travel must stay below full scale.
constexpr double OutputGain = 0.5;

}  // namespace

struct AudioRenderer::Impl {
    Impl(uint64_t clockHz, bool initialLevel, Sink s) : clockHz(clockHz), level(initialLevel), sink(std::move(s)) {
        if (clockHz <= IntermediateRate) throw std::invalid_argument("speaker: CPU clock too slow to render");
        ratio = uint64_t((static_cast<unsigned __int128>(IntermediateRate) << 64) / clockHz);
        planes.assign(History + Block + Tail, Ints{0, 0, 0, 0});
        intermediate.resize(Block);
        decimated.resize(Block / Decimation + 256);
        pcm.resize(decimated.size());

        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // this thread only
        resampler = soxr_create(IntermediateRate, OutputRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr) fail(error);

        speakerResponse(OutputRate, response);
    }

    ~Impl() {
        if (resampler != nullptr) soxr_delete(resampler);
    }

    // The intermediate sample an edge at `cycle` falls in, and where in it
    // (24-bit fraction).
    void position(uint64_t cycle, uint64_t* index, uint32_t* fraction) const {
        const unsigned __int128 p = static_cast<unsigned __int128>(cycle) * ratio;
        *index = uint64_t(p >> 64);
        *fraction = uint32_t(uint64_t(p) >> (64 - WeightBits));
    }

    // The edges at cycleAt(0), cycleAt(1), ... cycleAt(count - 1). With the
    // vector kernels a chunk at a time: their positions first (vectors of
    // them where they are in time order), then their weights, summed as they come
    // (integers: any order gives the same sums), each slot keeping the sum as
    // of its last edge, so that no edge waits on another's store; the slots
    // get the differences once a run of them is done (settleRun).
    template <typename CycleAt>
    void addEdges(CycleAt cycleAt, size_t count, uint64_t after, const uint32_t* offsets, const uint64_t* cycles) {
        if (edgeKernel == nullptr) {
            addEdgesOneByOne(cycleAt, count);
            return;
        }
        uint64_t last = lastCycle;
        for (size_t done = 0; done < count;) {
            const size_t n = std::min(count - done, Chunk);
            size_t e = 0;
            if (positionsAfter != nullptr)
                e = positionsAfter(*this, after, offsets != nullptr ? offsets + done : nullptr,
                                   cycles != nullptr ? cycles + done : nullptr, n, &last);
            for (; e < n; ++e) {
                const uint64_t cycle = std::max(cycleAt(done + e), last);
                last = cycle;
                position(cycle, &chunkIndices[e], &chunkFractions[e]);
            }
            edgeKernel(*this, n);
            done += n;
        }
        lastCycle = last;
        edges += count;
    }

    // Without vector kernels: each edge positioned and weighed in one loop
    // (a scalar processor runs that fastest), the run settled at the end.
    template <typename CycleAt>
    void addEdgesOneByOne(CycleAt cycleAt, size_t count) {
        Ints flip = level ? Ints{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN} : Ints{0, 0, 0, 0};
        Run open = run;
        Ints* const sums = runSums.data();
        uint8_t* const marks = runMarks.data();
        uint64_t last = lastCycle;
        for (size_t e = 0; e < count; ++e) {
            const uint64_t cycle = std::max(cycleAt(e), last);
            last = cycle;
            uint64_t index;
            uint32_t fraction;
            position(cycle, &index, &fraction);
            addEdge(index, fraction, &flip, &open, sums, marks);
        }
        if (open.first != UINT64_MAX) settleGeneric(*this, open.first, open.latest);
        run = Run();
        level = flip[0] != 0;
        lastCycle = last;
        edges += count;
    }

#if VOXBEEP_X86_VECTORS
    // The positions of edges after + offsets[0..n), or at cycles[0..n) (then
    // `after` is cycles[0]), eight at a time, as position() gives them:
    // after·ratio once, then each offset's two 32-bit halves of the product.
    // Only for edges in time order from `*last` on, less than 2^32 cycles
    // after the first (else nothing: the clamp to the last cycle decides);
    // returns how many it did.
    __attribute__((target("avx512f"))) static size_t positionsAvx512(Impl& r, uint64_t after,
                                                                     const uint32_t* offsets,
                                                                     const uint64_t* cycles, size_t n,
                                                                     uint64_t* last) {
        const size_t vectors = n / 8;
        if (vectors == 0) return 0;
        if (cycles != nullptr) after = cycles[0];
        if (after + (cycles != nullptr ? 0 : offsets[0]) < *last) return 0;
        const unsigned __int128 b = static_cast<unsigned __int128>(after) * r.ratio;
        const __m512i low = _mm512_set1_epi64(int64_t(uint64_t(b)));
        const __m512i high = _mm512_set1_epi64(int64_t(uint64_t(b >> 64)));
        const __m512i ratioLow = _mm512_set1_epi64(int64_t(r.ratio & 0xFFFFFFFF)),
                      ratioHigh = _mm512_set1_epi64(int64_t(r.ratio >> 32));
        const __m512i one = _mm512_set1_epi64(1);
        const __m512i start = _mm512_set1_epi64(int64_t(after));
        const __m512i limit = _mm512_set1_epi64(int64_t(UINT32_MAX));
        const __m512i before = _mm512_setr_epi64(7, 8, 9, 10, 11, 12, 13, 14);  // each lane's predecessor
        __m512i previous = _mm512_setzero_si512();
        __mmask8 unordered = 0;
        for (size_t v = 0; v < vectors; ++v) {
            __m512i o;
            if (cycles != nullptr) {
                o = _mm512_sub_epi64(_mm512_loadu_si512(cycles + 8 * v), start);
                unordered |= _mm512_cmpgt_epu64_mask(o, limit);  // before the first, or too far after
            } else {
                o = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + 8 * v)));
            }
            unordered |= _mm512_cmplt_epu64_mask(o, _mm512_permutex2var_epi64(previous, before, o));
            previous = o;
            const __m512i pl = _mm512_mul_epu32(o, ratioLow), ph = _mm512_mul_epu32(o, ratioHigh);
            const __m512i s1 = _mm512_add_epi64(low, pl);
            const __mmask8 c1 = _mm512_cmplt_epu64_mask(s1, pl);
            const __m512i phLow = _mm512_slli_epi64(ph, 32);
            const __m512i s2 = _mm512_add_epi64(s1, phLow);
            const __mmask8 c2 = _mm512_cmplt_epu64_mask(s2, phLow);
            __m512i index = _mm512_add_epi64(high, _mm512_srli_epi64(ph, 32));
            index = _mm512_mask_add_epi64(index, c1, index, one);
            index = _mm512_mask_add_epi64(index, c2, index, one);
            _mm512_storeu_si512(r.chunkIndices + 8 * v, index);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.chunkFractions + 8 * v),
                                _mm512_cvtepi64_epi32(_mm512_srli_epi64(s2, 64 - WeightBits)));
        }
        if (unordered != 0) return 0;
        *last = cycles != nullptr ? cycles[vectors * 8 - 1] : after + offsets[vectors * 8 - 1];
        return vectors * 8;
    }
#endif
#if VOXBEEP_X86_VECTORS
    // With AVX2: positionsAvx512's four at a time, the unsigned comparisons
    // by the sign bit flipped.
    __attribute__((target("avx2"))) static size_t positionsAvx2(Impl& r, uint64_t after, const uint32_t* offsets,
                                                                const uint64_t* cycles, size_t n, uint64_t* last) {
        const size_t vectors = n / 4;
        if (vectors == 0) return 0;
        if (cycles != nullptr) after = cycles[0];
        if (after + (cycles != nullptr ? 0 : offsets[0]) < *last) return 0;
        const unsigned __int128 b = static_cast<unsigned __int128>(after) * r.ratio;
        const __m256i low = _mm256_set1_epi64x(int64_t(uint64_t(b)));
        const __m256i high = _mm256_set1_epi64x(int64_t(uint64_t(b >> 64)));
        const __m256i ratioLow = _mm256_set1_epi64x(int64_t(r.ratio & 0xFFFFFFFF)),
                      ratioHigh = _mm256_set1_epi64x(int64_t(r.ratio >> 32));
        const __m256i start = _mm256_set1_epi64x(int64_t(after));
        const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
        const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        __m256i previous = _mm256_setzero_si256(), unordered = _mm256_setzero_si256();
        for (size_t v = 0; v < vectors; ++v) {
            __m256i o;
            if (cycles != nullptr) {
                o = _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cycles + 4 * v)), start);
                unordered = _mm256_or_si256(unordered, _mm256_srli_epi64(o, 32));  // before the first, or too far
            } else {
                o = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + 4 * v)));
            }
            // Each lane's predecessor: the lane before, the first's the last of the vector before (below
            // 2^32 where it matters, so that a signed comparison does).
            const __m256i before = _mm256_blend_epi32(_mm256_permute4x64_epi64(o, 0x90),
                                                      _mm256_permute4x64_epi64(previous, 0xFF), 0x03);
            unordered = _mm256_or_si256(unordered, _mm256_cmpgt_epi64(before, o));
            previous = o;
            const __m256i pl = _mm256_mul_epu32(o, ratioLow), ph = _mm256_mul_epu32(o, ratioHigh);
            const __m256i s1 = _mm256_add_epi64(low, pl);
            const __m256i c1 = _mm256_cmpgt_epi64(_mm256_xor_si256(pl, sign), _mm256_xor_si256(s1, sign));
            const __m256i phLow = _mm256_slli_epi64(ph, 32);
            const __m256i s2 = _mm256_add_epi64(s1, phLow);
            const __m256i c2 = _mm256_cmpgt_epi64(_mm256_xor_si256(phLow, sign), _mm256_xor_si256(s2, sign));
            // The carries are -1 where they happened.
            const __m256i index =
                _mm256_sub_epi64(_mm256_sub_epi64(_mm256_add_epi64(high, _mm256_srli_epi64(ph, 32)), c1), c2);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.chunkIndices + 4 * v), index);
            const __m256i fractions = _mm256_permutevar8x32_epi32(_mm256_srli_epi64(s2, 64 - WeightBits), evens);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r.chunkFractions + 4 * v), _mm256_castsi256_si128(fractions));
        }
        if (!_mm256_testz_si256(unordered, unordered)) return 0;
        *last = cycles != nullptr ? cycles[vectors * 4 - 1] : after + offsets[vectors * 4 - 1];
        return vectors * 4;
    }
#endif
    using PositionCode = size_t (*)(Impl&, uint64_t, const uint32_t*, const uint64_t*, size_t, uint64_t*);
    static PositionCode positionsAfter;

    // The kernel's step response at the samples an edge reaches, one
    // polynomial in the edge's fraction f per lane: (1-f)³/6,
    // (2f³-3f²-3f+5)/6, 1-f³/6 and 1, scaled to 2^24. The weights are the
    // differences of these integers, so that they add up to exactly 2^24.
    // Every way of working them out below does the same float operations in
    // the same order on each lane (no fused multiply-add: the file is built
    // without contraction), so all give the same integers.
    static constexpr float One = float(WeightOne);

    // The run being added (see settleRun): its first slot, its last edge's,
    // the slot it ends before, and its weights' running sum. The kernels keep
    // it in locals: stores to the run's slots could otherwise be its own.
    struct Run {
        uint64_t first = UINT64_MAX, latest = 0, end = 0;
        Ints total = {0, 0, 0, 0};
    };

    // A run of slots starts at `index`: the run before it settled, the
    // blocks before it rendered.
    __attribute__((always_inline)) void startRun(Run* run, uint64_t index) {
        if (run->first != UINT64_MAX) settleRun(run->first, run->latest);
        if (index >= base + Block) renderUpTo(index);
        run->first = index;
        run->end = std::min(index + RunSlots, base + Block);
        run->total = Ints{0, 0, 0, 0};
    }

    // Edge e of the chunk on its own. Its run sums the weights, or with
    // `Steps` the step values they are the differences of (differenced once a
    // slot, when the run settles).
    template <bool Steps = false>
    __attribute__((always_inline)) void addEdge(uint64_t index, uint32_t fraction, Ints* flip, Run* run, Ints* sums,
                                                uint8_t* marks) {
        const Floats c3 = {-One / 6, One / 3, -One / 6, 0};
        const Floats c2 = {One / 2, -One / 2, 0, 0};
        const Floats c1 = {-One / 2, -One / 2, 0, 0};
        const Floats c0 = {One / 6, One * 5 / 6, One, One};
        const Ints signs = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
        const Ints zero = {0, 0, 0, 0};
        if (__builtin_expect(index >= run->end, 0)) startRun(run, index);
        run->latest = index;
        const float f = float(fraction) * (1.0f / One);
        const Floats step = (Floats)((Ints)(((c3 * f + c2) * f + c1) * f + c0) ^ *flip);
        const Ints c = __builtin_convertvector(step, Ints);
        *flip ^= signs;
        run->total += Steps ? c : c - __builtin_shufflevector(c, zero, 4, 0, 1, 2);
        sums[index - run->first] = run->total;
        marks[index - run->first] = 1;
    }

#if VOXBEEP_X86_VECTORS
    // Four edges to a vector, where all four fall in the run: the same
    // lanes' operations as addEdge's (a subtracting edge's with the
    // coefficients negated, which negates every rounded result exactly, as
    // addEdge's sign flip does), then the running sum of their step values
    // across the four; settleAvx512 takes the differences.
    typedef float Floats16 __attribute__((vector_size(64)));
    typedef int32_t Ints16 __attribute__((vector_size(64)));
    __attribute__((target("avx512f"), always_inline)) void addChunkByFours(size_t n) {
        // The coefficients of edges e..e+3 when edge e adds ([0]) and when it
        // subtracts ([1]): the signs alternate.
        constexpr float A = One / 6, B = One / 3, C = One / 2, D = One * 5 / 6;
        const Floats16 c3[2] = {{-A, B, -A, 0, A, -B, A, -0.0f, -A, B, -A, 0, A, -B, A, -0.0f},
                                {A, -B, A, -0.0f, -A, B, -A, 0, A, -B, A, -0.0f, -A, B, -A, 0}};
        const Floats16 c2[2] = {{C, -C, 0, 0, -C, C, -0.0f, -0.0f, C, -C, 0, 0, -C, C, -0.0f, -0.0f},
                                {-C, C, -0.0f, -0.0f, C, -C, 0, 0, -C, C, -0.0f, -0.0f, C, -C, 0, 0}};
        const Floats16 c1[2] = {{-C, -C, 0, 0, C, C, -0.0f, -0.0f, -C, -C, 0, 0, C, C, -0.0f, -0.0f},
                                {C, C, -0.0f, -0.0f, -C, -C, 0, 0, C, C, -0.0f, -0.0f, -C, -C, 0, 0}};
        const Floats16 c0[2] = {{A, D, One, One, -A, -D, -One, -One, A, D, One, One, -A, -D, -One, -One},
                                {-A, -D, -One, -One, A, D, One, One, -A, -D, -One, -One, A, D, One, One}};
        const Ints16 zero = {};
        constexpr int32_t S = INT32_MIN;
        const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        Ints flip = level ? Ints{S, S, S, S} : Ints{0, 0, 0, 0};
        Run run = this->run;
        Ints* const sums = runSums.data();
        uint8_t* const marks = runMarks.data();
        // The running sum in all four edges' lanes.
        Ints16 total = (Ints16)_mm512_broadcast_i32x4((__m128i)run.total);
        size_t e = 0;
        while (e < n) {
            if (e + 4 > n || chunkIndices[e + 3] >= run.end) {
                run.total = __builtin_shufflevector(total, total, 0, 1, 2, 3);
                addEdge<true>(chunkIndices[e], chunkFractions[e], &flip, &run, sums, marks);
                ++e;
                total = (Ints16)_mm512_broadcast_i32x4((__m128i)run.total);
                continue;
            }
            // The four fractions converted in one narrow vector, then spread
            // to their edges' lanes.
            const __m128i fractions = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&chunkFractions[e]));
            const __m128 f4 = _mm_mul_ps(_mm_cvtepi32_ps(fractions), _mm_set1_ps(1.0f / One));
            const Floats16 f = (Floats16)_mm512_permutexvar_ps(spread, _mm512_castps128_ps512(f4));
            const int sign = flip[0] != 0;
            const Ints16 c = __builtin_convertvector(((c3[sign] * f + c2[sign]) * f + c1[sign]) * f + c0[sign], Ints16);
            Ints16 d = c + __builtin_shufflevector(c, zero, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
            d += __builtin_shufflevector(d, zero, 16, 16, 16, 16, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7);
            // The run's sum is one addition behind: the spread of the four's
            // own sum does not wait on it.
            const Ints16 own =
                __builtin_shufflevector(d, d, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15);
            d += total;
            total += own;
            const uint64_t first = run.first;
            sums[chunkIndices[e] - first] = __builtin_shufflevector(d, d, 0, 1, 2, 3);
            marks[chunkIndices[e] - first] = 1;
            sums[chunkIndices[e + 1] - first] = __builtin_shufflevector(d, d, 4, 5, 6, 7);
            marks[chunkIndices[e + 1] - first] = 1;
            sums[chunkIndices[e + 2] - first] = __builtin_shufflevector(d, d, 8, 9, 10, 11);
            marks[chunkIndices[e + 2] - first] = 1;
            sums[chunkIndices[e + 3] - first] = __builtin_shufflevector(d, d, 12, 13, 14, 15);
            marks[chunkIndices[e + 3] - first] = 1;
            run.latest = chunkIndices[e + 3];
            e += 4;
        }
        run.total = __builtin_shufflevector(total, total, 0, 1, 2, 3);
        this->run = run;
        level = flip[0] != 0;
    }
    __attribute__((target("avx512f"))) static void addChunkAvx512(Impl& r, size_t n) { r.addChunkByFours(n); }

#endif
#if VOXBEEP_X86_VECTORS
    // With AVX2: addChunkByFours' four edges as two vectors of two.
    typedef float Floats8 __attribute__((vector_size(32)));
    typedef int32_t Ints8 __attribute__((vector_size(32)));
    __attribute__((target("avx2"))) static void addChunkAvx2(Impl& r, size_t n) {
        constexpr float A = One / 6, B = One / 3, C = One / 2, D = One * 5 / 6;
        // Edges e and e+1 (and e+2 and e+3) when edge e adds ([0]) and when it subtracts ([1]).
        const Floats8 c3[2] = {{-A, B, -A, 0, A, -B, A, -0.0f}, {A, -B, A, -0.0f, -A, B, -A, 0}};
        const Floats8 c2[2] = {{C, -C, 0, 0, -C, C, -0.0f, -0.0f}, {-C, C, -0.0f, -0.0f, C, -C, 0, 0}};
        const Floats8 c1[2] = {{-C, -C, 0, 0, C, C, -0.0f, -0.0f}, {C, C, -0.0f, -0.0f, -C, -C, 0, 0}};
        const Floats8 c0[2] = {{A, D, One, One, -A, -D, -One, -One}, {-A, -D, -One, -One, A, D, One, One}};
        constexpr int32_t S = INT32_MIN;
        const __m256i firstTwo = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
        const __m256i lastTwo = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
        Ints flip = r.level ? Ints{S, S, S, S} : Ints{0, 0, 0, 0};
        Run run = r.run;
        Ints* const sums = r.runSums.data();
        uint8_t* const marks = r.runMarks.data();
        const uint64_t* const indices = r.chunkIndices;
        __m256i total = _mm256_broadcastsi128_si256((__m128i)run.total);  // in both edges' lanes
        size_t e = 0;
        while (e < n) {
            if (e + 4 > n || indices[e + 3] >= run.end) {
                run.total = (Ints)_mm256_castsi256_si128(total);
                r.addEdge<true>(indices[e], r.chunkFractions[e], &flip, &run, sums, marks);
                ++e;
                total = _mm256_broadcastsi128_si256((__m128i)run.total);
                continue;
            }
            const __m128i fractions = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.chunkFractions[e]));
            const __m256 f4 = _mm256_castps128_ps256(_mm_mul_ps(_mm_cvtepi32_ps(fractions), _mm_set1_ps(1.0f / One)));
            const Floats8 fa = (Floats8)_mm256_permutevar8x32_ps(f4, firstTwo);
            const Floats8 fb = (Floats8)_mm256_permutevar8x32_ps(f4, lastTwo);
            const int sign = flip[0] != 0;
            const Floats8 stepa = ((c3[sign] * fa + c2[sign]) * fa + c1[sign]) * fa + c0[sign];
            const Floats8 stepb = ((c3[sign] * fb + c2[sign]) * fb + c1[sign]) * fb + c0[sign];
            const __m256i ca = (__m256i)__builtin_convertvector(stepa, Ints8);
            const __m256i cb = (__m256i)__builtin_convertvector(stepb, Ints8);
            // The running sums of the steps across the four: each pair's own,
            // then the first pair's added to the second's.
            const __m256i da = _mm256_add_epi32(ca, _mm256_permute2x128_si256(ca, ca, 0x08));
            __m256i db = _mm256_add_epi32(cb, _mm256_permute2x128_si256(cb, cb, 0x08));
            db = _mm256_add_epi32(db, _mm256_permute2x128_si256(da, da, 0x11));
            const __m256i own = _mm256_permute2x128_si256(db, db, 0x11);
            const __m256i ta = _mm256_add_epi32(da, total), tb = _mm256_add_epi32(db, total);
            total = _mm256_add_epi32(total, own);
            const uint64_t first = run.first;
            _mm_store_si128(reinterpret_cast<__m128i*>(&sums[indices[e] - first]), _mm256_castsi256_si128(ta));
            marks[indices[e] - first] = 1;
            _mm_store_si128(reinterpret_cast<__m128i*>(&sums[indices[e + 1] - first]), _mm256_extracti128_si256(ta, 1));
            marks[indices[e + 1] - first] = 1;
            _mm_store_si128(reinterpret_cast<__m128i*>(&sums[indices[e + 2] - first]), _mm256_castsi256_si128(tb));
            marks[indices[e + 2] - first] = 1;
            _mm_store_si128(reinterpret_cast<__m128i*>(&sums[indices[e + 3] - first]), _mm256_extracti128_si256(tb, 1));
            marks[indices[e + 3] - first] = 1;
            run.latest = indices[e + 3];
            e += 4;
        }
        run.total = (Ints)_mm256_castsi256_si128(total);
        r.run = run;
        r.level = flip[0] != 0;
    }
#endif

    // The widest way of adding edges this processor has.
    static EdgeKernel bestKernel() {
#if VOXBEEP_X86_VECTORS
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return EdgeKernel::Avx512;
        if (__builtin_cpu_supports("avx2")) return EdgeKernel::Avx2;
#endif
        return EdgeKernel::Generic;
    }
    // Every renderer's kernels: one way's, all together.
    static void use(EdgeKernel kernel) {
        edgeKernel = nullptr;  // addEdgesOneByOne
        positionsAfter = nullptr;
        integrate = &integrateGeneric;
        settle = &settleGeneric;
#if VOXBEEP_X86_VECTORS
        if (kernel == EdgeKernel::Avx512) {
            edgeKernel = &addChunkAvx512;
            positionsAfter = &positionsAvx512;
            integrate = &integrateAvx512;
            settle = &settleAvx512;
        } else if (kernel == EdgeKernel::Avx2) {
            edgeKernel = &addChunkAvx2;
            positionsAfter = &positionsAvx2;
            settle = &settleAvx2;
        }
#else
        (void)kernel;
#endif
    }

    static constexpr size_t Chunk = 256;  // edges positioned at a time
    uint64_t chunkIndices[Chunk] = {};
    uint32_t chunkFractions[Chunk] = {};
    using EdgeKernelCode = void (*)(Impl&, size_t);
    static EdgeKernelCode edgeKernel;
    Run run;

    // The run so far settled, before its slots are rendered.
    void endRun() {
        if (run.first != UINT64_MAX) settleRun(run.first, run.latest);
        run = Run();
    }

    // The slots first..latest take their edges' weights: the differences of
    // the running sums at their last edges. Weights land on samples index + 1
    // to index + 4; base never passes index + 1 (see renderBefore).
    void settleRun(uint64_t first, uint64_t latest) { settle(*this, first, latest); }
    static void settleGeneric(Impl& r, uint64_t first, uint64_t latest) {
        Ints before = {0, 0, 0, 0}, at = before;
        Ints* slot = r.planes.data() + History + (first + 1 - r.base);
        for (size_t k = 0; k <= latest - first; ++k) {
            if (r.runMarks[k]) at = r.runSums[k];
            r.runMarks[k] = 0;
            slot[k] += at - before;
            before = at;
        }
    }
#if VOXBEEP_X86_VECTORS
    // The same for a run of step values (addChunkByFours'), from the slots
    // with edges alone, found 64 marks at a time (a slot without edges takes
    // nothing); a slot's weights are the differences of its steps' sum.
    __attribute__((target("avx512f,avx512bw"))) static void settleAvx512(Impl& r, uint64_t first, uint64_t latest) {
        Ints before = {0, 0, 0, 0};
        Ints* slot = r.planes.data() + History + (first + 1 - r.base);
        uint8_t* const marks = r.runMarks.data();
        for (size_t group = 0; group <= latest - first; group += 64) {
            const __m512i m = _mm512_loadu_si512(marks + group);
            uint64_t marked = _mm512_test_epi8_mask(m, m);
            _mm512_storeu_si512(marks + group, _mm512_setzero_si512());
            for (; marked != 0; marked &= marked - 1) {
                const size_t k = group + size_t(__builtin_ctzll(marked));
                const Ints at = r.runSums[k];
                const Ints steps = at - before;
                slot[k] += steps - __builtin_shufflevector(steps, Ints{0, 0, 0, 0}, 4, 0, 1, 2);
                before = at;
            }
        }
    }
#endif
#if VOXBEEP_X86_VECTORS
    // With AVX2: settleAvx512's, 32 marks at a time.
    __attribute__((target("avx2"))) static void settleAvx2(Impl& r, uint64_t first, uint64_t latest) {
        Ints before = {0, 0, 0, 0};
        Ints* slot = r.planes.data() + History + (first + 1 - r.base);
        uint8_t* const marks = r.runMarks.data();
        for (size_t group = 0; group <= latest - first; group += 32) {
            const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(marks + group));
            uint32_t marked = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(marks + group), _mm256_setzero_si256());
            for (; marked != 0; marked &= marked - 1) {
                const size_t k = group + size_t(__builtin_ctz(marked));
                const Ints at = r.runSums[k];
                const Ints steps = at - before;
                slot[k] += steps - __builtin_shufflevector(steps, Ints{0, 0, 0, 0}, 4, 0, 1, 2);
                before = at;
            }
        }
    }
#endif
    using SettleCode = void (*)(Impl&, uint64_t, uint64_t);
    static SettleCode settle;

    __attribute__((noinline)) void renderUpTo(uint64_t index) {
        while (index >= base + Block) renderBlock();
    }

    void renderBefore(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        lastCycle = cycle;
        uint64_t index;
        uint32_t fraction;
        position(cycle, &index, &fraction);
        // Later edges touch samples from index + 1 on.
        if (base + Block <= index + 1) endRun();
        while (base + Block <= index + 1) renderBlock();
    }

    // Integrates one block of edges into intermediate samples and passes
    // them on. Sample m gets the first weight of the edges in slot m, the
    // second of those in slot m - 1, and so on: an edge's four weights stay
    // in one aligned slot, so that edges close together never split a store.
    __attribute__((noinline)) void renderBlock() {
        sum = integrate(planes.data() + History, intermediate.data(), sum);
        std::copy(planes.begin() + Block, planes.end(), planes.begin());
        std::fill(planes.end() - Block, planes.end(), Ints{0, 0, 0, 0});
        base += Block;
        decimate(intermediate.data(), Block);
    }

    // A block's samples from its slots, `running` the level before it; the
    // level after it.
    static constexpr float Scale = 1.0f / float(WeightOne);
    static int32_t integrateGeneric(const Ints* p, float* out, int32_t running) {
        for (ptrdiff_t k = 0; k < ptrdiff_t(Block); ++k) {
            running += p[k][0] + p[k - 1][1] + p[k - 2][2] + p[k - 3][3];
            out[k] = float(running) * Scale;
        }
        return running;
    }
#if VOXBEEP_X86_VECTORS
    // Sixteen samples to a vector: the slots' weights as one array of
    // integers q, where sample k's are q[4k], q[4k-3], q[4k-6] and q[4k-9];
    // then the running sum across the sixteen (integers: exact), converted
    // as the generic loop converts.
    __attribute__((target("avx512f"))) static int32_t integrateAvx512(const Ints* p, float* out, int32_t running) {
        const int32_t* q = reinterpret_cast<const int32_t*>(p);
        auto diagonal = [q](ptrdiff_t i) __attribute__((target("avx512f"))) {
            const __m512i a = _mm512_add_epi32(_mm512_loadu_si512(q + i), _mm512_loadu_si512(q + i - 3));
            const __m512i b = _mm512_add_epi32(_mm512_loadu_si512(q + i - 6), _mm512_loadu_si512(q + i - 9));
            return _mm512_add_epi32(a, b);
        };
        const __m512i everyFourth = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
        const __m512i zero = _mm512_setzero_si512();
        const __m512 scale = _mm512_set1_ps(Scale);
        __m512i level = _mm512_set1_epi32(running);
        for (ptrdiff_t k = 0; k < ptrdiff_t(Block); k += 16) {
            const __m512i low = _mm512_permutex2var_epi32(diagonal(4 * k), everyFourth, diagonal(4 * k + 16));
            const __m512i high = _mm512_permutex2var_epi32(diagonal(4 * k + 32), everyFourth, diagonal(4 * k + 48));
            __m512i steps = _mm512_shuffle_i64x2(low, high, 0x44);  // low's first eight, then high's
            steps = _mm512_add_epi32(steps, _mm512_alignr_epi32(steps, zero, 16 - 1));
            steps = _mm512_add_epi32(steps, _mm512_alignr_epi32(steps, zero, 16 - 2));
            steps = _mm512_add_epi32(steps, _mm512_alignr_epi32(steps, zero, 16 - 4));
            steps = _mm512_add_epi32(steps, _mm512_alignr_epi32(steps, zero, 16 - 8));
            const __m512i levels = _mm512_add_epi32(level, steps);
            _mm512_storeu_ps(out + k, _mm512_mul_ps(_mm512_cvtepi32_ps(levels), scale));
            level = _mm512_permutexvar_epi32(_mm512_set1_epi32(15), levels);
        }
        return _mm_cvtsi128_si32(_mm512_castsi512_si128(level));
    }
#endif
    using IntegrateCode = int32_t (*)(const Ints*, float*, int32_t);
    static IntegrateCode integrate;

    void decimate(const float* input, size_t length) {
        while (failure.empty()) {
            size_t used = 0, made = 0;
            soxr_error_t error = soxr_process(resampler, input, length, &used, decimated.data(), decimated.size(), &made);
            if (error != nullptr) {
                fail(error);
                break;
            }
            emit(decimated.data(), made);
            if (input == nullptr ? made == 0 : used == length) break;
            if (input != nullptr) input += used, length -= used;
        }
    }

    // The speaker's response, then 16-bit samples to the sink.
    void emit(const float* samples, size_t count) {
        count = size_t(std::min<uint64_t>(count, limit - emitted));
        // The filter states live in registers for the length of the block.
        Section s0 = response[0], s1 = response[1], s2 = response[2];
        for (size_t k = 0; k < count; ++k) {
            double y = s2.run(s1.run(s0.run(samples[k]))) * (OutputGain * 32767.0);
            if (y > 32767.0 || y < -32768.0) ++clipped, y = std::clamp(y, -32768.0, 32767.0);
            // Rounded to nearest by truncating a positive number (lrint is a
            // library call here).
            pcm[k] = int16_t(int32_t(y + 32768.5) - 32768);
        }
        response[0] = s0, response[1] = s1, response[2] = s2;
        if (count > 0) sink(pcm.data(), count);
        emitted += count;
    }

    void finish(uint64_t cycle) {
        cycle = std::max(cycle, lastCycle);
        limit = samplesFor(cycle, clockHz);
        uint64_t index;
        uint32_t fraction;
        position(cycle, &index, &fraction);
        // Past the last edge's weights and past the last sample wanted; the
        // cone holds its position after the end.
        const uint64_t target = std::max(index + 5, limit * Decimation);
        endRun();
        while (base < target) renderBlock();
        decimate(nullptr, 0);
        std::fill(pcm.begin(), pcm.end(), 0);
        while (failure.empty() && emitted < limit) {
            const size_t count = size_t(std::min<uint64_t>(pcm.size(), limit - emitted));
            sink(pcm.data(), count);
            emitted += count;
        }
    }

    // The resampler's failure ends the sound: the caller is told, never
    // thrown at from inside a port write.
    void fail(const char* error) {
        if (failure.empty()) failure = std::string("soxr: ") + error;
    }

    const uint64_t clockHz;
    uint64_t ratio;           // IntermediateRate / clockHz, 64 fraction bits
    bool level;               // the cone after the last edge added
    uint64_t lastCycle = 0;
    uint64_t base = 0;        // the intermediate sample of planes[History]
    int32_t sum = 0;          // the cone's level relative to its start, 2^24 a full travel
    std::vector<Ints> planes;  // per slot, the weights of the edges there
    // The slots of one run of edges (see addEdges): its running sums at each
    // slot's last edge, and which slots have edges.
    static constexpr size_t RunSlots = 512;
    std::vector<Ints> runSums = std::vector<Ints>(RunSlots);
    std::vector<uint8_t> runMarks = std::vector<uint8_t>(RunSlots);
    std::vector<float> intermediate, decimated;
    std::vector<int16_t> pcm;
    soxr_t resampler = nullptr;
    std::string failure;      // why the sound stopped, if it did
    Section response[3];
    Sink sink;
    uint64_t limit = UINT64_MAX;
    uint64_t emitted = 0, clipped = 0, edges = 0;
};

AudioRenderer::Impl::EdgeKernelCode AudioRenderer::Impl::edgeKernel;
AudioRenderer::Impl::PositionCode AudioRenderer::Impl::positionsAfter;
AudioRenderer::Impl::IntegrateCode AudioRenderer::Impl::integrate;
AudioRenderer::Impl::SettleCode AudioRenderer::Impl::settle;
namespace {
const bool kernelsChosen = (AudioRenderer::useEdgeKernel(AudioRenderer::bestEdgeKernel()), true);
}  // namespace

AudioRenderer::EdgeKernel AudioRenderer::bestEdgeKernel() {
    static const EdgeKernel best = Impl::bestKernel();
    return best;
}

void AudioRenderer::useEdgeKernel(EdgeKernel kernel) {
    if (kernel > bestEdgeKernel()) kernel = bestEdgeKernel();
    Impl::use(kernel);
}

AudioRenderer::AudioRenderer(uint64_t cpuClockHz, bool initialLevel, Sink sink)
    : impl_(new Impl(cpuClockHz, initialLevel, std::move(sink))) {}

AudioRenderer::~AudioRenderer() = default;

void AudioRenderer::addEdges(const uint64_t* cycles, size_t count) {
    impl_->addEdges([cycles](size_t e) { return cycles[e]; }, count, 0, nullptr, cycles);
}
void AudioRenderer::addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count) {
    impl_->addEdges([base, offsets](size_t e) { return base + offsets[e]; }, count, base, offsets, nullptr);
}
void AudioRenderer::renderBefore(uint64_t cycle) { impl_->renderBefore(cycle); }
void AudioRenderer::finish(uint64_t cycle) { impl_->finish(cycle); }

uint64_t AudioRenderer::samplesFor(uint64_t cycle, uint64_t cpuClockHz) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(cycle) * OutputRate + cpuClockHz / 2;
    return uint64_t(scaled / cpuClockHz);
}

uint64_t AudioRenderer::edges() const { return impl_->edges; }
uint64_t AudioRenderer::samplesEmitted() const { return impl_->emitted; }
uint64_t AudioRenderer::clippedSamples() const { return impl_->clipped; }
const std::string& AudioRenderer::failure() const { return impl_->failure; }

}  // namespace sim
