// The optimising encoder: its picture of the player is the player's own, its
// search beats rounding to the nearest level, what it makes sounds close to
// the recording through the real player and speaker, prepared and made the
// same on any number of threads, and voxmake refuses what voxbeep cannot play.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "encoder.h"
#include "machine.h"
#include "player_timing.h"
#include "player_waveforms.h"
#include "speech_snr.h"
#include "tools_support.h"
#include "voice_layout.h"
#include "voxbeep.h"

namespace {

using toolstest::Outcome;
using toolstest::ScratchDirectory;

// A chirp from 300 Hz to 3 kHz over a quiet start and a loud middle: the
// values it needs spread over the whole range.
std::vector<float> testSignal(size_t count, double rate) {
    const double pi = std::acos(-1.0);
    std::vector<float> x(count);
    for (size_t k = 0; k < count; ++k) {
        double t = double(k) / rate, share = double(k) / double(count);
        double frequency = 300 + 2700 * share;
        x[k] = float((0.05 + 0.9 * std::sin(pi * share)) * std::sin(2 * pi * frequency * t));
    }
    return x;
}

// The search alone: the block's ends and pauses not parked, so that the
// bytes are measured against the signal as given.
vox::PreparedEncoder prepare(const vox::PlayerWaveforms& player) {
    vox::PreparedEncoder encoder;
    std::string error;
    vox::EncoderSettings settings;
    settings.parkPauses = false;
    EXPECT_TRUE(vox::prepareEncoder({player}, {1.0}, settings, &encoder, &error)) << error;
    return encoder;
}

class EncoderOnModel : public ::testing::TestWithParam<std::pair<const char*, unsigned>> {};

// The port writes voxbeep records for an optimised file, cycle for cycle,
// are the ones the encoder's waveforms predict: two blocks, each from its
// first write.
TEST_P(EncoderOnModel, PredictedPortWritesAreThePlayersOwn) {
    const std::string cpu = GetParam().first;
    const unsigned bits = GetParam().second;
    vox::PlayerWaveforms player;
    std::string error;
    ASSERT_TRUE(vox::measurePlayerWaveforms(cpu, bits, &player, &error, false)) << error;
    ASSERT_EQ(player.bits, bits);
    vox::PreparedEncoder encoder = prepare(player);
    std::vector<float> source = testSignal(1500, player.samplesPerSecond);
    std::vector<uint32_t> sizes = {1000, 500};
    std::vector<uint8_t> samples = vox::encodeBlock(source.data(), sizes[0], encoder);
    std::vector<uint8_t> second = vox::encodeBlock(source.data() + sizes[0], sizes[1], encoder);
    samples.insert(samples.end(), second.begin(), second.end());

    ScratchDirectory scratch;
    toolstest::writeBytes(scratch / "chirp.vxb", vox::encodeListFile(samples, sizes));
    sim::Settings settings;
    settings.cpu = cpu;
    settings.speaker = "none";
    settings.refreshPhase = sim::Settings::NoRefresh;  // as these waveforms are measured
    sim::Machine machine(settings, sim::MachineOptions::recording());
    ASSERT_EQ(machine.run(voxbeepMain, {"voxbeep", scratch / "chirp.vxb", std::to_string(bits)}), 0)
        << machine.observed().standardOutput;
    std::vector<sim::PortWrite> recorded;
    for (const sim::PortWrite& w : machine.observed().portWrites)
        if (w.port == 0x61 && !w.interruptsEnabled) recorded.push_back(w);
    ASSERT_EQ(recorded.size(), samples.size() * bits);

    size_t at = 0;
    for (size_t b = 0; b < sizes.size(); ++b) {
        std::vector<uint8_t> block(samples.begin() + at, samples.begin() + at + sizes[b]);
        std::vector<vox::PredictedWrite> predicted = vox::predictPortWrites(player, block);
        const uint64_t start = recorded[at * bits].cycle;
        for (size_t i = 0; i < predicted.size(); ++i) {
            const sim::PortWrite& w = recorded[at * bits + i];
            ASSERT_EQ(w.cycle - start, predicted[i].cycle) << "block " << b << ", write " << i;
            ASSERT_EQ((w.value & 2) != 0, predicted[i].speakerOn) << "block " << b << ", write " << i;
        }
        at += sizes[b];
    }
}

// On a chirp the search leaves less error than the nearest real level for
// every sample (by the encoder's own weighted measure).
TEST_P(EncoderOnModel, SearchBeatsNearestLevelRounding) {
    vox::PlayerWaveforms player;
    std::string error;
    ASSERT_TRUE(vox::measurePlayerWaveforms(GetParam().first, GetParam().second, &player, &error)) << error;
    vox::PreparedEncoder encoder = prepare(player);
    std::vector<float> source = testSignal(4000, player.samplesPerSecond);
    std::vector<uint8_t> optimised = vox::encodeBlock(source.data(), source.size(), encoder);
    std::vector<uint8_t> rounded = vox::quantiseToLevels(source, player.levelOf, false);
    double searchError = vox::weightedError(source.data(), optimised.data(), source.size(), encoder);
    double roundingError = vox::weightedError(source.data(), rounded.data(), source.size(), encoder);
    EXPECT_LT(10 * std::log10(searchError / roundingError), -3.0)
        << "search " << searchError << ", rounding " << roundingError;
}

INSTANTIATE_TEST_SUITE_P(Models, EncoderOnModel,
                         ::testing::Values(std::make_pair("8088", 23u), std::make_pair("286", 112u),
                                           std::make_pair("386", 40u)),
                         [](const auto& info) { return std::string("cpu") + info.param.first; });

std::string voxmake(const std::string& arguments) { return std::string(VOXMAKE_PATH) + " " + arguments; }

// What voxbeep cannot play is refused before anything is written: a count
// or model that cannot be is a usage error (status 2), a model whose
// calibration finds no count fails (status 1).
TEST(VoxmakeOptimise, CountsAndModelsThatCannotBeBuiltAreRefused) {
    struct Case {
        const char* option;
        const char* message;
        int status;
    } cases[] = {
        {"-O 8088:21843", "must be 1 to 589 ", 2},
        {"-O 8088:0", "must be 1 to 589 ", 2},
        {"-O 286:590", "must be 1 to 589 (the most whose 256 routines fit", 2},  // not out of memory later
        {"-O z80", "unknown CPU model", 2},
        {"-O fast", "out of memory", 1},
    };
    ScratchDirectory scratch;
    toolstest::writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    for (const Case& c : cases) {
        Outcome outcome = run(scratch, voxmake(std::string(c.option) + " " + (scratch / "in.wav") + " " +
                                               (scratch / "out.vxb")));
        EXPECT_EQ(outcome.status, c.status) << c.option;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.option << ": " << outcome.err;
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"in.wav"}) << c.option;
    }
}

// The calibrated count of the model is the one the file is made for, and
// with it the playback rate.
TEST(VoxmakeOptimise, TakesTheCalibratedCountAndItsRate) {
    ScratchDirectory scratch;
    toolstest::writeWav(scratch / "in.wav", std::vector<float>(8000, 0.25f), 8000);
    Outcome outcome = run(scratch, voxmake("-O 8088 " + (scratch / "in.wav") + " " + (scratch / "out.vxb")));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    vox::PlayerWaveforms player;
    std::string error;
    ASSERT_TRUE(vox::measurePlayerWaveforms("8088", 0, &player, &error)) << error;
    std::string expected = "optimised for voxbeep at " + std::to_string(player.bits) + " bits on the 8088 (" +
                           std::to_string(std::lround(player.samplesPerSecond)) + " samples/s)";
    EXPECT_NE(outcome.out.find(expected), std::string::npos) << outcome.out;
    vox::VoiceLayout layout = vox::analyseVoiceFile(toolstest::readBytes(scratch / "out.vxb"));
    EXPECT_NEAR(double(layout.playedSamples), player.samplesPerSecond, 2.0);
    // Without an option voxmake makes the same file: voxbeep's default
    // machine is the 8088.
    Outcome byDefault = run(scratch, voxmake((scratch / "in.wav") + " " + (scratch / "default.vxb")));
    ASSERT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_NE(byDefault.out.find(expected), std::string::npos) << byDefault.out;
    EXPECT_EQ(toolstest::readBytes(scratch / "default.vxb"), toolstest::readBytes(scratch / "out.vxb"));
}

// A second and a half of a synthetic voice at 8000 samples/s: a glottal
// buzz of harmonics gliding 100-150 Hz, through three formants that move
// from /a/ to /i/, in three syllables with pauses, so that its level moves
// over some 30 dB as speech does.
std::vector<float> voicedClip() {
    const double pi = std::acos(-1.0), rate = 8000;
    std::vector<float> x(12000);
    double phase = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        double t = double(k) / rate, move = 0.5 - 0.5 * std::cos(2 * pi * t / 1.5);
        double f0 = 125 + 25 * std::sin(2 * pi * 1.3 * t);
        phase += 2 * pi * f0 / rate;
        const double formants[3][2] = {{700 - 400 * move, 90}, {1200 + 1000 * move, 120}, {2600, 180}};
        double sum = 0;
        for (int h = 1; h * f0 < 3800; ++h) {
            double gain = 0;
            for (const auto& f : formants) gain += 1 / (1 + std::pow((h * f0 - f[0]) / f[1], 2));
            sum += gain / std::sqrt(double(h)) * std::sin(h * phase);
        }
        double syllable = std::fmod(t, 0.5) < 0.4 ? std::pow(std::sin(pi * std::fmod(t, 0.5) / 0.4), 2) : 0;
        x[k] = float(0.25 * syllable * sum);
    }
    return x;
}

// The clip made by voxmake -O for the 8088 at 23 steps, played by voxbeep
// there into the speaker's WAV file, in the speech band against the clip (a
// plain measure, not the encoder's own weighted error), dB, for every
// PC_REFRESH_PHASE given to both.
double playedSnr(const std::string& refreshPhase) {
    ScratchDirectory scratch;
    std::vector<float> clip = voicedClip();
    toolstest::writeWav(scratch / "voice.wav", clip, 8000);
    const std::string setting = "PC_REFRESH_PHASE=" + refreshPhase + " ";
    Outcome made = run(scratch, setting + voxmake("-r 8000 -O 8088:23 " + (scratch / "voice.wav") + " " +
                                                  (scratch / "voice.vxb")));
    EXPECT_EQ(made.status, 0) << made.err;
    Outcome played = run(scratch, setting + "PC_CPU=8088 PC_SPEAKER=" + (scratch / "played.wav") + " " +
                                      VOXBEEP_PATH + " " + (scratch / "voice.vxb") + " 23");
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    vox::PlayerWaveforms player;
    std::string error;
    EXPECT_TRUE(vox::measurePlayerWaveforms("8088", 23, &player, &error, refreshPhase != "none")) << error;
    speechsnr::Signal sound;
    double wavRate = 0;
    if (!speechsnr::readWavMono(scratch / "played.wav", &sound, &wavRate)) {
        ADD_FAILURE() << "no sound played";
        return 0;
    }
    // A played sample stands for 1/8000 s of the clip, whatever the playback rate.
    sound = speechsnr::resample(sound, wavRate * speechsnr::Rate / player.samplesPerSecond, speechsnr::Rate);
    return speechsnr::bandSnr(speechsnr::Signal(clip.begin(), clip.end()), sound, speechsnr::TelephoneBand);
}

// On a PC without refresh the file measures 21.2 dB. Broken searches
// measured: the greedy pass adding its choice's kernel with the wrong sign
// 19.5 (the conditional modes repair most of it), its score with the wrong
// sign 16.5 (the search then starts from the nearest levels), no conditional
// modes 18.9. The margin is what a change of the weighting or the models may
// move the figure by and a broken search may not.
TEST(EncoderQuality, VoicedClipPlaysCleanInTheSpeechBand) {
    EXPECT_GT(playedSnr("none"), 21.2 - 0.9);
}

// With the refresh, whose phase at the start of playback is arbitrary (from
// each of these it soon cycles through the same twelve at 23 steps, entered
// at its own place): 17.4 dB each, the file tuned to the waveforms
// expected over the phases; tuned to the waveforms without refresh, -16.4.
// (The phase's uncertainty costs more than a broken greedy pass: that is the
// test above.)
TEST(EncoderQuality, HoldsWhateverTheRefreshPhase) {
    for (const char* phase : {"0", "30", "50"}) EXPECT_GT(playedSnr(phase), 17.4 - 1.5) << "refresh phase " << phase;
}

// DOSBox Staging puts every edge on a grid of 0.98 us, a phase of it that the
// player does not know: the voiced clip encoded for staging3000 at 71 steps
// with the grid's noise counted, and without (the waveforms' grid taken
// away), each played by voxbeep there, in the speech band against the clip.
TEST(EncoderQuality, CountsTheEdgeGridOfStagingsSpeaker) {
    vox::PlayerWaveforms player;
    std::string error;
    ASSERT_TRUE(vox::measurePlayerWaveforms("staging3000", 71, &player, &error)) << error;
    EXPECT_NEAR(player.edgeGridSeconds, 1 / 1024000.0, 1e-12);
    // The rate it plays at, the slice ends' shortened delays and all (0.09 %
    // above the waveforms' own), as measured in Staging: 313.80 cycles a sample.
    EXPECT_NEAR(player.samplesPerSecond, 3000000 / 313.80, 1.0);
    vox::PlayerWaveforms gridless = player;
    gridless.edgeGridSeconds = 0;
    std::vector<float> clip = voicedClip();
    double snr[2] = {0, 0};
    for (int counted = 0; counted < 2; ++counted) {
        ScratchDirectory scratch;
        const vox::PreparedEncoder encoder = prepare(counted ? player : gridless);
        std::vector<uint8_t> file = {'R', 'A', 'W', '!'};
        const std::vector<uint8_t> bytes = vox::encodeBlock(clip.data(), clip.size(), encoder);
        file.insert(file.end(), bytes.begin(), bytes.end());
        toolstest::writeBytes(scratch / "voice.vxb", file);
        Outcome played = run(scratch, "PC_CPU=staging3000 PC_SPEAKER=" + (scratch / "played.wav") + " " +
                                          VOXBEEP_PATH + " " + (scratch / "voice.vxb") + " 71");
        ASSERT_EQ(played.status, 0) << played.out << played.err;
        speechsnr::Signal sound;
        double wavRate = 0;
        ASSERT_TRUE(speechsnr::readWavMono(scratch / "played.wav", &sound, &wavRate));
        sound = speechsnr::resample(sound, wavRate * speechsnr::Rate / player.samplesPerSecond, speechsnr::Rate);
        snr[counted] = speechsnr::bandSnr(speechsnr::Signal(clip.begin(), clip.end()), sound, speechsnr::TelephoneBand);
    }
    // Measured: 7.2 dB with the grid counted, 6.4 without (the clip at 8000
    // samples a second played at 9,560; the delays Staging cuts at its
    // slice ends, at places no file can know, cost the rest).
    EXPECT_GT(snr[1], 7.2 - 1.0);
    EXPECT_GT(snr[1], snr[0] + 0.4) << "without the grid: " << snr[0] << " dB";
}

// On the 8088 the -O file aims at the recording without the hold's images
// (EncoderSettings::imageFreeDelay): the voiced clip, taken as recorded at
// the rate it plays at, made so and made aiming at the held recording, with
// the same counts and weights, each played by voxbeep there and heard over
// the whole band.
TEST(EncoderQuality, AimsPastTheHoldsImagesOnThe8088) {
    vox::PreparedEncoder imageFree, held;
    vox::PlayerWaveforms target;
    std::string error;
    ASSERT_TRUE(vox::prepareEncoderFor("8088", 0, &imageFree, &target, &error, 4)) << error;
    ASSERT_EQ(imageFree.settings.imageFreeDelay, vox::ImageFreeDelay);
    std::vector<int> offsets;
    std::vector<double> weights = {1.0};
    for (const vox::NeighbourCount& n : vox::NeighbourCounts) offsets.push_back(n.offset), weights.push_back(n.weight);
    std::vector<vox::PlayerWaveforms> players(1), others;
    ASSERT_TRUE(vox::measurePlayerWaveformsAround("8088", 0, offsets, 4, &players[0], &others, &error)) << error;
    players.insert(players.end(), others.begin(), others.end());
    vox::EncoderSettings settings = imageFree.settings;
    settings.imageFreeDelay = 0;
    ASSERT_TRUE(vox::prepareEncoder(players, weights, settings, &held, &error, 4)) << error;
    const std::vector<float> clip = voicedClip();
    const speechsnr::Signal recording(clip.begin(), clip.end());
    double whole[2] = {0, 0};
    for (int aimed = 0; aimed < 2; ++aimed) {
        ScratchDirectory scratch;
        std::vector<uint8_t> file = {'R', 'A', 'W', '!'};
        const std::vector<uint8_t> bytes = vox::encodeBlock(clip.data(), clip.size(), aimed ? imageFree : held);
        file.insert(file.end(), bytes.begin(), bytes.end());
        toolstest::writeBytes(scratch / "voice.vxb", file);
        // The refresh phase a run starts at moves the figures by up to
        // 0.6 dB: each file is heard from two phases half a cycle apart.
        for (const char* phase : {"0", "36"}) {
            Outcome played = run(scratch, std::string("PC_REFRESH_PHASE=") + phase + " PC_CPU=8088 PC_SPEAKER=" +
                                              (scratch / "played.wav") + " " + VOXBEEP_PATH + " " +
                                              (scratch / "voice.vxb") + " " + std::to_string(target.bits));
            ASSERT_EQ(played.status, 0) << played.out << played.err;
            speechsnr::Signal sound;
            double wavRate = 0;
            ASSERT_TRUE(speechsnr::readWavMono(scratch / "played.wav", &sound, &wavRate));
            whole[aimed] += speechsnr::listen(recording, target.samplesPerSecond, target.samplesPerSecond, sound,
                                              wavRate)
                                .wholeSnr /
                            2;
        }
    }
    // Measured: 0.7 dB aimed past the images, -1.1 at the held recording
    // (-0.1 past them with the target 12 samples late, its edge cut short).
    EXPECT_GT(whole[1], whole[0] + 0.8) << "aimed at the held recording: " << whole[0] << " dB";
}

// The searches look only at the candidates that a bound along the line
// they spread on leaves in, and choose what a look at every one chooses:
// on the 8088 with its refresh and the counts either side (candidates of
// many shapes at each level), the 386 (nearly all of them on the line) and
// staging3000 (the edge grid's noise on every candidate).
TEST(EncoderSearch, TheBoundsLeaveOutNoBetterCandidate) {
    const std::pair<const char*, unsigned> models[] = {{"8088", 0}, {"386", 0}, {"staging3000", 71}};
    for (const auto& model : models) {
        SCOPED_TRACE(model.first);
        vox::PreparedEncoder encoder;
        vox::PlayerWaveforms target;
        std::string error;
        ASSERT_TRUE(vox::prepareEncoderFor(model.first, model.second, &encoder, &target, &error, 4)) << error;
        const std::vector<float> source = testSignal(3000, target.samplesPerSecond);
        const std::vector<uint8_t> bounded = vox::encodeBlock(source.data(), source.size(), encoder);
        encoder.settings.everyCandidate = true;
        EXPECT_EQ(vox::encodeBlock(source.data(), source.size(), encoder), bounded);
    }
}

// The player's runs on several processes and the counts' kernels on several
// threads make the encoder one process and thread make: the 8088 with its
// refresh (a run from each phase) at its calibrated count and either side.
TEST(EncoderPreparation, SameWhateverTheThreads) {
    vox::PlayerWaveforms target[2];
    std::vector<vox::PlayerWaveforms> others[2];
    vox::PreparedEncoder encoders[2];
    const unsigned threads[2] = {1, 3};
    for (int i = 0; i < 2; ++i) {
        std::string error;
        ASSERT_TRUE(vox::measurePlayerWaveformsAround("8088", 0, {-1, 1}, threads[i], &target[i], &others[i], &error))
            << error;
        ASSERT_EQ(others[i].size(), 2u);
        std::vector<vox::PlayerWaveforms> players = {target[i], others[i][0], others[i][1]};
        ASSERT_TRUE(vox::prepareEncoder(players, {1.0, 0.2, 0.2}, vox::EncoderSettings(), &encoders[i], &error,
                                        threads[i]))
            << error;
    }
    EXPECT_GT(target[0].timings.size(), 1u);  // the refresh's phases were run
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const vox::PlayerWaveforms& one = i == 0 ? target[0] : others[0][size_t(i - 1)];
        const vox::PlayerWaveforms& many = i == 0 ? target[1] : others[1][size_t(i - 1)];
        EXPECT_EQ(one.bits, many.bits);
        EXPECT_EQ(one.stepCycles, many.stepCycles);
        EXPECT_EQ(one.speakerOn, many.speakerOn);
        EXPECT_EQ(one.levelOf, many.levelOf);
        ASSERT_EQ(one.timings.size(), many.timings.size());
        for (size_t t = 0; t < one.timings.size(); ++t) {
            EXPECT_EQ(one.timings[t].stepCycles, many.timings[t].stepCycles);
            EXPECT_EQ(one.timings[t].share, many.timings[t].share);
        }
    }
    EXPECT_EQ(others[0][0].bits + 1, target[0].bits);
    EXPECT_EQ(encoders[0].coefficients, encoders[1].coefficients);
    EXPECT_EQ(encoders[0].norms, encoders[1].norms);
    EXPECT_EQ(encoders[0].reach, encoders[1].reach);
    for (size_t m = 0; m < encoders[0].counts.size(); ++m) {
        EXPECT_EQ(encoders[0].counts[m].search, encoders[1].counts[m].search);
        EXPECT_EQ(encoders[0].counts[m].greedy, encoders[1].counts[m].greedy);
        EXPECT_EQ(encoders[0].counts[m].overlap, encoders[1].counts[m].overlap);
    }
}

// Blocks encoded side by side come out as one thread makes them: a file of
// three blocks on one thread, two (one waits) and more threads than blocks.
TEST(VoxmakeOptimise, SameBytesWhateverTheThreads) {
    ScratchDirectory scratch;
    toolstest::writeWav(scratch / "in.wav", testSignal(150000, 8000), 8000);
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        Outcome outcome = run(scratch, voxmake(std::string("-j ") + threads + " -r 8000 -O 386:40 " +
                                               (scratch / "in.wav") + " " + (scratch / "out.vxb")));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::vector<uint8_t> bytes = toolstest::readBytes(scratch / "out.vxb");
        if (first.empty()) {
            first = bytes;
            EXPECT_EQ(vox::analyseVoiceFile(bytes).playedBlockCount, 3u);
        }
        EXPECT_EQ(bytes, first);
    }
}

// A child process whose hand-over is well framed but wrong (a run said to be
// played, with none of its port writes) is run again by voxmake itself: the
// same file as on one thread, where trusting it read past the run's writes.
TEST(VoxmakeOptimise, AChildsWrongRunIsRunAgain) {
    ScratchDirectory scratch;
    toolstest::writeWav(scratch / "in.wav", testSignal(8000, 8000), 8000);
    std::vector<uint8_t> files[2];
    for (int lying = 0; lying < 2; ++lying) {
        const std::string preload = lying ? std::string("LD_PRELOAD=") + LYING_CHILD_PATH +
                                                " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
                                          : std::string();
        Outcome outcome = run(scratch, preload + voxmake(std::string("-j ") + (lying ? "4" : "1") + " -r 8000 -O 8088 " +
                                                         (scratch / "in.wav") + " " + (scratch / "out.vxb")));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        files[lying] = toolstest::readBytes(scratch / "out.vxb");
    }
    EXPECT_EQ(files[1], files[0]);
}

}  // namespace
