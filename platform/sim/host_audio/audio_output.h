// Where the speaker's rendered samples go: the default sound device, paced
// to real time (host_audio/sound_device.h: SDL2, linked into the player alone), or
// a WAV file (written here, with no library).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace sim {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Mono 16-bit samples at the rate the output was opened with.
    virtual void write(const int16_t* samples, size_t count) = 0;
    // After the last write: plays out what is queued, or completes the file.
    virtual void drain() = 0;
    // The sound cannot be completed (the caller says why): a file is not
    // made, the old one of that name stays.
    virtual void abandon() {}
    // Whether sound that was meant to be kept was lost (a WAV file that could
    // not be written whole): the run then ends with a failing status.
    virtual bool failed() const { return false; }
};

// Whether a file is one the run reads, which no output may replace; `name`
// gets its name.
using InputCheck = std::function<bool(const struct stat& file, std::string* name)>;

// The name of standard output where a file is named: "-".
constexpr const char* StandardOutputName = "-";

// For PC_SPEAKER=-: the WAV file takes the host's standard output, and the
// program's own standard output goes to the error stream from now on. False
// when the descriptors cannot be moved.
bool giveStandardOutputToSound();

// RIFF's sizes are 32 bits: a file longer than this is RF64.
constexpr uint64_t RiffSizeLimit = 0xFFFFFFFF;

// Opens the default sound device: nullptr, with the reason in `error`, when
// none can be opened. Later trouble (a device that stops playing) is reported
// once on `diagnostics`, and the sound is dropped from then on. A program
// without sound output has none of these (nullptr).
using SoundDeviceOpener = std::unique_ptr<AudioOutput> (*)(unsigned rate, std::ostream& diagnostics,
                                                           std::string* error);

// The WAV file is written as a user's file (hostfiles::ReplacingFile):
// beside the path, unnamed until it is complete and on the medium, so that a
// failure leaves an older file of that name as it was, with the older file's
// permissions. The name must not be a symbolic link, anything but a regular
// file, or a file `isInput` names. "-" is standard output, where a pipe gets
// a stream's placeholder sizes (0x7FFFF000 bytes of data, as sox and
// espeak-ng write them). The format chunk is plain PCM; a file
// whose RIFF size would pass `riffLimit` becomes RF64. A new file is no
// more readable than `sourceMode`, the permissions of what the sound is made
// from (-1: nothing in particular).
std::unique_ptr<AudioOutput> openWavFile(const std::string& path, unsigned rate, std::ostream& diagnostics,
                                         std::string* error, const InputCheck& isInput = nullptr,
                                         uint64_t riffLimit = RiffSizeLimit, int sourceMode = -1);

}  // namespace sim
