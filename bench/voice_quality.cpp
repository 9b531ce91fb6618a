// How good voxbeep sounds: one recording converted by voxmake (-P, the plain levels,
// with -p and with the optimiser -O), played by voxbeep on the simulated PC
// into a WAV file for each CPU model and step count, and compared with the
// recording resampled the same way. The figures are the signal-to-noise
// ratios of the 300-3400 Hz band and of the 100-3900 Hz band after alignment
// and a linear filter fit (which absorbs the hold's and the speaker's
// frequency response and any fraction of a sample of delay), beside the same
// measures of the ideal: the file's own samples at the n + 1 levels of
// floor(n*v/255), each held one sample period. For the calibrated count, the
// -p and -O files are also played at the counts 2 either side. Of the -O
// file, also what a listener hears (speechsnr::listen): the whole band's
// A-weighted SNR up to the rendering's rate, STOI and the pauses' loudest
// tone and level.
//
// voice_quality VOXMAKE VOXBEEP WORKDIR CPUS BITS FILE
//   CPUS: comma-separated PC_CPU models ("all": every model)
//   BITS: comma-separated step counts; "cal" for the calibrated count
// Prints one line per model and count.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "converter.h"
#include "cpu/cpu.h"
#include "player_waveforms.h"
#include "speech_snr.h"
#include "voice_layout.h"

namespace {

using speechsnr::Signal;
using speechsnr::Rate;
using speechsnr::TelephoneBand;
using speechsnr::SpeakerBand;
using speechsnr::bandSnr;
using speechsnr::readWavMono;
using speechsnr::resample;
using speechsnr::speakerHighPass;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

// Levels held for one sample period each, through the same resampling as a
// rendering: 8 sub-samples a sample, back down to 8000.
Signal held(const Signal& levels) {
    Signal out;
    out.reserve(levels.size() * 8);
    for (double level : levels)
        for (int k = 0; k < 8; ++k) out.push_back(level);
    return resample(out, 8.0 * Rate, Rate);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// --compare REFERENCE PLAYED: the two bands' SNR of one recording against
// another (DOSBox's recording against its source, or against the simulated
// PC's rendering), both taken to 8000 samples/s. The played sound's time
// scale is searched within 0.05 % (the best narrow figure): a file's rate is
// a whole number of samples a second, and the player's is not, which over a
// few seconds moves the sound by more than the 33-tap fit can take up.
int compare(const std::string& referencePath, const std::string& playedPath) {
    Signal reference, played;
    double referenceRate = 0, playedRate = 0;
    if (!readWavMono(referencePath, &reference, &referenceRate) || !readWavMono(playedPath, &played, &playedRate)) {
        std::fprintf(stderr, "voice_quality: cannot read %s or %s\n", referencePath.c_str(), playedPath.c_str());
        return 1;
    }
    reference = resample(reference, referenceRate, Rate);
    double best = -1e300, bestWide = 0;
    for (int step = -25; step <= 25; ++step) {
        const Signal scaled = resample(played, playedRate * (1 + step * 2e-5), Rate);
        const double narrow = bandSnr(reference, scaled, TelephoneBand);
        if (narrow > best) best = narrow, bestWide = bandSnr(reference, scaled, SpeakerBand);
    }
    std::printf("%.1f %.1f\n", best, bestWide);
    return 0;
}

// --listen RECORDING PLAYED FILE_RATE: what a listener hears of PLAYED, a
// voice file of FILE_RATE samples/s made from RECORDING and played
// (speechsnr::listen): the speech band's and the wide band's SNR, the whole
// band's A-weighted SNR in the speech, STOI, and of the recording's pauses
// their length, the loudest tone (dB against the speech's 300-3400 Hz, and
// Hz) and their A-weighted level against the speech's; then the shares of
// the speech's A-weighted error in 300-3400 Hz and at the file's rate and
// its multiples.
int listen(const std::string& recordingPath, const std::string& playedPath, double fileRate) {
    Signal recording, played;
    double recordingRate = 0, playedRate = 0;
    if (!readWavMono(recordingPath, &recording, &recordingRate) || !readWavMono(playedPath, &played, &playedRate)) {
        std::fprintf(stderr, "voice_quality: cannot read %s or %s\n", recordingPath.c_str(), playedPath.c_str());
        return 1;
    }
    const speechsnr::Listening l = speechsnr::listen(recording, recordingRate, fileRate, played, playedRate);
    std::printf("%.1f %.1f %.1f %.3f %.2f %.1f %.0f %.1f %.2f %.2f\n", l.narrowSnr, l.wideSnr, l.wholeSnr, l.stoi,
                l.pauseSeconds, l.pauseTone, l.pauseToneHz, l.pauseLevel, l.errorInSpeechBand, l.errorAtSampleRate);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--compare") return compare(argv[2], argv[3]);
    if (argc == 5 && std::string(argv[1]) == "--listen") return listen(argv[2], argv[3], std::atof(argv[4]));
    if (argc != 7) {
        std::fprintf(stderr, "usage: voice_quality VOXMAKE VOXBEEP WORKDIR CPUS BITS FILE\n");
        return 2;
    }
    const std::string voxmake = argv[1], voxbeep = argv[2], work = argv[3], input = argv[6];
    std::vector<std::string> cpus = split(argv[4]), bitsList = split(argv[5]);
    if (cpus == std::vector<std::string>{"all"}) {
        cpus.clear();
        for (const sim::CpuModel& model : sim::cpuModels()) cpus.push_back(model.name);
    }
    std::string name = input.substr(input.find_last_of('/') + 1);
    std::string voiceFile = work + "/voice.vxb", rendering = work + "/played.wav";

    auto start = std::chrono::steady_clock::now();
    if (std::system((voxmake + " -P '" + input + "' '" + voiceFile + "' >/dev/null").c_str()) != 0) return 1;
    double convertSeconds = secondsSince(start);
    std::ifstream in(voiceFile, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vox::VoiceLayout layout = vox::analyseVoiceFile(file);
    std::vector<uint8_t> samples(file.begin() + layout.dataOffset, file.begin() + layout.dataOffset + layout.playedSamples);

    // The recording resampled as voxmake does it, before rounding.
    std::vector<float> loaded;
    std::string error;
    if (!vox::loadMono(input, Rate, &loaded, &error)) {
        std::fprintf(stderr, "voice_quality: %s\n", error.c_str());
        return 1;
    }
    vox::normalisePeak(&loaded);
    Signal recording;  // as it is, for the listener's measure
    double recordingRate = 0;
    if (!readWavMono(input, &recording, &recordingRate)) {
        std::fprintf(stderr, "voice_quality: cannot read %s\n", input.c_str());
        return 1;
    }
    Signal reference(loaded.begin(), loaded.end());
    Signal fileLevels;
    for (uint8_t v : samples) fileLevels.push_back(v / 255.0);
    std::printf("%-18s %6.2f s  converted in %.3f s (%.0f s of audio/s)  8-bit file %.1f / %.1f dB  blocks %zu\n",
                name.c_str(), samples.size() / double(Rate), convertSeconds,
                samples.size() / double(Rate) / convertSeconds, bandSnr(reference, fileLevels, TelephoneBand),
                bandSnr(reference, fileLevels, SpeakerBand), size_t(layout.playedBlockCount));

    // Both bands' figures of a sound, "-" for none; `played`: it has been
    // through the speaker.
    const Signal speakerReference = speakerHighPass(reference);
    auto figures = [&](const Signal* sound, bool played = true) {
        if (sound == nullptr) return std::string("- -");
        char text[64];
        std::snprintf(text, sizeof text, "%.1f %.1f", bandSnr(reference, *sound, TelephoneBand),
                      bandSnr(speakerReference, played ? *sound : speakerHighPass(*sound), SpeakerBand));
        return std::string(text);
    };
    for (const std::string& cpu : cpus) {
        for (const std::string& bits : bitsList) {
            // The count (the calibration's for "cal") and its playback rate.
            vox::PlayerWaveforms timing;
            std::string failure;
            if (!vox::measurePlayerWaveforms(cpu, bits == "cal" ? 0 : unsigned(std::atoi(bits.c_str())), &timing,
                                             &failure)) {
                std::printf("%-18s %-8s %5s  %s\n", name.c_str(), cpu.c_str(), bits.c_str(), failure.c_str());
                continue;
            }
            const double secondsPerSample = 1 / timing.samplesPerSecond;
            Signal levels;  // the n + 1 levels of floor(n*v/255)
            for (uint8_t v : samples) levels.push_back(double(timing.bits * v / 255) / timing.bits);
            Signal ideal = held(levels);
            // Plays `file` at this model and `count` into the WAV file, on
            // the recording's time scale (one played sample stands for
            // 1/8000 s of it, whatever the playback rate).
            // With `heard`, also what a listener hears of it (the whole band
            // of the rendering, on the recording's time scale).
            auto play = [&](const std::string& file, unsigned count, double secondsPerSample, Signal* out,
                            speechsnr::Listening* heard = nullptr) {
                std::remove(rendering.c_str());
                std::string command = "PC_CPU=" + cpu + " PC_SPEAKER='" + rendering + "' " + voxbeep + " '" + file +
                                      "' " + std::to_string(count) + " >/dev/null 2>&1 </dev/null";
                Signal sound;
                double wavRate = 0;
                if (std::system(command.c_str()) != 0 || !readWavMono(rendering, &sound, &wavRate)) return false;
                *out = resample(sound, wavRate * secondsPerSample * Rate, Rate);
                if (heard != nullptr)
                    *heard = speechsnr::listen(recording, recordingRate, Rate, sound, wavRate * secondsPerSample * Rate);
                return true;
            };
            auto convert = [&](const std::string& option, const std::string& file) {
                std::string command = voxmake + " -r 8000 " + option + " " + cpu +
                                      (bits == "cal" ? "" : ":" + bits) + " '" + input + "' '" + file + "' >/dev/null 2>&1";
                return std::system(command.c_str()) == 0;
            };
            std::string tunedFile = work + "/tuned.vxb", optimisedFile = work + "/optimised.vxb";
            Signal plain, tuned, optimised;
            bool plainOk = play(voiceFile, timing.bits, secondsPerSample, &plain);
            bool tunedOk = convert("-p", tunedFile) && play(tunedFile, timing.bits, secondsPerSample, &tuned);
            auto optimiseStart = std::chrono::steady_clock::now();
            bool optimisedMade = convert("-O", optimisedFile);
            double optimiseSeconds = secondsSince(optimiseStart);
            speechsnr::Listening heard;
            bool optimisedOk = optimisedMade && play(optimisedFile, timing.bits, secondsPerSample, &optimised, &heard);
            // For the calibrated count, also the file optimised for that
            // count alone (voxmake -O CPU:BITS), as a user who gives the
            // count makes it.
            std::string exactFile = work + "/exact.vxb";
            Signal exact;
            bool exactOk = bits == "cal" &&
                           std::system((voxmake + " -r 8000 -O " + cpu + ":" + std::to_string(timing.bits) + " '" +
                                        input + "' '" + exactFile + "' >/dev/null 2>&1").c_str()) == 0;
            bool exactPlayed = exactOk && play(exactFile, timing.bits, secondsPerSample, &exact);
            std::printf("%-18s %-5s %4s %5u bits %8.0f/s  default %s  ideal %s  -p %s  -O %s (%.2f s)  -O:n %s\n",
                        name.c_str(), cpu.c_str(), bits.c_str(), timing.bits, 1 / secondsPerSample,
                        figures(plainOk ? &plain : nullptr).c_str(), figures(&ideal, false).c_str(),
                        figures(tunedOk ? &tuned : nullptr).c_str(), figures(optimisedOk ? &optimised : nullptr).c_str(),
                        optimiseSeconds, figures(exactPlayed ? &exact : nullptr).c_str());
            std::printf("DATA %s %s %u %.0f %s %s %s %s %s\n", cpu.c_str(), bits.c_str(), timing.bits,
                        1 / secondsPerSample, figures(plainOk ? &plain : nullptr).c_str(),
                        figures(&ideal, false).c_str(), figures(tunedOk ? &tuned : nullptr).c_str(),
                        figures(optimisedOk ? &optimised : nullptr).c_str(),
                        figures(exactPlayed ? &exact : nullptr).c_str());
            if (optimisedOk)
                std::printf("LISTEN %s %s %u %.1f %.3f %.2f %.1f %.1f %.2f %.2f\n", cpu.c_str(), bits.c_str(),
                            timing.bits, heard.wholeSnr, heard.stoi, heard.pauseSeconds, heard.pauseTone,
                            heard.pauseLevel, heard.errorInSpeechBand, heard.errorAtSampleRate);
            // The files made for the calibrated count, played at the counts
            // a calibration on the same machine may find instead.
            if (bits != "cal" || !optimisedMade) continue;
            for (int offset = -2; offset <= 2; ++offset) {
                if (offset == 0 || int(timing.bits) + offset < 1) continue;
                unsigned count = unsigned(int(timing.bits) + offset);
                vox::PlayerWaveforms other;
                if (!vox::measurePlayerWaveforms(cpu, count, &other, &failure)) continue;
                Signal spreadTuned, spreadOptimised, spreadExact;
                bool a = play(tunedFile, count, 1 / other.samplesPerSecond, &spreadTuned);
                bool b = play(optimisedFile, count, 1 / other.samplesPerSecond, &spreadOptimised);
                bool c = exactOk && play(exactFile, count, 1 / other.samplesPerSecond, &spreadExact);
                std::printf("SPREAD %s %+d %u %s %s %s\n", cpu.c_str(), offset, count,
                            figures(a ? &spreadTuned : nullptr).c_str(), figures(b ? &spreadOptimised : nullptr).c_str(),
                            figures(c ? &spreadExact : nullptr).c_str());
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
