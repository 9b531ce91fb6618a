// The renderer's edges added with AVX2: the same integers as the generic
// code's (audio/audio_renderer_impl.h), eight lanes at a time.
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

// With AVX2: positionsAvx512's four at a time, the unsigned comparisons
// by the sign bit flipped.
__attribute__((target("avx2"))) size_t AudioRenderer::Impl::positionsAvx2(Impl& r, uint64_t after, const uint32_t* offsets,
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

// With AVX2: addChunkByFours' four edges as two vectors of two.
typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) void AudioRenderer::Impl::addChunkAvx2(Impl& r, size_t n) {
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

// With AVX2: settleAvx512's, 32 marks at a time.
__attribute__((target("avx2"))) void AudioRenderer::Impl::settleAvx2(Impl& r, uint64_t first, uint64_t latest) {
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

}  // namespace sim
#endif
