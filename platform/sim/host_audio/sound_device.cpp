// The default sound device through SDL2, paced to real time: the one piece
// of the simulated PC that uses SDL. SDL and the dozens of libraries it links
// are loaded when a device is opened, not at every start: a render to a file
// or a program without sound starts without them.
#include "host_audio/sound_device.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace sim {

namespace {

void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// alsa-lib prints its own complaints on stderr when SDL probes a machine
// without a sound card; the one message the caller gives says it all.
void silenceAlsa() {
    using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetErrorHandler = int (*)(ErrorHandler);
    static bool done = false;
    if (done) return;
    done = true;
    // Kept open: SDL loads the same library, and the handler must stay.
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) library = dlopen("libasound.so.2", RTLD_NOW);
    if (library == nullptr) return;
    if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(library, "snd_lib_error_set_handler")))
        set(ignoreAlsaError);
}

// The part of SDL the device uses, loaded once.
struct Sdl {
    decltype(&SDL_InitSubSystem) InitSubSystem;
    decltype(&SDL_QuitSubSystem) QuitSubSystem;
    decltype(&SDL_GetError) GetError;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&SDL_QueueAudio) QueueAudio;
    decltype(&SDL_GetQueuedAudioSize) GetQueuedAudioSize;
    decltype(&SDL_ClearQueuedAudio) ClearQueuedAudio;
    decltype(&SDL_GetAudioDeviceStatus) GetAudioDeviceStatus;
    decltype(&SDL_GetTicks) GetTicks;
    decltype(&SDL_Delay) Delay;
};

// SDL's entry points, or nullptr and why not. The library stays loaded.
const Sdl* loadSdl(std::string* error) {
    static Sdl sdl;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            failure = why != nullptr ? why : "cannot load libSDL2-2.0.so.0";
        }
        auto resolve = [&](auto* entry, const char* name) {
            if (library == nullptr) return;
            void* address = dlsym(library, name);
            if (address == nullptr && failure.empty()) failure = std::string("libSDL2-2.0.so.0 has no ") + name;
            *entry = reinterpret_cast<std::remove_reference_t<decltype(*entry)>>(address);
        };
        resolve(&sdl.InitSubSystem, "SDL_InitSubSystem");
        resolve(&sdl.QuitSubSystem, "SDL_QuitSubSystem");
        resolve(&sdl.GetError, "SDL_GetError");
        resolve(&sdl.OpenAudioDevice, "SDL_OpenAudioDevice");
        resolve(&sdl.CloseAudioDevice, "SDL_CloseAudioDevice");
        resolve(&sdl.PauseAudioDevice, "SDL_PauseAudioDevice");
        resolve(&sdl.QueueAudio, "SDL_QueueAudio");
        resolve(&sdl.GetQueuedAudioSize, "SDL_GetQueuedAudioSize");
        resolve(&sdl.ClearQueuedAudio, "SDL_ClearQueuedAudio");
        resolve(&sdl.GetAudioDeviceStatus, "SDL_GetAudioDeviceStatus");
        resolve(&sdl.GetTicks, "SDL_GetTicks");
        resolve(&sdl.Delay, "SDL_Delay");
    }
    if (!failure.empty()) {
        *error = failure;
        return nullptr;
    }
    return &sdl;
}

class SoundDevice : public AudioOutput {
public:
    // At most this much sound waits in SDL's queue: the caller is held back
    // while more is queued, which paces the simulation to real time.
    static constexpr double QueueAheadSeconds = 0.2;
    // A queue that does not shrink for this long belongs to a device that
    // stopped playing.
    static constexpr Uint32 StallMilliseconds = 2000;

    SoundDevice(const Sdl& sdl, SDL_AudioDeviceID device, const SDL_AudioSpec& obtained, std::ostream& diagnostics)
        : sdl_(sdl), device_(device), format_(obtained), diagnostics_(diagnostics),
          queueAheadBytes_(Uint32(QueueAheadSeconds * obtained.freq) * sizeof(int16_t)) {
        sdl_.PauseAudioDevice(device_, 0);
    }

    ~SoundDevice() override {
        sdl_.CloseAudioDevice(device_);
        sdl_.QuitSubSystem(SDL_INIT_AUDIO);
    }

    void write(const int16_t* samples, size_t count) override {
        if (failed_) return;
        if (sdl_.QueueAudio(device_, samples, Uint32(count * sizeof(int16_t))) != 0) {
            fail(sdl_.GetError());
            return;
        }
        waitUntilQueued(queueAheadBytes_);
    }

    void drain() override {
        waitUntilQueued(0);
        // What left the queue may still sit in the device's own buffer.
        if (!failed_) sdl_.Delay(Uint32(1000u * format_.samples / format_.freq) + 20);
    }

private:
    void waitUntilQueued(Uint32 bytes) {
        Uint32 last = sdl_.GetQueuedAudioSize(device_);
        Uint32 since = sdl_.GetTicks();
        while (!failed_ && last > bytes) {
            sdl_.Delay(2);
            const Uint32 now = sdl_.GetQueuedAudioSize(device_);
            if (now != last) {
                last = now;
                since = sdl_.GetTicks();
            } else if (sdl_.GetTicks() - since > StallMilliseconds ||
                       sdl_.GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) {
                fail("it stopped playing");
            }
        }
    }

    void fail(const std::string& reason) {
        failed_ = true;
        sdl_.ClearQueuedAudio(device_);
        diagnostics_ << "sound device failed (" << reason << "); going on without sound\n";
    }

    const Sdl& sdl_;
    SDL_AudioDeviceID device_;
    SDL_AudioSpec format_;
    std::ostream& diagnostics_;
    const Uint32 queueAheadBytes_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<AudioOutput> openSoundDevice(unsigned rate, std::ostream& diagnostics, std::string* error) {
    const Sdl* sdl = loadSdl(error);
    if (sdl == nullptr) return nullptr;
    silenceAlsa();
    if (sdl->InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *error = sdl->GetError();
        return nullptr;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = int(rate);
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 1024;
    // No changes allowed: SDL converts to whatever the device takes.
    const SDL_AudioDeviceID device = sdl->OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        *error = sdl->GetError();
        sdl->QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    return std::unique_ptr<AudioOutput>(new SoundDevice(*sdl, device, have, diagnostics));
}

}  // namespace sim
