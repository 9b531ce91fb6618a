// The default sound device through SDL2, paced to real time. Its own piece
// of the simulated PC (the simpc_sound library), so that only a program that
// plays sound links SDL.
#pragma once

#include "host_audio/audio_output.h"

namespace sim {

// A SoundDeviceOpener (host_audio/audio_output.h).
std::unique_ptr<AudioOutput> openSoundDevice(unsigned rate, std::ostream& diagnostics, std::string* error);

}  // namespace sim
