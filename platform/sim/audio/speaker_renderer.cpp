#include "audio/speaker_renderer.h"

#include "audio/audio_renderer.h"
#include "audio/dosbox_speaker.h"
#include "audio/staging_speaker.h"

namespace sim {

std::unique_ptr<EdgeRenderer> makeSpeakerRenderer(uint64_t cpuClockHz, uint32_t dosboxCycles, bool initialLevel,
                                                  EdgeRenderer::Sink sink) {
    if (dosboxCycles & StagingSpeakerFlag)
        return std::unique_ptr<EdgeRenderer>(
            new StagingSpeaker(dosboxCycles & ~StagingSpeakerFlag, initialLevel, std::move(sink)));
    if (dosboxCycles != 0) return std::unique_ptr<EdgeRenderer>(new DosboxSpeaker(dosboxCycles, initialLevel, std::move(sink)));
    return std::unique_ptr<EdgeRenderer>(new AudioRenderer(cpuClockHz, initialLevel, std::move(sink)));
}

}  // namespace sim
