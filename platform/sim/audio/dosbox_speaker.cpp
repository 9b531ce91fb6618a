#include "audio/dosbox_speaker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <vector>

// DOSBox 0.74 (src/hardware/pcspeaker.cpp, keyboard.cpp's port 61h handler,
// pic.h's PIC_TickIndex): the speed is (5000 * 2) / 0.070 in float, an
// entry's index float(cycles gone by in the millisecond) / float(cycles a
// millisecond), and the output sample span 1.0001 / samples a millisecond, in
// float; each sample is the double sum of the level's pieces divided by the
// span and truncated to 16 bits. Bits 0 and 1 of the port both clear give
// -5000, bit 1 alone +5000, which are the two states voxbeep writes.

namespace sim {

namespace {

const float Speed = float((DosboxSpeaker::Rail * 2) / 0.070f);
constexpr unsigned SamplesPerMillisecond = EdgeRenderer::OutputRate / 1000;
static_assert(EdgeRenderer::OutputRate % 1000 == 0, "whole samples a millisecond");
const float Span = 1.0001f / float(SamplesPerMillisecond);

// What the quick loop reads and writes (DosboxSpeaker::Impl::playQuickly).
struct Pieces {
    const float* shares;    // a cycle's index
    const uint32_t* intos;  // the entries' cycles into the millisecond, past the last one beyond
    const float *volumes, *speeds, *bases;
    int16_t* pcm;
    double* unrounded;      // or null
};
struct PieceState {
    size_t next;     // the first entry not yet played
    float w, c;      // the levels wanted and current
    uint64_t rails;  // samples ending on a rail
};

// The hot loop, also built for AVX2 and chosen when the program starts:
// the same single and double precision operations either way (no fused
// multiply-add), so the same samples.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif

// DOSBox's loop over samples [from, to) of a millisecond, from the second
// on (DosboxSpeaker::Impl::playPlainly is the loop as DOSBox has it), with
// the same single precision arithmetic for the level and its rails, and so
// the same level to the bit, quicker:
// - a piece's start is taken as the last one's end, which is where DOSBox's
//   index arrives: from the second sample on, a piece ends within twice its
//   start (the samples start at multiples of the span), where float
//   subtraction is exact;
// - the division only where the level may reach its rail;
// - the move's direction from the level wanted (known before the level);
// - a sample's terms added in another order: each is a float, nearly always
//   far above 2^-45 × 2^8, and every partial sum below 2^8, so the sums are
//   exact in double whatever the order; where a term is tiny (a level near
//   0, a piece next to a sample's end) the sum may differ in its last bit,
//   and the sample by one step where that truncates the other way.
// Entries at one index (an edge earlier than the last counts as the last)
// make pieces of no length, which change nothing.
VECTOR_CLONES void playPieces(const Pieces& in, unsigned from, unsigned to, PieceState* state) {
    constexpr float Rail = DosboxSpeaker::Rail;
    const float* const shares = in.shares;
    const uint32_t* const into = in.intos;
    auto at = [shares, into](size_t i) { return shares[into[i]]; };
    const float* const volume = in.volumes;
    const float* const speed = in.speeds;
    const float* const bases = in.bases;
    size_t next = state->next;
    float w = state->w, c = state->c;
    // The speed toward w's rail, signed: Speed·length with its sign is
    // the move DOSBox makes (a product keeps to its factors' signs).
    float toward = std::copysign(Speed, w);
    uint64_t rails = 0;
    for (unsigned k = from; k < to; ++k) {
        float index = bases[k];
        const float end = bases[k + 1];
        // The sample's sum: the level's terms, and the ramps' doubled
        // (halved once, at the end: the same sum).
        double value = 0, ramps = 0;
        if (at(next) <= index) w = volume[next], toward = speed[next++];  // an entry at the sample's start
        for (;;) {
            const float x = at(next);
            const bool entry = x < end;
            const float pieceEnd = entry ? x : end;
            const float length = pieceEnd - index;
            const float move = toward * length;
            const float difference = w - c;
            if (std::fabs(difference) > std::fabs(move) * (1 + 0x1p-20f)) {
                // Not at the rail, nor reaching it: where |difference|
                // passes Speed·length by more than rounding can make
                // up, the ramp's time > length for certain. The level
                // heads for the rail w names (the difference has its
                // sign: the level lies between the rails).
                value += double(c * length);
                ramps += double(move * length);
                c += move;
            } else if (difference == 0) {
                value += double(c * length);
            } else {
                const float time = std::fabs(difference) / Speed;
                if (time <= length) {
                    // The level reaches its rail inside the piece.
                    double sum = double(time * c) + double(time * difference / 2);
                    const float reached = index + time;
                    c = w;
                    if (reached < pieceEnd) sum += double(c * (pieceEnd - reached));
                    value += sum;
                } else {
                    value += double(c * length);
                    ramps += double(move * length);
                    c += move;
                }
            }
            if (!entry) break;
            index = pieceEnd;
            w = volume[next];
            toward = speed[next++];
        }
        value += ramps / 2;
        in.pcm[k] = int16_t(value / Span);
        if (in.unrounded) in.unrounded[k] = value / Span;
        rails += std::fabs(c) == Rail;
    }
    state->rails += rails;
    state->next = next, state->w = w, state->c = c;
}


}  // namespace

struct DosboxSpeaker::Impl {
    Impl(uint32_t cycles, bool initial, Sink s) : cyclesPerMs(cycles), level(initial), sink(std::move(s)) {
        // Each entry's index, the share of the millisecond gone by, for
        // every cycle of it (and past its end, beyond every sample's).
        share.resize(size_t(cyclesPerMs) + 1);
        for (uint32_t i = 0; i < cycles; ++i) share[i] = float(int64_t(i)) / float(cycles);
        share[cycles] = 2;
        for (size_t i = 0; i < sizeof alternate / sizeof *alternate; ++i) {
            alternate[i] = i % 2 == 0 ? Rail : -Rail;
            alternateSpeed[i] = i % 2 == 0 ? Speed : -Speed;
        }
        float base = 0;
        for (unsigned k = 0; k <= SamplesPerMillisecond; ++k, base += Span) bases[k] = base;
    }

    // Plays the entries of millisecond `millisecond` into its samples: the
    // quick way, or, where it cannot promise DOSBox's arithmetic, from the
    // same state the plain way.
    void playMillisecond() {
        intos[entryCount] = cyclesPerMs;  // past every sample's end: no entry ends a piece after the last
        // The first sample the plain way (there a piece may start where
        // float subtraction is not exact), the rest the quick way.
        const size_t next = playPlainly(0, 1, 0);
        playQuickly(1, SamplesPerMillisecond, next);
        entryCount = 0;
        ++millisecond;
    }

    // DOSBox's loop as it stands, over samples [from, to) from entry `next`:
    // the level piece by piece, a piece ending at an entry or at the end of
    // the sample. The first entry not played.
    size_t playPlainly(unsigned from, unsigned to, size_t next) {
        for (unsigned k = from; k < to; ++k) {
            float index = bases[k];
            const float end = bases[k + 1];
            double value = 0;
            while (index < end) {
                if (next < entryCount && share[intos[next]] <= index) {
                    wanted = volumes[next++];
                    continue;
                }
                const float pieceEnd = next < entryCount && share[intos[next]] < end ? share[intos[next]] : end;
                const float length = pieceEnd - index;
                const float difference = wanted - current;
                if (difference == 0) {
                    value += current * length;
                    index += length;
                    continue;
                }
                const float time = std::fabs(difference) / Speed;
                if (time <= length) {
                    // The level reaches its rail inside the piece.
                    value += time * current;
                    value += time * difference / 2;
                    index += time;
                    current = wanted;
                } else {
                    value += current * length;
                    if (difference < 0) {
                        value -= (Speed * length * length) / 2;
                        current -= Speed * length;
                    } else {
                        value += (Speed * length * length) / 2;
                        current += Speed * length;
                    }
                    index += length;
                }
            }
            pcm[k] = int16_t(value / Span);
            unrounded[k] = value / Span;
            if (current == Rail || current == -Rail) ++railSamples;
        }
        return next;
    }

    // The same sums, quicker (playPieces), over samples [from, to) from
    // entry `next`.
    void playQuickly(unsigned from, unsigned to, size_t next) {
        const Pieces in{share.data(), intos, volumes, speeds, bases, pcm, unroundedSink ? unrounded : nullptr};
        PieceState s{next, wanted, current, 0};
        playPieces(in, from, to, &s);
        wanted = s.w, current = s.c;
        railSamples += s.rails;
    }

    void emit(size_t count) {
        count = size_t(std::min<uint64_t>(count, limit - emitted));
        if (count > 0 && unroundedSink) unroundedSink(unrounded, count);
        if (count > 0) sink(pcm, count);
        emitted += count;
    }

    void playUntil(uint64_t ms) {
        while (millisecond < ms) {
            playMillisecond();
            emit(SamplesPerMillisecond);
        }
        millisecondEnd = (millisecond + 1) * cyclesPerMs;
    }

    // Edges at at(0), at(1), ... at(count - 1), in time order.
    template <typename At>
    void add(At at, size_t count) {
        edgeCount += count;
        uint32_t* const into = intos;
        float* const volume = volumes;
        float* const speed = speeds;
        uint64_t last = lastCycle;
        for (size_t e = 0; e < count;) {
            const uint64_t start = millisecond * cyclesPerMs, end = millisecondEnd;
            size_t n = entryCount;
            float next = level ? -Rail : Rail;  // the next edge's volume
            size_t taken = 0;
            uint64_t cycle = 0;
            for (; e < count; ++e, ++taken) {
                cycle = std::max(at(e), last);
                if (cycle >= end) break;
                last = cycle;
                if (n < EntriesPerMillisecond)
                    into[n] = uint32_t(cycle - start), volume[n] = next, speed[n++] = next > 0 ? Speed : -Speed;
                next = -next;
            }
            dropped += taken - (n - entryCount);
            entryCount = n;
            level = level != (taken % 2 != 0);
            lastCycle = last;
            if (e < count) playUntil(cycle / cyclesPerMs);  // (no division while in the millisecond)
        }
    }

    // A routine call's edges, at base + offsets[i]: at once where they are in
    // time order, after the last edge and all in the current millisecond
    // with room for them (nearly always), else one by one.
    void addCall(uint64_t base, const uint32_t* offsets, size_t count) {
        if (count == 0) return;
        const uint64_t start = millisecond * cyclesPerMs, first = base + offsets[0], last = base + offsets[count - 1];
        if (first >= lastCycle && first >= start && last < millisecondEnd && entryCount + count <= EntriesPerMillisecond &&
            inOrder(offsets, count)) {
            // All of them inside the millisecond: cycles into it below its
            // length, well inside 32 bits.
            const uint32_t into = uint32_t(base - start);
            uint32_t* const to = intos + entryCount;
            size_t e = 0;
#ifdef __SSE2__
            const __m128i add = _mm_set1_epi32(int32_t(into));
            for (; e + 4 <= count; e += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + e),
                                 _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + e)), add));
#endif
            for (; e < count; ++e) to[e] = into + offsets[e];
            std::memcpy(volumes + entryCount, alternate + (level ? 1 : 0), count * sizeof *volumes);
            std::memcpy(speeds + entryCount, alternateSpeed + (level ? 1 : 0), count * sizeof *speeds);
            entryCount += count;
            edgeCount += count;
            level = level != (count % 2 != 0);
            lastCycle = last;
            return;
        }
        add([base, offsets](size_t e) { return base + offsets[e]; }, count);
    }

    // Whether offsets[0..count) never go back.
    static bool inOrder(const uint32_t* offsets, size_t count) {
        size_t e = 1;
        uint32_t back = 0;
#ifdef __SSE2__
        // Four at a time: each against the one before (unsigned, by the sign
        // bit flipped).
        const __m128i flip = _mm_set1_epi32(INT32_MIN);
        __m128i any = _mm_setzero_si128();
        for (; e + 4 <= count; e += 4) {
            const __m128i now = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + e)), flip);
            const __m128i before = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + e - 1)), flip);
            any = _mm_or_si128(any, _mm_cmplt_epi32(now, before));
        }
        back = uint32_t(_mm_movemask_epi8(any));
#endif
        for (; e < count; ++e) back |= offsets[e] < offsets[e - 1];
        return back == 0;
    }

    const uint64_t cyclesPerMs;
    bool level;
    Sink sink;
    // The current millisecond's entries, the first entryCount: when each one
    // is (its index from the table), the volume it asks for and the speed
    // toward it.
    uint32_t intos[EntriesPerMillisecond + 1];  // cycles into the millisecond
    float volumes[EntriesPerMillisecond], speeds[EntriesPerMillisecond];
    size_t entryCount = 0;
    std::vector<float> share;  // a cycle's index, by cycles into the millisecond
    float alternate[EntriesPerMillisecond + 1];  // the rails in turn, from the upper
    float alternateSpeed[EntriesPerMillisecond + 1];  // the speeds toward them
    float bases[SamplesPerMillisecond + 1];  // where each sample starts, as DOSBox adds up the spans
    int16_t pcm[SamplesPerMillisecond];
    double unrounded[SamplesPerMillisecond];  // for the tests' sink
    UnroundedSink unroundedSink;
    uint64_t millisecond = 0;
    uint64_t millisecondEnd = cyclesPerMs;  // the first cycle after the current millisecond
    uint64_t lastCycle = 0;
    float wanted = 0, current = 0;
    uint64_t limit = UINT64_MAX;
    uint64_t emitted = 0, edgeCount = 0, dropped = 0, railSamples = 0;
};

DosboxSpeaker::DosboxSpeaker(uint32_t cyclesPerMillisecond, bool initialLevel, Sink sink)
    : impl_(new Impl(cyclesPerMillisecond, initialLevel, std::move(sink))) {}

DosboxSpeaker::~DosboxSpeaker() = default;

void DosboxSpeaker::addEdges(const uint64_t* cycles, size_t count) {
    impl_->add([cycles](size_t e) { return cycles[e]; }, count);
}

void DosboxSpeaker::addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t /*key*/) {
    impl_->addCall(base, offsets, count);
}

void DosboxSpeaker::renderBefore(uint64_t cycle) {
    // A later edge before it counts as at it.
    impl_->lastCycle = std::max(cycle, impl_->lastCycle);
    impl_->playUntil(impl_->lastCycle / impl_->cyclesPerMs);
}

void DosboxSpeaker::finish(uint64_t cycle) {
    cycle = std::max(cycle, impl_->lastCycle);
    impl_->limit = (cycle * SamplesPerMillisecond + impl_->cyclesPerMs / 2) / impl_->cyclesPerMs;
    // The millisecond the sound ends in is played whole, and cut.
    impl_->playUntil(cycle / impl_->cyclesPerMs + 1);
}

uint64_t DosboxSpeaker::edges() const { return impl_->edgeCount; }
uint64_t DosboxSpeaker::samplesEmitted() const { return impl_->emitted; }
uint64_t DosboxSpeaker::clippedSamples() const { return impl_->railSamples; }
const std::string& DosboxSpeaker::failure() const {
    static const std::string none;
    return none;
}
uint64_t DosboxSpeaker::droppedEdges() const { return impl_->dropped; }
void DosboxSpeaker::onUnrounded(UnroundedSink sink) { impl_->unroundedSink = std::move(sink); }

}  // namespace sim
