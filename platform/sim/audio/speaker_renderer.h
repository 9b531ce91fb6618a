// The renderers of the speaker's sound: a piece of the simulated PC of its
// own (the simpc_render library), so that only what renders
// sound links it; the machine is handed makeSpeakerRenderer.
#pragma once

#include "audio/edge_renderer.h"

namespace sim {

// A RendererMaker (audio/edge_renderer.h): DOSBox's speaker on a model with
// `dosboxCycles` (audio/dosbox_speaker.h), DOSBox Staging's where it carries
// StagingSpeakerFlag (audio/staging_speaker.h), else a PC's cone
// (audio/audio_renderer.h).
std::unique_ptr<EdgeRenderer> makeSpeakerRenderer(uint64_t cpuClockHz, uint32_t dosboxCycles, bool initialLevel,
                                                  EdgeRenderer::Sink sink);

}  // namespace sim
