// The renderers of the speaker's sound: a piece of the simulated PC of its
// own (the simpc_render library), so that only what renders
// sound links it; the machine is handed makeSpeakerRenderer.
#pragma once

#include "audio/edge_renderer.h"

namespace sim {

// A RendererMaker (audio/edge_renderer.h): a PC's cone (audio/audio_renderer.h),
// DOSBox's speaker (audio/dosbox_speaker.h) or DOSBox Staging's
// (audio/staging_speaker.h), as `speaker` says.
std::unique_ptr<EdgeRenderer> makeSpeakerRenderer(uint64_t cpuClockHz, SpeakerModel speaker, bool initialLevel,
                                                  EdgeRenderer::Sink sink);

}  // namespace sim
