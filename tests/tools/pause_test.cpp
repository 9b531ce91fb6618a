// Pauses: where the encoders park the speaker, and that a pause in a file
// voxmake makes is silent where it plays, by the benchmark's measure of what
// a listener hears (speechsnr::listen).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pauses.h"
#include "speech_snr.h"
#include "tools/tools_support.h"

namespace {

using toolstest::Outcome;
using toolstest::ScratchDirectory;

const double Pi = 3.14159265358979323846;
const double Rate = 8000;

// A stretch of `seconds` at `db` against full scale (RMS): a tone of 1 kHz.
void append(std::vector<float>* sound, double seconds, double db) {
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, db / 20);
    for (size_t i = 0, n = size_t(seconds * Rate); i < n; ++i)
        sound->push_back(float(amplitude * std::sin(2 * Pi * 1000 * double(sound->size()) / Rate)));
}

// Each case: a block made of stretches, and for points in it (seconds) the
// parked share expected there.
struct Stretch {
    double seconds, db;
};
struct Point {
    double at;
    float parked;
};
struct PauseCase {
    const char* name;
    std::vector<Stretch> stretches;
    std::vector<Point> points;
};

TEST(PauseFinding, ParksQuietStretchesAndTheBlockEndsOnly) {
    const std::vector<PauseCase> cases = {
        {"a pause of 0.6 s between two sounds is parked inside, with ramps",
         {{0.5, -10}, {0.6, -200}, {0.5, -10}},
         {{0.25, 0}, {0.8, 1}, {0.505, 0}, {1.095, 0}, {1.35, 0}}},
        {"a quiet stretch of 0.2 s (a stop, a breath) is left as it is",
         {{0.5, -10}, {0.2, -200}, {0.5, -10}},
         {{0.6, 0}}},
        {"a quiet consonant louder than -50 dB beside a pause is not cut",
         {{0.5, -10}, {0.6, -200}, {0.15, -45}, {0.5, -10}},
         {{0.8, 1}, {1.18, 0}, {1.3, 0}}},
        {"a short blip inside a pause does not end it",
         {{0.5, -10}, {0.3, -200}, {0.015, -42}, {0.3, -200}, {0.5, -10}},
         {{0.65, 1}, {0.95, 1}}},
        {"the leading and trailing quiet is parked whatever its length",
         {{0.1, -200}, {0.5, -10}, {0.1, -200}},
         {{0.05, 1}, {0.35, 0}, {0.67, 1}}},
        {"the block's first and last samples are parked even in sound",
         {{0.5, -10}},
         {{0, 1}, {0.25, 0}, {0.4999, 1}}},
    };
    for (const PauseCase& c : cases) {
        std::vector<float> sound;
        for (const Stretch& s : c.stretches) append(&sound, s.seconds, s.db);
        const std::vector<float> parked = vox::parkedShares(sound.data(), sound.size(), Rate);
        ASSERT_EQ(parked.size(), sound.size()) << c.name;
        for (const Point& p : c.points)
            EXPECT_NEAR(parked[std::min(sound.size() - 1, size_t(p.at * Rate))], p.parked, 1e-6)
                << c.name << ", at " << p.at << " s";
        // The ramps are smooth: no step of more than a tenth anywhere.
        for (size_t i = 1; i < parked.size(); ++i) ASSERT_LT(std::fabs(parked[i] - parked[i - 1]), 0.1f) << c.name;
    }
}

// Two "words" (a vowel-like buzz of 140 Hz, its harmonics to 3.5 kHz, in
// syllables) with 1.2 s of silence between them and 0.3 s before and after,
// at 16 kHz.
std::vector<float> wordsWithAPause() {
    const double rate = 16000;
    std::vector<float> sound(size_t(0.3 * rate), 0.0f);
    for (int word = 0; word < 2; ++word) {
        for (size_t i = 0, n = size_t(0.7 * rate); i < n; ++i) {
            const double t = double(i) / rate;
            double x = 0;
            for (int k = 1; 140.0 * k < 3500; ++k) x += std::sin(2 * Pi * 140 * k * t + k) / k;
            sound.push_back(float(0.25 * x * std::pow(std::sin(Pi * t / 0.35), 2)));
        }
        sound.insert(sound.end(), size_t((word == 0 ? 1.2 : 0.3) * rate), 0.0f);
    }
    return sound;
}

class PauseOnModel : public ::testing::TestWithParam<const char*> {};

// voxmake's default file for the model, played by voxbeep at its count into
// the speaker model's output: the pause carries no tone
// and no noise a listener would hear against the words (the loudest tone
// and the A-weighted level measured -43 and -49 dB on the 8088, -67 and -62
// on the 386; before the encoder parked, -10 and -10, -35 and -36).
TEST_P(PauseOnModel, APauseInAVoxmakeFileIsSilent) {
    const std::string cpu = GetParam();
    ScratchDirectory scratch;
    const std::vector<float> source = wordsWithAPause();
    toolstest::writeWav(scratch / "words.wav", source, 16000);
    Outcome made = run(scratch, std::string(VOXMAKE_PATH) + " -O " + cpu + " " + (scratch / "words.wav") + " " +
                                    (scratch / "words.vxb"));
    ASSERT_EQ(made.status, 0) << made.err;
    const size_t at = made.out.find(" samples/s");
    ASSERT_NE(at, std::string::npos) << made.out;
    const double fileRate = std::stod(made.out.substr(made.out.rfind(' ', at - 1) + 1));
    // At the count it is made for: a calibration may find one beside it,
    // whose other rate the measure would not follow.
    const size_t bits = made.out.find(" bits on the ");
    ASSERT_NE(bits, std::string::npos) << made.out;
    const std::string count = made.out.substr(made.out.rfind(' ', bits - 1) + 1, bits - made.out.rfind(' ', bits - 1) - 1);
    Outcome played = run(scratch, "PC_CPU=" + cpu + " PC_SPEAKER=" + (scratch / "out.wav") + " " + VOXBEEP_PATH +
                                      " " + (scratch / "words.vxb") + " " + count);
    ASSERT_EQ(played.status, 0) << played.out << played.err;

    speechsnr::Signal recording(source.begin(), source.end()), sound;
    double playedRate = 0;
    ASSERT_TRUE(speechsnr::readWavMono(scratch / "out.wav", &sound, &playedRate)) << "no rendering";
    const speechsnr::Listening heard = speechsnr::listen(recording, 16000, fileRate, sound, playedRate, 3);
    EXPECT_GT(heard.pauseSeconds, 1.5);
    EXPECT_LT(heard.pauseTone, -38) << "a tone of " << heard.pauseToneHz << " Hz";
    EXPECT_LT(heard.pauseLevel, -40);
    // The words themselves still come through.
    EXPECT_GT(heard.narrowSnr, 3);
}

INSTANTIATE_TEST_SUITE_P(Models, PauseOnModel, ::testing::Values("8088", "386"));

// The measure's pauses are where the recording is quiet as the file holds
// it: a word's final [s] at 5.5 kHz, which a file at 14 kHz carries, is part
// of the word, not noise in the pause after it (as the speech band alone
// would have it), though a file at 8 kHz would not carry it.
TEST(PauseMeasure, SoundAboveTheSpeechBandThatTheFileCarriesIsNoPause) {
    const double recordingRate = 16000;
    speechsnr::Signal recording;
    auto tone = [&](double seconds, double hz, double db) {
        const double amplitude = std::sqrt(2.0) * std::pow(10.0, db / 20);
        for (size_t i = 0, n = size_t(seconds * recordingRate); i < n; ++i)
            recording.push_back(amplitude * std::sin(2 * Pi * hz * double(recording.size()) / recordingRate));
    };
    tone(0.8, 1000, -10);
    tone(0.2, 5500, -30);
    tone(0.8, 1000, -300);
    tone(0.8, 1000, -10);
    // Played as it is: the pause is silent.
    const speechsnr::Listening heard = speechsnr::listen(recording, recordingRate, 14000, recording, recordingRate, 1);
    EXPECT_GT(heard.pauseSeconds, 0.7);
    EXPECT_LT(heard.pauseTone, -60) << "a tone of " << heard.pauseToneHz << " Hz";
    EXPECT_LT(heard.pauseLevel, -60);
}

}  // namespace

namespace {

// Each stretch between pauses is put on its own time scale: a player that
// plays one block 0.06 % slower than the other (DOSBox does, by where in its
// millisecond each block starts) sounds the same, though no one scale fits
// both (a recording of DOSBox at 6000 cycles measured 7.5 dB in the speech
// band on one scale, 16.6 on the two).
TEST(ListenerMeasure, EachStretchBetweenPausesHasItsOwnTimeScale) {
    const double rate = 16000;
    uint32_t seed = 12345;
    auto noise = [&](double seconds, double db) {
        speechsnr::Signal out;
        const double amplitude = std::sqrt(3.0) * std::pow(10.0, db / 20);
        for (size_t i = 0, n = size_t(seconds * rate); i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            out.push_back(amplitude * (double(seed >> 8) / double(1 << 23) - 1));
        }
        return out;
    };
    const speechsnr::Signal first = noise(1.5, -20), quiet(size_t(0.8 * rate), 0.0), second = noise(1.5, -20);
    speechsnr::Signal recording = first, played = first;
    recording.insert(recording.end(), quiet.begin(), quiet.end());
    recording.insert(recording.end(), second.begin(), second.end());
    played.insert(played.end(), quiet.begin(), quiet.end());
    const speechsnr::Signal slower = speechsnr::resample(second, rate, rate * (1 + 6e-4));
    played.insert(played.end(), slower.begin(), slower.end());
    const speechsnr::Listening heard = speechsnr::listen(recording, rate, rate, played, rate, 10);
    EXPECT_GT(heard.narrowSnr, 20);
    EXPECT_GT(heard.stoi, 0.95);
}

}  // namespace
