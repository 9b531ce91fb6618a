#include "devices/speaker.h"

#include <vector>

#include "host_audio/audio_output.h"

namespace sim {

namespace {

// Edges wait here until a batch is full, so that the renderer runs over many
// at a time.
constexpr size_t EdgeBatch = 1024;
// How often the sound device gets the sound so far: pacing to real time
// needs a steady supply even while the cone stands still.
constexpr uint64_t DeviceRenderHz = 100;

}  // namespace

struct Speaker::Impl {
    std::vector<uint64_t> edges = std::vector<uint64_t>(EdgeBatch);
    std::unique_ptr<AudioOutput> output;       // nullptr: a sink of the caller's, or no sound
    std::unique_ptr<EdgeRenderer> renderer;    // nullptr: no sound
    uint64_t renderInterval = UINT64_MAX;      // cycles between renders, for the device
    std::ostream* diagnostics = nullptr;       // where trouble is said, if anywhere
    bool finished = false;
    bool fileLost = false;                     // the WAV file asked for could not be created
    bool renderFailed = false;                 // the sound could not be rendered: it is lost

    // A renderer that stopped is said once; a WAV file is then not made.
    void checkRenderer() {
        if (!renderer || renderer->failure().empty()) return;
        loseSound(renderer->failure());
    }
    // The cone moved with an output and nothing to render it: the same loss.
    void checkUnrendered(size_t edges) {
        if (!renderer && output && edges != 0) loseSound("this program has no sound renderer");
    }
    void loseSound(const std::string& reason) {
        if (renderFailed) return;
        renderFailed = true;
        if (diagnostics != nullptr)
            *diagnostics << "cannot render the sound (" << reason << "); going on without sound\n";
        if (output) output->abandon();
    }
};

Speaker::Speaker(const std::string& output, uint64_t cpuClockHz, uint8_t initialPort61, RendererMaker makeRenderer,
                 std::ostream& diagnostics, const InputCheck& isInput, SoundDeviceOpener openDevice,
                 SpeakerModel model, int sourceMode)
    : impl_(new Impl) {
    start(initialPort61);
    impl_->diagnostics = &diagnostics;
    std::string error;
    if (output == "none") return;
    if (output.empty() || output == "audio") {
        if (openDevice != nullptr) impl_->output = openDevice(SampleRate, diagnostics, &error);
        else error = "this program has no sound output";
        if (!impl_->output) {
            diagnostics << "no sound device (" << error << "); set PC_SPEAKER=file.wav to render to a file\n";
            return;
        }
        impl_->renderInterval = cpuClockHz / DeviceRenderHz;
        renderDueCycle_ = impl_->renderInterval;
    } else {
        impl_->output = openWavFile(output, SampleRate, diagnostics, &error, isInput, RiffSizeLimit, sourceMode);
        if (!impl_->output) {
            diagnostics << "cannot create sound file " << output << " (" << error << "); going on without sound\n";
            impl_->fileLost = true;
            return;
        }
    }
    if (makeRenderer == nullptr) return;
    AudioOutput* sink = impl_->output.get();
    impl_->renderer = makeRenderer(cpuClockHz, model, coneLevel(initialPort61),
                                   [sink](const int16_t* samples, size_t count) { sink->write(samples, count); });
    impl_->checkRenderer();
}

Speaker::Speaker(SampleSink sink, uint64_t cpuClockHz, uint8_t initialPort61, RendererMaker makeRenderer,
                 SpeakerModel model)
    : impl_(new Impl) {
    start(initialPort61);
    impl_->renderer = makeRenderer(cpuClockHz, model, coneLevel(initialPort61), std::move(sink));
}

Speaker::~Speaker() = default;

void Speaker::start(uint8_t initialPort61) {
    level_ = coneLevel(initialPort61);
    edgeCursor_ = impl_->edges.data();
    edgeEnd_ = edgeCursor_ + impl_->edges.size();
}

bool Speaker::validOutput(const std::string& output, std::string* error) {
    if (output.empty() || output == "audio" || output == "none") return true;
    if (isWavFile(output)) return true;
    if (error) *error = "PC_SPEAKER must be audio, none, - (standard output) or a path ending in .wav: " + output;
    return false;
}

void Speaker::flush(uint64_t cycle) {
    const size_t count = size_t(edgeCursor_ - impl_->edges.data());
    edgeCursor_ = impl_->edges.data();
    if (impl_->finished) return;
    impl_->checkUnrendered(count);
    if (!impl_->renderer) return;
    impl_->renderer->addEdges(impl_->edges.data(), count);
    if (cycle >= renderDueCycle_) {
        impl_->renderer->renderBefore(cycle);
        renderDueCycle_ = cycle + impl_->renderInterval;
    }
    impl_->checkRenderer();
}

// More moves than the batch has room for: the batch first, then the moves
// straight to the renderer.
void Speaker::addMoves(uint64_t entry, const uint32_t* offsets, size_t count, uint64_t key) {
    const size_t waiting = size_t(edgeCursor_ - impl_->edges.data());
    edgeCursor_ = impl_->edges.data();
    if (impl_->finished) return;
    impl_->checkUnrendered(waiting + count);
    if (!impl_->renderer) return;
    if (waiting != 0) impl_->renderer->addEdges(impl_->edges.data(), waiting);
    impl_->renderer->addEdgesAfter(entry, offsets, count, key);
}

void Speaker::finish(uint64_t cycle) {
    if (impl_->finished) return;
    flush(cycle);
    impl_->finished = true;
    renderDueCycle_ = UINT64_MAX;
    if (impl_->renderer) impl_->renderer->finish(cycle);
    impl_->checkRenderer();
    if (impl_->output) impl_->output->drain();
}

bool Speaker::outputFailed() const {
    return impl_->fileLost || impl_->renderFailed || (impl_->output && impl_->output->failed());
}

Speaker::Statistics Speaker::statistics() const {
    Statistics s;
    if (impl_->renderer) {
        s.edges = impl_->renderer->edges();
        s.samples = impl_->renderer->samplesEmitted();
        s.clippedSamples = impl_->renderer->clippedSamples();
    }
    return s;
}

}  // namespace sim
