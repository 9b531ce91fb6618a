#include "audio/speaker_renderer.h"

#include "audio/audio_renderer.h"
#include "audio/dosbox_speaker.h"
#include "audio/staging_speaker.h"

namespace sim {

std::unique_ptr<EdgeRenderer> makeSpeakerRenderer(uint64_t cpuClockHz, SpeakerModel speaker, bool initialLevel,
                                                  EdgeRenderer::Sink sink) {
    switch (speaker.kind) {
    case SpeakerModel::Staging:
        return std::unique_ptr<EdgeRenderer>(
            new StagingSpeaker(speaker.cyclesPerMillisecond, initialLevel, std::move(sink)));
    case SpeakerModel::Dosbox:
        return std::unique_ptr<EdgeRenderer>(
            new DosboxSpeaker(speaker.cyclesPerMillisecond, initialLevel, std::move(sink)));
    case SpeakerModel::Cone:
        break;
    }
    return std::unique_ptr<EdgeRenderer>(new AudioRenderer(cpuClockHz, initialLevel, std::move(sink)));
}

}  // namespace sim
