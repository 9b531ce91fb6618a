// A renderer that stops in the middle of a render: the program is told once,
// goes on without sound and fails; the WAV file of that name stays as it was.
// A renderer of the test's own, in front of the speaker's, stops on request.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "file_safety_support.h"
#include "audio/speaker_renderer.h"
#include "devices/speaker.h"

namespace {

using namespace safety_test;

// The renderer's calls so far, and the one at which it stops (-1: never).
int callsMade = 0;
int failingCall = -1;

class StoppingRenderer : public sim::EdgeRenderer {
public:
    StoppingRenderer(uint64_t clockHz, bool level, Sink sink)
        : inner_(sim::makeSpeakerRenderer(clockHz, sim::SpeakerModel{}, level, [this, sink](const int16_t* s, size_t n) {
              if (failure_.empty()) sink(s, n);
          })) {
        call();
    }
    void addEdges(const uint64_t* cycles, size_t count) override {
        if (call()) inner_->addEdges(cycles, count);
    }
    void addEdgesAfter(uint64_t base, const uint32_t* offsets, size_t count, uint64_t key) override {
        if (call()) inner_->addEdgesAfter(base, offsets, count, key);
    }
    void renderBefore(uint64_t cycle) override {
        if (call()) inner_->renderBefore(cycle);
    }
    void finish(uint64_t cycle) override {
        if (call()) inner_->finish(cycle);
    }
    uint64_t edges() const override { return inner_->edges(); }
    uint64_t samplesEmitted() const override { return inner_->samplesEmitted(); }
    uint64_t clippedSamples() const override { return inner_->clippedSamples(); }
    const std::string& failure() const override { return failure_; }

private:
    bool call() {
        if (callsMade++ == failingCall) failure_ = "planted failure";
        return failure_.empty();
    }
    std::unique_ptr<sim::EdgeRenderer> inner_;
    std::string failure_;
};

std::unique_ptr<sim::EdgeRenderer> makeStopping(uint64_t clockHz, sim::SpeakerModel, bool level, sim::EdgeRenderer::Sink sink) {
    return std::unique_ptr<sim::EdgeRenderer>(new StoppingRenderer(clockHz, level, std::move(sink)));
}

constexpr uint64_t Clock = 4772727;

// Two seconds of a 1 kHz tone into dir/out.wav, the renderer stopping at
// call `failing`; whether the speaker says the sound was lost.
bool render(const ScratchDir& dir, int failing, std::string* report) {
    callsMade = 0;
    failingCall = failing;
    std::ostringstream said;
    bool failed;
    {
        sim::Speaker speaker((dir / "out.wav").string(), Clock, 0x48, makeStopping, said);
        const uint64_t half = Clock / 2000;
        for (uint64_t k = 0; k < 4000; ++k) speaker.port61Written(k * half, (k & 1) ? 0x48 : 0x4A);
        speaker.finish(4000 * half);
        failed = speaker.outputFailed();
    }
    *report = said.str();
    return failed;
}

TEST(RenderFailureTest, ARendererThatStopsIsReportedOnceAndKeepsTheOlderFile) {
    int calls = 0;
    {
        ScratchDir dir;
        std::string report;
        ASSERT_FALSE(render(dir, -1, &report)) << report;
        calls = callsMade;
        ASSERT_GT(calls, 4);
    }
    // At its making, in the middle, and at the last call, the end of the sound.
    for (int failing : {0, calls / 2, calls - 1}) {
        SCOPED_TRACE(failing);
        ScratchDir dir;
        const std::vector<uint8_t> older = {'o', 'l', 'd'};
        writeFile(dir / "out.wav", older);
        std::string report;
        EXPECT_TRUE(render(dir, failing, &report));
        EXPECT_EQ(report, "cannot render the sound (planted failure); going on without sound\n");
        EXPECT_EQ(readFile(dir / "out.wav"), older);
    }
}

}  // namespace
