// The PC cone's renderer inside (audio/audio_renderer.h): its state and the
// code that every way of adding edges shares. Each vector way's code is in a
// file of its own (audio/edge_kernels_avx2.cpp, audio/edge_kernels_avx512.cpp),
// built for that instruction set alone; a renderer keeps the way it was made
// with.
#pragma once

#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_renderer.h"

// The vector kernels are x86's (chosen at run time by what the processor
// has); elsewhere the generic loops alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define VOXBEEP_X86_VECTORS 1
#else
#define VOXBEEP_X86_VECTORS 0
#endif

namespace sim {
namespace cone {

constexpr int WeightBits = 24;
constexpr int64_t WeightOne = int64_t(1) << WeightBits;
constexpr size_t Block = 2048;  // intermediate samples rendered at a time
constexpr size_t History = 3;   // slots before a block whose weights reach into it
constexpr size_t Tail = 1;      // the slot just after a block

typedef float Floats __attribute__((vector_size(16)));
typedef int32_t Ints __attribute__((vector_size(16)));
constexpr unsigned Decimation = AudioRenderer::IntermediateRate / AudioRenderer::OutputRate;
// A full cone travel's share of full scale (speaker_facts.h says why).
constexpr double OutputGain = SpeakerSound::OutputGain;

// One second-order section, transposed direct form II.
struct Section {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    double run(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

}  // namespace cone

using namespace cone;

struct AudioRenderer::Impl {
    Impl(uint64_t clockHz, bool initialLevel, Sink s, EdgeKernel kernel);
    ~Impl();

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
        if (kernels.edge == nullptr) {
            addEdgesOneByOne(cycleAt, count);
            return;
        }
        uint64_t last = lastCycle;
        for (size_t done = 0; done < count;) {
            const size_t n = std::min(count - done, Chunk);
            size_t e = 0;
            if (kernels.positions != nullptr)
                e = kernels.positions(*this, after, offsets != nullptr ? offsets + done : nullptr,
                                   cycles != nullptr ? cycles + done : nullptr, n, &last);
            for (; e < n; ++e) {
                const uint64_t cycle = std::max(cycleAt(done + e), last);
                last = cycle;
                position(cycle, &chunkIndices[e], &chunkFractions[e]);
            }
            kernels.edge(*this, n);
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
    // The positions of edges after + offsets[0..n), or at cycles[0..n), eight
    // or four at a time (edge_kernels_avx512.cpp, edge_kernels_avx2.cpp); how many it did.
    __attribute__((target("avx512f"))) static size_t positionsAvx512(Impl& r, uint64_t after, const uint32_t* offsets,
                                                                     const uint64_t* cycles, size_t n, uint64_t* last);
    __attribute__((target("avx2"))) static size_t positionsAvx2(Impl& r, uint64_t after, const uint32_t* offsets,
                                                                const uint64_t* cycles, size_t n, uint64_t* last);
#endif
    using PositionCode = size_t (*)(Impl&, uint64_t, const uint32_t*, const uint64_t*, size_t, uint64_t*);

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
    // A chunk's edges, four to a vector where all four fall in the run.
    __attribute__((target("avx512f"))) void addChunkByFours(size_t n);
    __attribute__((target("avx512f"))) static void addChunkAvx512(Impl& r, size_t n);
    __attribute__((target("avx2"))) static void addChunkAvx2(Impl& r, size_t n);
#endif

    // The widest way of adding edges this processor has, and each way's code.
    static EdgeKernel bestKernel();
    struct Kernels;
    static Kernels kernelsFor(EdgeKernel kernel);

    static constexpr size_t Chunk = 256;  // edges positioned at a time
    uint64_t chunkIndices[Chunk] = {};
    uint32_t chunkFractions[Chunk] = {};
    using EdgeKernelCode = void (*)(Impl&, size_t);
    Run run;

    // The run so far settled, before its slots are rendered.
    void endRun() {
        if (run.first != UINT64_MAX) settleRun(run.first, run.latest);
        run = Run();
    }

    // The slots first..latest take their edges' weights: the differences of
    // the running sums at their last edges. Weights land on samples index + 1
    // to index + 4; base never passes index + 1 (see renderBefore).
    void settleRun(uint64_t first, uint64_t latest) { kernels.settle(*this, first, latest); }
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
    // with edges alone.
    __attribute__((target("avx512f,avx512bw"))) static void settleAvx512(Impl& r, uint64_t first, uint64_t latest);
    __attribute__((target("avx2"))) static void settleAvx2(Impl& r, uint64_t first, uint64_t latest);
#endif
    using SettleCode = void (*)(Impl&, uint64_t, uint64_t);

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
        sum = kernels.integrate(planes.data() + History, intermediate.data(), sum);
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
    __attribute__((target("avx512f"))) static int32_t integrateAvx512(const Ints* p, float* out, int32_t running);
#endif
    using IntegrateCode = int32_t (*)(const Ints*, float*, int32_t);
    // One way of adding edges: its code for each stage (null where the
    // generic code serves); a renderer keeps the way it was made with.
    struct Kernels {
        EdgeKernelCode edge;  // null: addEdgesOneByOne
        PositionCode positions;
        IntegrateCode integrate;
        SettleCode settle;
    };
    Kernels kernels;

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

}  // namespace sim
