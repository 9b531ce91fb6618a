#include "audio/audio_renderer_impl.h"

#include <cmath>
#include <cstring>
#include <stdexcept>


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
// -105 dB of a full travel, -108 dB of full scale with OutputGain: under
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


// 3rd-order Butterworth by the bilinear transform, prewarped at the cutoff:
// a first-order section and a second-order one with Q = 1.
static_assert(SpeakerSound::FilterOrder == 3, "the speaker's filters are built of these sections");
void butterworth3(double cutoffHz, double rateHz, bool highPass, Section* first, Section* second) {
    const double k = std::tan(M_PI * cutoffHz / rateHz);
    first->a1 = (k - 1) / (k + 1);
    if (highPass) {
        first->b0 = 1 / (k + 1);
        first->b1 = -first->b0;
    } else {
        first->b0 = k / (k + 1);
        first->b1 = first->b0;
    }
    const double q = 1.0;
    const double norm = 1 / (1 + k / q + k * k);
    second->a1 = 2 * (k * k - 1) * norm;
    second->a2 = (1 - k / q + k * k) * norm;
    if (highPass) {
        second->b0 = norm;
        second->b1 = -2 * norm;
        second->b2 = norm;
    } else {
        second->b0 = k * k * norm;
        second->b1 = 2 * second->b0;
        second->b2 = second->b0;
    }
}

}  // namespace

AudioRenderer::Impl::Impl(uint64_t clockHz, bool initialLevel, Sink s, EdgeKernel kernel)
    : kernels(kernelsFor(kernel)), clockHz(clockHz), level(initialLevel), sink(std::move(s)) {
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

    Section highFirst, lowFirst;
    butterworth3(SpeakerSound::HighPassHz, OutputRate, true, &highFirst, &response[1]);
    butterworth3(SpeakerSound::LowPassHz, OutputRate, false, &lowFirst, &response[2]);
    // The two first-order sections as one second-order section.
    Section& both = response[0];
    both.b0 = highFirst.b0 * lowFirst.b0;
    both.b1 = highFirst.b0 * lowFirst.b1 + highFirst.b1 * lowFirst.b0;
    both.b2 = highFirst.b1 * lowFirst.b1;
    both.a1 = highFirst.a1 + lowFirst.a1;
    both.a2 = highFirst.a1 * lowFirst.a1;
}

AudioRenderer::Impl::~Impl() {
    if (resampler != nullptr) soxr_delete(resampler);
}

AudioRenderer::EdgeKernel AudioRenderer::Impl::bestKernel() {
#if VOXBEEP_X86_VECTORS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return EdgeKernel::Avx512;
    if (__builtin_cpu_supports("avx2")) return EdgeKernel::Avx2;
#endif
    return EdgeKernel::Generic;
}

// One way's code for every stage, the generic code where a way has none.
AudioRenderer::Impl::Kernels AudioRenderer::Impl::kernelsFor(EdgeKernel kernel) {
    if (kernel > bestEdgeKernel()) kernel = bestEdgeKernel();
#if VOXBEEP_X86_VECTORS
    if (kernel == EdgeKernel::Avx512) return Kernels{&addChunkAvx512, &positionsAvx512, &integrateAvx512, &settleAvx512};
    if (kernel == EdgeKernel::Avx2) return Kernels{&addChunkAvx2, &positionsAvx2, &integrateGeneric, &settleAvx2};
#endif
    return Kernels{nullptr, nullptr, &integrateGeneric, &settleGeneric};
}

AudioRenderer::EdgeKernel AudioRenderer::bestEdgeKernel() {
    static const EdgeKernel best = Impl::bestKernel();
    return best;
}

AudioRenderer::AudioRenderer(uint64_t cpuClockHz, bool initialLevel, Sink sink, EdgeKernel kernel)
    : impl_(new Impl(cpuClockHz, initialLevel, std::move(sink), kernel)) {}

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
