// The renderer's ways of adding edges (with and without vector instructions)
// give the same samples, and the samples it has always given: a WAV file
// renders the same whatever the processor that makes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/audio_renderer.h"

namespace {

using sim::AudioRenderer;

// A hash of every sample rendered from a stream that takes each of the
// renderer's paths: calls of moves short and long (past a chunk of 256, a
// tail of one to three), several edges to an intermediate sample and long
// silences, offsets out of time order and edges before the last one seen
// (both count as the last), and renders between.
uint64_t renderedHash(uint64_t clockHz, AudioRenderer::EdgeKernel kernel) {
    uint64_t hash = 14695981039346656037ull;
    uint64_t samples = 0;
    {
        AudioRenderer renderer(clockHz, true, [&](const int16_t* s, size_t count) {
            for (size_t i = 0; i < count; ++i) hash = (hash ^ uint16_t(s[i])) * 1099511628211ull;
            samples += count;
        }, kernel);
        uint32_t noise = 1;
        auto next = [&noise](uint32_t range) {
            noise = noise * 1664525u + 1013904223u;
            return (noise >> 8) % range;
        };
        uint64_t cycle = 1000;
        std::vector<uint32_t> offsets;
        std::vector<uint64_t> cycles;
        for (int call = 0; call < 3000; ++call) {
            const uint32_t count = call % 7 == 0 ? 250 + next(300) : 1 + next(140);
            const uint32_t spacing = call % 5 == 0 ? 3 : 20 + next(40);
            offsets.clear();
            uint32_t at = next(50);
            for (uint32_t i = 0; i < count; ++i) offsets.push_back(at += next(2 * spacing));
            if (call % 97 == 5) std::swap(offsets[count / 2], offsets[count - 1]);
            const uint64_t base = call % 89 == 3 ? cycle - 30 : cycle;  // from before the last edge
            if (call % 3 == 0) {
                cycles.clear();
                for (uint32_t offset : offsets) cycles.push_back(base + offset);
                renderer.addEdges(cycles.data(), cycles.size());
            } else {
                renderer.addEdgesAfter(base, offsets.data(), offsets.size());
            }
            cycle = base + offsets.back() + next(400);
            if (call % 11 == 0) renderer.renderBefore(cycle);
            if (call % 401 == 0) cycle += clockHz / 20;  // a silence of many blocks
        }
        renderer.finish(cycle + 1000);
    }
    return hash ^ samples;
}

// The 8088's clock and a 386's, through one way of adding edges: the
// figures the scalar renderer has always given. A way the processor lacks
// cannot run here, and the test says so rather than pass.
void expectTheSamplesAsEver(AudioRenderer::EdgeKernel kernel, const char* name) {
    if (kernel > AudioRenderer::bestEdgeKernel())
        GTEST_SKIP() << "this processor has no " << name << ": the " << name << " kernels went unchecked";
    const struct {
        uint64_t clockHz;
        uint64_t hash;
    } cases[] = {{4772727, 3398359772525107765ull}, {33000000, 10878512001369232049ull}};
    for (const auto& c : cases) EXPECT_EQ(renderedHash(c.clockHz, kernel), c.hash) << "clock " << c.clockHz;
}

TEST(AudioRenderer, TheGenericCodeGivesTheSamplesAsEver) {
    expectTheSamplesAsEver(AudioRenderer::EdgeKernel::Generic, "generic");
}
TEST(AudioRenderer, TheAvx2KernelsGiveTheSamplesAsEver) {
    expectTheSamplesAsEver(AudioRenderer::EdgeKernel::Avx2, "AVX2");
}
TEST(AudioRenderer, TheAvx512KernelsGiveTheSamplesAsEver) {
    expectTheSamplesAsEver(AudioRenderer::EdgeKernel::Avx512, "AVX-512");
}

}  // namespace
