// The renderer's edges added with AVX-512: the same integers as the generic
// code's (audio/audio_renderer_impl.h), sixteen lanes at a time.
#include "audio/audio_renderer_impl.h"

#if VOXBEEP_X86_VECTORS
// GCC 12 takes the intrinsics' deliberately undefined vectors for
// uninitialised variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace sim {

// The positions of edges after + offsets[0..n), or at cycles[0..n) (then
// `after` is cycles[0]), eight at a time, as position() gives them:
// after·ratio once, then each offset's two 32-bit halves of the product.
// Only for edges in time order from `*last` on, less than 2^32 cycles
// after the first (else nothing: the clamp to the last cycle decides);
// returns how many it did.
__attribute__((target("avx512f"))) size_t AudioRenderer::Impl::positionsAvx512(Impl& r, uint64_t after,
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

// Four edges to a vector, where all four fall in the run: the same
// lanes' operations as addEdge's (a subtracting edge's with the
// coefficients negated, which negates every rounded result exactly, as
// addEdge's sign flip does), then the running sum of their step values
// across the four; settleAvx512 takes the differences.
typedef float Floats16 __attribute__((vector_size(64)));
typedef int32_t Ints16 __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) void AudioRenderer::Impl::addChunkByFours(size_t n) {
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
__attribute__((target("avx512f"))) void AudioRenderer::Impl::addChunkAvx512(Impl& r, size_t n) { r.addChunkByFours(n); }


// The same for a run of step values (addChunkByFours'), from the slots
// with edges alone, found 64 marks at a time (a slot without edges takes
// nothing); a slot's weights are the differences of its steps' sum.
__attribute__((target("avx512f,avx512bw"))) void AudioRenderer::Impl::settleAvx512(Impl& r, uint64_t first, uint64_t latest) {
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

// Sixteen samples to a vector: the slots' weights as one array of
// integers q, where sample k's are q[4k], q[4k-3], q[4k-6] and q[4k-9];
// then the running sum across the sixteen (integers: exact), converted
// as the generic loop converts.
__attribute__((target("avx512f"))) int32_t AudioRenderer::Impl::integrateAvx512(const Ints* p, float* out, int32_t running) {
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

}  // namespace sim
#endif
