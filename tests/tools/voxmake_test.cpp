// voxmake, run as the user runs it: tones that must come back at their
// frequency and level, block cuts, and the inputs it must refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "machine.h"
#include "player_timing.h"
#include "tools_support.h"
#include "voice_layout.h"
#include "voxbeep.h"

using namespace toolstest;

namespace {

const double Pi = std::acos(-1.0);

std::string voxmake(const std::string& arguments) { return std::string(VOXMAKE_PATH) + " " + arguments; }

// The samples the player will play, as levels from -1 to 1.
std::vector<double> playedLevels(const std::vector<uint8_t>& file) {
    vox::VoiceLayout layout = vox::analyseVoiceFile(file);
    std::vector<double> levels;
    for (uint64_t i = 0; i < layout.playedSamples; ++i) levels.push_back(file[layout.dataOffset + i] / 127.5 - 1);
    return levels;
}

// A stereo tone whose channels differ, so that the mix-down shows.
void writeStereoTone(const std::string& path, double frequency, double seconds, int rate, double left, double right) {
    std::vector<float> frames;
    for (int i = 0; i < int(seconds * rate); ++i) {
        double s = std::sin(2 * Pi * frequency * i / rate);
        frames.push_back(float(left * s));
        frames.push_back(float(right * s));
    }
    writeWav(path, frames, rate, 2);
}

struct ToneCase {
    const char* options;
    double rate;       // of the voice file
    double amplitude;  // expected, full scale 1
    double tolerance;  // on the amplitude
};

class VoxmakeTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(VoxmakeTone, ComesBackAtItsFrequencyAndLevel) {
    const ToneCase& c = GetParam();
    ScratchDirectory scratch;
    // Channels at 0.6 and 0.2 mix down to 0.4.
    writeStereoTone(scratch / "tone.wav", 1000, 0.5, 44100, 0.6, 0.2);
    Outcome outcome = run(scratch, voxmake(std::string(c.options) + " " + (scratch / "tone.wav") + " " +
                                           (scratch / "tone.vxb")));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<double> levels = playedLevels(readBytes(scratch / "tone.vxb"));
    EXPECT_NEAR(double(levels.size()), 0.5 * c.rate, 2);
    // The resampler's settling at both ends is left out of the measure.
    std::vector<double> middle(levels.begin() + 200, levels.end() - 200);
    Tone tone = strongestTone(middle, c.rate);
    EXPECT_NEAR(tone.frequency, 1000, 1);
    EXPECT_NEAR(tone.amplitude, c.amplitude, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Options, VoxmakeTone,
                         ::testing::Values(ToneCase{"-P", 8000, 1.0, 0.01},
                                           ToneCase{"-P --keep-level", 8000, 0.4, 0.005},
                                           ToneCase{"--dither", 8000, 1.0, 0.015},
                                           ToneCase{"-P --raw -k", 8000, 0.4, 0.005},
                                           ToneCase{"-P -r 11025", 11025, 1.0, 0.01}));

TEST(VoxmakeFormats, ReadsTheCommonAudioFormats) {
    struct Format {
        const char* name;
        int format;
    };
    const Format formats[] = {{"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                              {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                              {"tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                              {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}};
    ScratchDirectory scratch;
    std::vector<float> tone(22050);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.5 * std::sin(2 * Pi * 700.0 * i / 22050));
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        writeWav(scratch / f.name, tone, 22050, 1, f.format);
        Outcome outcome = run(scratch, voxmake("-P -k " + (scratch / f.name) + " " + (scratch / "out.vxb")));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::vector<double> levels = playedLevels(readBytes(scratch / "out.vxb"));
        Tone measured = strongestTone(std::vector<double>(levels.begin() + 400, levels.end() - 400), 8000);
        EXPECT_NEAR(measured.frequency, 700, 1);
        EXPECT_NEAR(measured.amplitude, 0.5, 0.01);
    }
}

// The converted file through voxbeep itself: with 255 steps a sample's
// on-steps count its value, so the port writes give the samples back.
TEST(VoxmakePlayback, PlayerPlaysEverySampleOfTheTone) {
    ScratchDirectory scratch;
    writeStereoTone(scratch / "tone.wav", 440, 0.4, 48000, 0.3, 0.3);
    ASSERT_EQ(run(scratch, voxmake("-P " + (scratch / "tone.wav") + " " + (scratch / "tone.vxb"))).status, 0);
    std::vector<uint8_t> file = readBytes(scratch / "tone.vxb");

    sim::Settings settings;
    settings.speaker = "none";
    sim::Machine machine(settings, sim::MachineOptions::recording());
    ASSERT_EQ(machine.run(voxbeepMain, {"voxbeep", scratch / "tone.vxb", "255"}), 0) << machine.observed().standardOutput;
    std::vector<double> played;
    int onSteps = 0, steps = 0;
    for (const sim::PortWrite& w : machine.observed().portWrites) {
        if (w.port != 0x61) continue;
        onSteps += (w.value & 2) != 0;
        if (++steps == 255) played.push_back(onSteps / 127.5 - 1), onSteps = steps = 0;
    }
    EXPECT_EQ(steps, 0);
    std::vector<double> expected = playedLevels(file);
    ASSERT_EQ(played.size(), expected.size());
    EXPECT_EQ(played, expected);
    Tone tone = strongestTone(std::vector<double>(played.begin() + 200, played.end() - 200), 8000);
    EXPECT_NEAR(tone.frequency, 440, 1);
    EXPECT_NEAR(tone.amplitude, 1.0, 0.01);
}

// voxbeep renders the file to a WAV file on the 486 at 161 steps, about
// 8400 samples a second: each of the tone's two halves sounds at the tone's
// frequency, scaled by the playback rate, and the second half at half the
// level of the first.
TEST(VoxmakePlayback, SpeakerRenderingGivesTheToneBack) {
    vox::PlayerLevels levels;
    std::string error;
    ASSERT_TRUE(vox::measurePlayerLevels("486", 161, &levels, &error)) << error;
    ScratchDirectory scratch;
    std::vector<float> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float((i < 4000 ? 0.6 : 0.3) * std::sin(2 * Pi * 800.0 * i / 8000));
    writeWav(scratch / "tone.wav", tone, 8000);
    ASSERT_EQ(run(scratch, voxmake("-P -k " + (scratch / "tone.wav") + " " + (scratch / "tone.vxb"))).status, 0);
    Outcome played = run(scratch, "PC_CPU=486 PC_SPEAKER=" + (scratch / "out.wav") + " " + VOXBEEP_PATH + " " +
                                      (scratch / "tone.vxb") + " 161");
    ASSERT_EQ(played.status, 0) << played.out << played.err;

    SF_INFO info = {};
    SNDFILE* wav = sf_open((scratch / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    std::vector<float> frames(size_t(info.frames) * info.channels);
    sf_readf_float(wav, frames.data(), info.frames);
    sf_close(wav);
    std::vector<double> sound;
    for (size_t i = 0; i < frames.size(); i += info.channels) sound.push_back(frames[i]);
    // The sound is where the 10 ms energy passes a tenth of its largest.
    const size_t window = info.samplerate / 100;
    std::vector<double> energy;
    for (size_t i = 0; i + window <= sound.size(); i += window) {
        double sum = 0;
        for (size_t k = 0; k < window; ++k) sum += sound[i + k] * sound[i + k];
        energy.push_back(sum);
    }
    double loudest = *std::max_element(energy.begin(), energy.end());
    size_t first = 0, last = energy.size() - 1;
    while (energy[first] < loudest / 10) ++first;
    while (energy[last] < loudest / 100) --last;
    double expectedFrequency = 800 * levels.samplesPerSecond / 8000;
    double halfLength = 0.5 * 8000 / levels.samplesPerSecond * info.samplerate;
    EXPECT_NEAR(double(last + 1 - first) * window, 2 * halfLength, 3.0 * window);
    double amplitude[2];
    for (int half = 0; half < 2; ++half) {
        size_t begin = first * window + size_t((half + 0.1) * halfLength), end = begin + size_t(0.8 * halfLength);
        Tone measured = strongestTone(std::vector<double>(sound.begin() + begin, sound.begin() + end),
                                      info.samplerate, expectedFrequency - 50, expectedFrequency + 50);
        EXPECT_NEAR(measured.frequency, expectedFrequency, 2);
        amplitude[half] = measured.amplitude;
    }
    EXPECT_NEAR(amplitude[0] / amplitude[1], 2.0, 0.1);
}

// How far the levels that really sound lie from the best-fitting tone, as a
// share of that tone's amplitude.
double residualOfTone(const std::vector<double>& levels, double frequency, double rate) {
    Tone tone = strongestTone(levels, rate, frequency - 2, frequency + 2);
    double re = 0, im = 0, mean = 0;
    for (size_t i = 0; i < levels.size(); ++i) {
        re += levels[i] * std::cos(2 * Pi * tone.frequency * i / rate);
        im += levels[i] * std::sin(2 * Pi * tone.frequency * i / rate);
        mean += levels[i];
    }
    re *= 2.0 / levels.size(), im *= 2.0 / levels.size(), mean /= levels.size();
    double error = 0;
    for (size_t i = 0; i < levels.size(); ++i) {
        double fit = mean + re * std::cos(2 * Pi * tone.frequency * i / rate) +
                     im * std::sin(2 * Pi * tone.frequency * i / rate);
        error += (levels[i] - fit) * (levels[i] - fit);
    }
    return std::sqrt(error / levels.size()) / tone.amplitude;
}

// With --player the bytes are chosen by the level each really has when
// voxbeep plays it (the loop's overhead holds the last step's state), so the
// tone that sounds is cleaner than from the plain rounding.
TEST(VoxmakePlayer, TunedSamplesSoundCleanerOnThatMachine) {
    vox::PlayerLevels levels;
    std::string error;
    ASSERT_TRUE(vox::measurePlayerLevels("8088", 40, &levels, &error)) << error;
    ASSERT_EQ(levels.bits, 40u);
    const std::vector<double>& levelOf = levels.levelOf;
    ScratchDirectory scratch;
    writeStereoTone(scratch / "tone.wav", 441, 1.0, 44100, 0.5, 0.5);
    Outcome tuned = run(scratch, voxmake("-r 8000 -p 8088:40 " + (scratch / "tone.wav") + " " + (scratch / "tuned.vxb")));
    ASSERT_EQ(tuned.status, 0) << tuned.err;
    EXPECT_NE(tuned.out.find("for voxbeep at 40 bits on the 8088"), std::string::npos) << tuned.out;
    ASSERT_EQ(run(scratch, voxmake("-P " + (scratch / "tone.wav") + " " + (scratch / "plain.vxb"))).status, 0);

    double residual[2];
    const char* files[2] = {"plain.vxb", "tuned.vxb"};
    for (int f = 0; f < 2; ++f) {
        std::vector<uint8_t> file = readBytes(scratch / files[f]);
        vox::VoiceLayout layout = vox::analyseVoiceFile(file);
        std::vector<double> sounding;
        for (uint64_t i = 200; i + 200 < layout.playedSamples; ++i) sounding.push_back(levelOf[file[layout.dataOffset + i]]);
        residual[f] = residualOfTone(sounding, 441, 8000);
        // Full scale still spans the levels of 0 and 255.
        EXPECT_NEAR(strongestTone(sounding, 8000, 430, 450).amplitude, (levelOf[255] - levelOf[0]) / 2,
                    0.06 * (levelOf[255] - levelOf[0]));
    }
    EXPECT_LT(residual[1], residual[0] / 2) << "plain " << residual[0] << ", tuned " << residual[1];
}

TEST(VoxmakePlayer, UnknownModelIsRefused) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    Outcome outcome = run(scratch, voxmake("-p z80 " + (scratch / "in.wav") + " " + (scratch / "out.vxb")));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("unknown CPU model 'z80' (known: 8088"), std::string::npos) << outcome.err;
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"in.wav"});
}

// A float input beyond full scale, its level kept: the samples past it are
// clipped and counted, whichever way the bytes are chosen.
TEST(VoxmakeLevel, ClippedSamplesAreCountedWithAndWithoutThePlayer) {
    ScratchDirectory scratch;
    std::vector<float> samples(800, 0.25f);
    for (size_t i = 0; i < 10; ++i) samples[i * 50] = i % 2 ? -1.5f : 1.5f;
    writeWav(scratch / "loud.wav", samples, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (const char* options : {"-P -k", "-k -r 8000 -p 486:40"}) {
        SCOPED_TRACE(options);
        Outcome outcome = run(scratch, voxmake(std::string(options) + " " + (scratch / "loud.wav") + " " +
                                               (scratch / "loud.vxb")));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.err.find("warning: 10 samples beyond full scale were clipped"), std::string::npos)
            << outcome.err;
    }
}

// A slowly swelling tone at 2000 samples/s, `seconds` long.
void writeLongInput(const std::string& path, double seconds) {
    const int rate = 2000;
    std::vector<float> samples(size_t(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * (1.1 + std::sin(2 * Pi * 0.13 * i / rate)) * std::sin(2 * Pi * 300.0 * i / rate) / 2.1);
    writeWav(path, samples, rate);
}

TEST(VoxmakeBlocks, LongInputsKeepBothLimits) {
    // 1616.5 s is 12932000 samples, a hair under 199 full blocks.
    for (double seconds : {1000.0, 1616.5}) {
        SCOPED_TRACE(seconds);
        ScratchDirectory scratch;
        writeLongInput(scratch / "long.wav", seconds);
        Outcome outcome = run(scratch, voxmake("-P " + (scratch / "long.wav") + " " + (scratch / "long.vxb")));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        vox::VoiceLayout layout = vox::analyseVoiceFile(readBytes(scratch / "long.vxb"));
        ASSERT_TRUE(layout.listForm);
        EXPECT_TRUE(layout.listEnded);
        EXPECT_LE(layout.listSizes.size(), 199u);
        EXPECT_LE(*std::max_element(layout.listSizes.begin(), layout.listSizes.end()), 65000u);
        EXPECT_EQ(playedBlocks(layout), layout.listSizes);
        EXPECT_EQ(layout.playedSamples, layout.dataBytes);
        EXPECT_NEAR(double(layout.dataBytes), seconds * 8000, 8);
    }
}

// A tone with four stretches of near silence, and a stretch of soft tone
// that is quieter than the rest but no silence. 20 s need 3 blocks; only
// cuts in the silences at 7.5 s and 15 s do it with cuts in silence alone.
TEST(VoxmakeBlocks, CutsFallInTheSilences) {
    const int rate = 8000;
    struct Stretch {
        double from, to;
    };
    const Stretch silences[] = {{4.0, 4.3}, {7.5, 7.8}, {11.0, 11.2}, {15.0, 15.3}};
    std::vector<float> samples(20 * rate);
    uint32_t noise = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        double t = double(i) / rate, level = t >= 9.0 && t < 10.0 ? 0.05 : 0.8;
        for (const Stretch& s : silences)
            if (t >= s.from && t < s.to) level = 0;
        noise = noise * 1664525u + 1013904223u;
        samples[i] = float(level * std::sin(2 * Pi * 523.0 * t) + 0.002 * (double(noise >> 8) / (1 << 24) - 0.5));
    }
    ScratchDirectory scratch;
    writeWav(scratch / "gaps.wav", samples, rate);
    ASSERT_EQ(run(scratch, voxmake("-P " + (scratch / "gaps.wav") + " " + (scratch / "gaps.vxb"))).status, 0);
    vox::VoiceLayout layout = vox::analyseVoiceFile(readBytes(scratch / "gaps.vxb"));
    ASSERT_EQ(layout.listSizes.size(), 3u);
    uint32_t cut = 0;
    for (size_t b = 0; b + 1 < layout.listSizes.size(); ++b) {
        cut += layout.listSizes[b];
        double t = double(cut) / rate;
        bool inSilence = false;
        // The whole loudness window (10 ms either side) lies in the silence.
        for (const Stretch& s : silences) inSilence |= t >= s.from + 0.01 && t <= s.to - 0.01;
        EXPECT_TRUE(inSilence) << "cut at " << t << " s";
    }
}

struct RefusalCase {
    const char* name;
    const char* message;  // part of what voxmake says
};

class VoxmakeRefuses : public ::testing::TestWithParam<RefusalCase> {};

// Makes the input of each case; returns the arguments for it.
std::string prepareRefusal(const std::string& name, const ScratchDirectory& scratch) {
    std::string in = scratch / "in.wav", out = scratch / "out.vxb";
    if (name == "text") writeBytes(in, {'h', 'e', 'l', 'l', 'o', '\n'});
    if (name == "headerOnly") writeWav(in, {}, 8000);
    if (name == "directory") in = scratch.path();
    if (name == "tooLongForList") writeLongInput(in, 1700);
    if (name == "rateFarTooLow") writeWav(in, std::vector<float>(3000, 0.25f), 30);
    if (name == "outputDirectoryMissing") {
        writeWav(in, std::vector<float>(800, 0.25f), 8000);
        out = scratch / "no/such/dir/out.vxb";
    }
    return "-P " + in + " " + out;
}

TEST_P(VoxmakeRefuses, WithAMessageAndNoOutput) {
    const RefusalCase& c = GetParam();
    // Once with no output file yet, once over an existing one, which must
    // stay as it was.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing output" : "no output yet");
        ScratchDirectory scratch;
        std::string arguments = prepareRefusal(c.name, scratch);
        std::vector<uint8_t> old = {'o', 'l', 'd'};
        if (existing) writeBytes(scratch / "out.vxb", old);
        std::vector<std::string> before = scratch.names();
        Outcome outcome = run(scratch, voxmake(arguments));
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("voxmake: "), std::string::npos);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(scratch.names(), before);  // no output and no temporary file left
        if (existing) {
            EXPECT_EQ(readBytes(scratch / "out.vxb"), old);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, VoxmakeRefuses,
                         ::testing::Values(RefusalCase{"text", "cannot read '"},
                                           RefusalCase{"missing", "No such file"},
                                           RefusalCase{"directory", "': it is a directory"},
                                           RefusalCase{"headerOnly", "holds no audio"},
                                           RefusalCase{"tooLongForList", "too long for the LIST form"},
                                           RefusalCase{"rateFarTooLow", "Hz, too far below 8000 samples/s"},
                                           RefusalCase{"outputDirectoryMissing", "cannot create"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The largest count -O accepts (590 and up are usage errors, see
// VoxmakeOptimise) is one voxbeep's routines fit the memory at.
TEST(VoxmakeOptimiseCeiling, TheLargestCountAcceptedPlays) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    Outcome ceiling = run(scratch, "cd " + scratch.path() + " && " + voxmake("-O 8088:589 in.wav out.vxb"));
    EXPECT_EQ(ceiling.status, 0) << ceiling.err;
}

// The help's option lines: a continuation line never starts with what reads
// as another option.
TEST(VoxmakeHelp, NoContinuationLineStartsWithAnOption) {
    ScratchDirectory scratch;
    Outcome help = run(scratch, voxmake("--help"));
    ASSERT_EQ(help.status, 0);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t text = line.find_first_not_of(' ');
        if (text >= 20 && text != std::string::npos) {
            EXPECT_NE(line[text], '-') << line;
        }
    }
}

// Every usage error: status 2, what is wrong in one line and a pointer to
// --help, not the whole help text; nothing written.
TEST(VoxmakeRefuses, ABadCommandLineInOneLineWithAPointerToHelp) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    for (const char* arguments : {"", "in.wav", "in.wav out.vxb more.vxb", "-r 50 in.wav out.vxb",
                                  "-r 8k in.wav out.vxb", "--loud in.wav out.vxb", "-p z80 in.wav out.vxb",
                                  "-p 8088:abc in.wav out.vxb", "-p 8088:0 in.wav out.vxb",
                                  "-O 8088:99999 in.wav out.vxb", "-O 8088 -d in.wav out.vxb",
                                  "-P -p 8088 in.wav out.vxb", "-j 0 in.wav out.vxb", "-j 257 in.wav out.vxb"}) {
        SCOPED_TRACE(arguments);
        Outcome outcome = run(scratch, "cd " + scratch.path() + " && " + voxmake(arguments));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err.rfind("voxmake: ", 0), 0u) << outcome.err;
        const size_t lineEnd = outcome.err.find('\n');
        EXPECT_EQ(outcome.err.substr(lineEnd + 1), "Try 'voxmake --help' for more information.\n") << outcome.err;
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"in.wav"});
    }
}

// "-" is standard input and standard output: the same bytes as from and to
// files, and the summary then on the error stream.
TEST(VoxmakeStreams, DashIsStandardInputAndOutput) {
    ScratchDirectory scratch;
    writeStereoTone(scratch / "in.wav", 440, 0.5, 16000, 0.5, 0.5);
    ASSERT_EQ(run(scratch, voxmake("-P " + (scratch / "in.wav") + " " + (scratch / "files.vxb"))).status, 0);
    Outcome piped = run(scratch, "( cat " + (scratch / "in.wav") + " | " + voxmake("-P - -") + " )");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<uint8_t> files = readBytes(scratch / "files.vxb");
    EXPECT_EQ(std::vector<uint8_t>(piped.out.begin(), piped.out.end()), files);
    EXPECT_EQ(piped.err.rfind("standard output: ", 0), 0u) << piped.err;
    Outcome fromInput = run(scratch, "( " + voxmake("-P - " + (scratch / "stdin.vxb")) + " < " + (scratch / "in.wav") + " )");
    ASSERT_EQ(fromInput.status, 0) << fromInput.err;
    EXPECT_EQ(fromInput.err, "");
    EXPECT_EQ(readBytes(scratch / "stdin.vxb"), files);
}

// A summary that cannot be written is a failure that says so; the voice file
// itself is made.
TEST(VoxmakeStreams, AFullStandardOutputIsSaid) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    Outcome outcome = run(scratch, "( " + voxmake("-P " + (scratch / "in.wav") + " " + (scratch / "out.vxb")) +
                                       " > /dev/full )");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("is made, but its summary could not be written to standard output: No space left"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(readBytes(scratch / "out.vxb").size(), 4u + 2 + 2 + 800);
}

// What an output name stands for before voxmake runs, and the refusal.
struct OutputCase {
    const char* name;
    const char* message;
};

class VoxmakeOutput : public ::testing::TestWithParam<OutputCase> {};

// Makes "out.vxb" what the case names, beside "in.wav"; false where the
// machine cannot make it (a device node needs root).
bool prepareOutput(const std::string& name, const ScratchDirectory& scratch, std::string* output) {
    *output = scratch / "out.vxb";
    writeBytes(scratch / "target.vxb", {'o', 'l', 'd'});
    if (name == "symlink") return symlink("target.vxb", output->c_str()) == 0;
    if (name == "danglingSymlink") return symlink("nowhere.vxb", output->c_str()) == 0;
    if (name == "fifo") return mkfifo(output->c_str(), 0644) == 0;
    if (name == "directory") return mkdir(output->c_str(), 0755) == 0;
    if (name == "deviceNode") return mknod(output->c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // like /dev/null
    if (name == "theInput") *output = scratch / "in.wav";
    if (name == "hardLinkToTheInput") return link((scratch / "in.wav").c_str(), output->c_str()) == 0;
    return true;
}

// Everything in the directory: names, types, link targets and contents.
std::string snapshot(const ScratchDirectory& scratch) {
    std::string text;
    std::vector<std::string> names = scratch.names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat file;
        lstat((scratch / name).c_str(), &file);
        text += name + " " + std::to_string(file.st_mode) + " " + std::to_string(file.st_ino);
        if (S_ISLNK(file.st_mode)) text += " -> " + std::filesystem::read_symlink(scratch / name).string();
        if (S_ISREG(file.st_mode)) {
            std::vector<uint8_t> bytes = readBytes(scratch / name);
            text += " " + std::string(bytes.begin(), bytes.end());
        }
        text += "\n";
    }
    return text;
}

TEST_P(VoxmakeOutput, OnlyARegularFileIsReplacedAndNeverTheInput) {
    const OutputCase& c = GetParam();
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    std::string output;
    if (!prepareOutput(c.name, scratch, &output)) GTEST_SKIP() << c.name << " cannot be made here: " << std::strerror(errno);
    std::string before = snapshot(scratch);
    Outcome outcome = run(scratch, voxmake("-P " + (scratch / "in.wav") + " " + output));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(snapshot(scratch), before);  // nothing replaced, written or left behind
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, VoxmakeOutput,
    ::testing::Values(OutputCase{"symlink", "is a symbolic link"}, OutputCase{"danglingSymlink", "is a symbolic link"},
                      OutputCase{"fifo", "is not a regular file"}, OutputCase{"directory", "is not a regular file"},
                      OutputCase{"deviceNode", "is not a regular file"}, OutputCase{"theInput", "is the input file"},
                      OutputCase{"hardLinkToTheInput", "is the input file"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

TEST(VoxmakeOutput, ReplacesARegularFileKeepingItsPermissions) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    writeBytes(scratch / "out.vxb", {'o', 'l', 'd'});
    chmod((scratch / "out.vxb").c_str(), 0604);
    Outcome outcome = run(scratch, voxmake("-P " + (scratch / "in.wav") + " " + (scratch / "out.vxb")));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    struct stat file;
    ASSERT_EQ(lstat((scratch / "out.vxb").c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0604u);
    EXPECT_EQ(readBytes(scratch / "out.vxb").size(), 4u + 2 + 2 + 800);
    std::vector<std::string> names = scratch.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.wav", "out.vxb"}));
}

// Past the file size limit a write fails (SIGXFSZ is ignored): a refusal
// like any failed write, the old output as it was.
TEST(VoxmakeOutput, FileSizeLimitIsACleanRefusal) {
    ScratchDirectory scratch;
    writeLongInput(scratch / "in.wav", 30);  // 240000 samples: 960 KB of scratch floats, 240 KB of output
    writeBytes(scratch / "out.vxb", {'o', 'l', 'd'});
    for (const char* options : {"-P ", "-P --raw "}) {
        SCOPED_TRACE(options);
        std::string before = snapshot(scratch);
        // The scratch file goes to the test's directory, where no other test writes.
        Outcome outcome = run(scratch, "ulimit -f 100 && TMPDIR=" + scratch.path() + " " +
                                           voxmake(options + (scratch / "in.wav") + " " + (scratch / "out.vxb")));
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("File too large"), std::string::npos) << outcome.err;
        EXPECT_EQ(snapshot(scratch), before);
    }
}

// A WAV file cut short inside its data: converted as far as it goes, with
// a warning; an intact one gets none.
TEST(VoxmakeInput, TruncatedWavIsConvertedWithAWarning) {
    ScratchDirectory scratch;
    writeWav(scratch / "whole.wav", std::vector<float>(8000, 0.25f), 8000);
    std::vector<uint8_t> whole = readBytes(scratch / "whole.wav");
    writeBytes(scratch / "cut.wav", std::vector<uint8_t>(whole.begin(), whole.begin() + 44 + 2 * 3000));
    Outcome cut = run(scratch, voxmake("-P -k " + (scratch / "cut.wav") + " " + (scratch / "cut.vxb")));
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("voxmake: warning: '" + (scratch / "cut.wav") +
                           "' is cut short: its header promises 8000 frames, 3000 could be read"),
              std::string::npos)
        << cut.err;
    EXPECT_EQ(vox::analyseVoiceFile(readBytes(scratch / "cut.vxb")).playedSamples, 3000u);
    // Intact, and as written to a pipe: its lengths left at sox's and
    // espeak-ng's placeholder (0x7FFFF000 bytes of data), not known.
    std::vector<uint8_t> streamed = whole;
    for (int i = 0; i < 4; ++i) streamed[4 + i] = uint8_t((0x7FFFF000u + 36) >> (8 * i));
    for (int i = 0; i < 4; ++i) streamed[40 + i] = uint8_t(0x7FFFF000u >> (8 * i));
    writeBytes(scratch / "streamed.wav", streamed);
    for (const char* name : {"whole.wav", "streamed.wav"}) {
        SCOPED_TRACE(name);
        Outcome intact = run(scratch, voxmake("-P -k " + (scratch / name) + " " + (scratch / "out.vxb")));
        EXPECT_EQ(intact.status, 0);
        EXPECT_EQ(intact.err, "");
        EXPECT_EQ(vox::analyseVoiceFile(readBytes(scratch / "out.vxb")).playedSamples, 8000u);
    }
    // Through a pipe, where libsndfile takes the placeholder for the length.
    Outcome piped = run(scratch, "( cat " + (scratch / "streamed.wav") + " | " +
                                     voxmake("-P -k - " + (scratch / "out.vxb")) + " )");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(vox::analyseVoiceFile(readBytes(scratch / "out.vxb")).playedSamples, 8000u);
}

// The input is decoded a few chunks ahead on a second thread where voxmake
// has more than one: the same sound as on one thread, and the same refusal
// of a sample that is no number, however far into the file (here in its
// seventh chunk of 16384 frames, after six went through).
TEST(VoxmakeInput, ReadTheSameOnOneThreadOrSeveral) {
    ScratchDirectory scratch;
    const double pi = std::acos(-1.0);
    std::vector<float> frames;
    for (int k = 0; k < 3 * 44100; ++k)
        for (int channel = 0; channel < 2; ++channel)
            frames.push_back(float(0.5 * std::sin(2 * pi * (300 + 0.01 * k) * k / 44100 + channel)));
    writeWav(scratch / "in.wav", frames, 44100, 2);
    frames[2 * 100000] = std::nanf("");
    writeWav(scratch / "nan.wav", frames, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        const std::string j = std::string("-j ") + threads + " -P -r 8000 ";
        Outcome outcome = run(scratch, voxmake(j + (scratch / "in.wav") + " " + (scratch / "out.vxb")));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        if (first.empty()) first = readBytes(scratch / "out.vxb");
        EXPECT_EQ(readBytes(scratch / "out.vxb"), first);
        Outcome refused = run(scratch, voxmake(j + (scratch / "nan.wav") + " " + (scratch / "nan.vxb")));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "voxmake: '" + (scratch / "nan.wav") + "' holds samples that are not finite numbers\n");
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "nan.vxb"));
}

// An MP3's length is an estimate, some hundred frames off: no warning for
// that, but one for an MP3 cut in half.
TEST(VoxmakeInput, AnMp3IsCutShortOnlyWhenMuchIsMissing) {
    SF_INFO probe = {};
    probe.samplerate = 16000;
    probe.channels = 1;
    probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (!sf_format_check(&probe)) GTEST_SKIP() << "this libsndfile writes no MP3";
    ScratchDirectory scratch;
    std::vector<float> tone(16000 * 3);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.5 * std::sin(2 * Pi * 440.0 * i / 16000));
    writeWav(scratch / "whole.mp3", tone, 16000, 1, probe.format);
    const std::vector<uint8_t> whole = readBytes(scratch / "whole.mp3");
    writeBytes(scratch / "half.mp3", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    Outcome intact = run(scratch, voxmake("-P " + (scratch / "whole.mp3") + " " + (scratch / "out.vxb")));
    EXPECT_EQ(intact.status, 0) << intact.err;
    EXPECT_EQ(intact.err.find("cut short"), std::string::npos) << intact.err;
    Outcome cut = run(scratch, voxmake("-P " + (scratch / "half.mp3") + " " + (scratch / "out.vxb")));
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("is cut short: its header promises 48000 frames"), std::string::npos) << cut.err;
    // Its first 100 bytes are not a sound file at all, and that is what is
    // said, not libsndfile's "File does not exist".
    writeBytes(scratch / "head.mp3", std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
    Outcome head = run(scratch, voxmake("-P " + (scratch / "head.mp3") + " " + (scratch / "out.vxb")));
    EXPECT_EQ(head.status, 1);
    EXPECT_NE(head.err.find("voxmake: cannot read '" + (scratch / "head.mp3") +
                            "': not a sound file libsndfile can decode, or too short or damaged to be one\n"),
              std::string::npos)
        << head.err;
}

// Uniform noise at half of full scale, the same for the same seed: a
// compressed file of it has sound in every part.
std::vector<float> noise(size_t count, unsigned seed) {
    std::vector<float> samples(count);
    std::mt19937 random(seed);
    for (float& sample : samples) sample = float(int(random() % 2001) - 1000) / 2000.0f;
    return samples;
}

// A FLAC cut anywhere past its first frames is converted as far as it
// goes, as sox does, with a warning; where the cut goes through a frame the
// decoder stops with "lost sync", which is the cut, not a failure.
TEST(VoxmakeInput, ACutFlacIsConvertedAsFarAsItGoesWhereverTheCut) {
    ScratchDirectory scratch;
    writeWav(scratch / "whole.flac", noise(16000 * 6, 31), 16000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const std::vector<uint8_t> whole = readBytes(scratch / "whole.flac");
    int decoderStopped = 0;
    for (int percent = 10; percent < 100; percent += 2) {
        SCOPED_TRACE(percent);
        writeBytes(scratch / "cut.flac",
                   std::vector<uint8_t>(whole.begin(), whole.begin() + long(whole.size() * size_t(percent) / 100)));
        Outcome cut = run(scratch, voxmake("-P " + (scratch / "cut.flac") + " " + (scratch / "out.vxb")));
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_NE(cut.err.find("' is cut short: its header promises 96000 frames, "), std::string::npos) << cut.err;
        decoderStopped += cut.err.find("(the decoder stopped: ") != std::string::npos;
    }
    EXPECT_GT(decoderStopped, 0);  // the cuts through a frame were among them
}

// A cut Ogg has no length libsndfile can find: the warning says so, and
// names no figure of its own (SF_COUNT_MAX, "9223372036854775807 frames").
TEST(VoxmakeInput, ACutOggIsConvertedAsFarAsItGoesWithAWordOnItsLength) {
    ScratchDirectory scratch;
    // Noise, so that the pages carry sound well before the middle.
    writeWav(scratch / "whole.ogg", noise(16000 * 8, 29), 16000, 1, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const std::vector<uint8_t> whole = readBytes(scratch / "whole.ogg");
    writeBytes(scratch / "cut.ogg", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    Outcome cut = run(scratch, voxmake("-P " + (scratch / "cut.ogg") + " " + (scratch / "out.vxb")));
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("' has no length that could be found (cut short?): "), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.find("9223372036854775807"), std::string::npos) << cut.err;
}

// Names that cannot be right: an empty one is a usage error, and a terminal
// as standard input holds no sound file (a read there would say only
// "Illegal seek").
TEST(VoxmakeInput, AnEmptyNameAndATerminalForStandardInputAreRefusedSayingWhy) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    for (const char* arguments : {"in.wav ''", "'' out.vxb"}) {
        SCOPED_TRACE(arguments);
        Outcome empty = run(scratch, "cd " + scratch.path() + " && " + voxmake(arguments));
        EXPECT_EQ(empty.status, 2);
        EXPECT_NE(empty.err.find(" name is empty ('-' is the standard stream)\n"), std::string::npos) << empty.err;
    }
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    Outcome terminal = run(scratch, "cd " + scratch.path() + " && script -qec \"" + voxmake("- out.vxb") +
                                        "\" /dev/null </dev/null");
    EXPECT_EQ(terminal.status, 1);
    EXPECT_NE(terminal.out.find("voxmake: standard input is a terminal: pipe a sound file in"), std::string::npos)
        << terminal.out << terminal.err;
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"in.wav"});
}

// Where the process limit leaves no room for a thread, one thread is all
// that is asked for (-j 1), or all that -P needs: the work runs on the
// main thread, the file the same as with threads.
TEST(VoxmakeInput, OneThreadNeedsNoThreadMore) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's runtime must come first, before a preloaded module";
#endif
    ScratchDirectory scratch;
    std::vector<float> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.5 * std::sin(2 * Pi * 440.0 * i / 8000));
    writeWav(scratch / "in.wav", tone, 8000);
    for (const char* options : {"-j 1 -O 8088", "-P"}) {
        SCOPED_TRACE(options);
        const std::string convert = voxmake(std::string(options) + " " + (scratch / "in.wav") + " ");
        Outcome threaded = run(scratch, convert + (scratch / "threaded.vxb"));
        ASSERT_EQ(threaded.status, 0) << threaded.err;
        // Under AddressSanitizer a preloaded module comes before its runtime.
        Outcome alone = run(scratch, "LD_PRELOAD=" NO_THREADS_PATH " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " +
                                         convert + (scratch / "alone.vxb"));
        EXPECT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(readBytes(scratch / "alone.vxb"), readBytes(scratch / "threaded.vxb"));
    }
}

// Closed standard streams: voxmake opens them on /dev/null first, so the
// output file does not become its standard output and get the summary.
TEST(VoxmakeInput, ClosedStandardStreamsDoNotCatchTheOutput) {
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(800, 0.25f), 8000);
    int status = std::system((voxmake("-P " + (scratch / "in.wav") + " " + (scratch / "out.vxb")) + " <&- >&- 2>&-").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<uint8_t> file = readBytes(scratch / "out.vxb");
    ASSERT_EQ(file.size(), 4u + 2 + 2 + 800);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "LIST");
}

// Polls `condition` until it holds, the child `pid` has ended (left to be
// waited for) or a minute has passed: the limit is far above what a loaded
// machine takes, as only a fault reaches it. True when `condition` held.
template <class Condition>
bool whileChildRuns(pid_t pid, Condition condition, std::chrono::microseconds interval) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return false;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Whether `pid` holds open a file of `directory` that has no name: the
// unnamed output being written (/proc shows it as "DIR/#INODE (deleted)").
bool holdsUnnamedFileIn(pid_t pid, const std::string& directory) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind(directory + "/#", 0) == 0) return true;
    }
    return false;
}

// The output is written unnamed: while voxmake converts, nothing new is in
// the output's directory, and a signal that ends it, SIGKILL too, leaves
// the directory as it was; the process ends by that signal. The input is a
// FIFO the test feeds, so voxmake waits in the middle of the conversion
// until it is signalled.
TEST(VoxmakeSignals, EndingSignalLeavesNoTemporaryFile) {
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(number));
        ScratchDirectory scratch;
        writeWav(scratch / "tone.wav", std::vector<float>(8000, 0.25f), 8000);
        std::vector<uint8_t> wav = readBytes(scratch / "tone.wav");
        ASSERT_EQ(mkfifo((scratch / "in.fifo").c_str(), 0600), 0);
        writeBytes(scratch / "out.vxb", {'o', 'l', 'd'});
        std::string before = snapshot(scratch);
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            // Signals ignored by the test's runner must not stay ignored here.
            signal(number, SIG_DFL);
            execl(VOXMAKE_PATH, "voxmake", "-P", (scratch / "in.fifo").c_str(), (scratch / "out.vxb").c_str(),
                  nullptr);
            _exit(127);
        }
        int feed = open((scratch / "in.fifo").c_str(), O_WRONLY);  // waits for voxmake to open it
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, wav.data(), 44 + 4000), ssize_t(44 + 4000));  // the header and part of the data
        EXPECT_TRUE(whileChildRuns(child, [&] { return holdsUnnamedFileIn(child, scratch.path()); },
                                   std::chrono::milliseconds(5)));
        EXPECT_EQ(snapshot(scratch), before);
        kill(child, number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(feed);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        EXPECT_EQ(snapshot(scratch), before);
    }
}

// Whether process `pid` holds open a file whose name (as /proc shows it)
// contains `part`.
bool holdsFileNamed(pid_t pid, const std::string& part) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.find(part) != std::string::npos) return true;
    }
    return false;
}

// -p and -O time the player on a voice file of their own: a signal while the
// player runs on it leaves nothing in the temporary directory, nor beside the
// output.
TEST(VoxmakeSignals, TheTimingRunLeavesNothingBehind) {
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(number));
        ScratchDirectory scratch;
        ASSERT_EQ(mkdir((scratch / "tmp").c_str(), 0700), 0);
        writeWav(scratch / "tone.wav", std::vector<float>(8000, 0.25f), 8000);
        writeBytes(scratch / "out.vxb", {'o', 'l', 'd'});
        const std::string before = snapshot(scratch);
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            signal(number, SIG_DFL);
            setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
            execl(VOXMAKE_PATH, "voxmake", "-p", "486", (scratch / "tone.wav").c_str(), (scratch / "out.vxb").c_str(),
                  nullptr);
            _exit(127);
        }
        // The player runs while its voice file is open.
        EXPECT_TRUE(whileChildRuns(
            child, [&] { return holdsFileNamed(child, "voice") || holdsFileNamed(child, "probe"); },
            std::chrono::microseconds(100)));
        kill(child, number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        EXPECT_EQ(snapshot(scratch), before);
        EXPECT_TRUE(std::filesystem::is_empty(scratch / "tmp"));
    }
}

// Reads what the terminal shows until `wanted` appears, the terminal closes
// or a minute passes.
bool readTerminalUntil(int master, std::string* shown, const std::string& wanted) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (shown->find(wanted) == std::string::npos && std::chrono::steady_clock::now() < limit) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 10) <= 0) continue;
        char text[512];
        ssize_t n = read(master, text, sizeof text);
        if (n <= 0) return false;  // the terminal is closed: the program has ended
        shown->append(text, size_t(n));
    }
    return shown->find(wanted) != std::string::npos;
}

// On a terminal voxmake shows its progress on a line without an end; a
// signal that ends it ends the line first, so the shell's prompt does not
// land behind the percentage.
TEST(VoxmakeSignals, ProgressLineOnTheTerminalIsEnded) {
    ScratchDirectory scratch;
    writeWav(scratch / "tone.wav", std::vector<float>(40000, 0.25f), 8000);
    std::vector<uint8_t> wav = readBytes(scratch / "tone.wav");
    ASSERT_EQ(mkfifo((scratch / "in.fifo").c_str(), 0600), 0);
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        execl(VOXMAKE_PATH, "voxmake", "-P", (scratch / "in.fifo").c_str(), (scratch / "out.vxb").c_str(), nullptr);
        _exit(127);
    }
    int feed = open((scratch / "in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // One piece of 16384 frames at once, the next after the half second
    // before which no progress is shown; then voxmake waits for more.
    const size_t piece = 2 * 16384;
    ASSERT_EQ(write(feed, wav.data(), 44 + piece), ssize_t(44 + piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(write(feed, wav.data() + 44 + piece, piece), ssize_t(piece));
    std::string shown;
    EXPECT_TRUE(readTerminalUntil(master, &shown, "%")) << shown;
    kill(child, SIGTERM);
    readTerminalUntil(master, &shown, "\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(feed);
    close(master);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(shown.find("voxmake: reading "), std::string::npos) << shown;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), '\n') << shown;
}

// Memory running out ends with a message and status 1, the old output as it
// was and no temporary file: never an uncaught exception. Under each limit
// of the address space voxmake either makes the file or says so; the
// smallest leave -O 486 (some 30 MiB of address space) short.
TEST(VoxmakeLimits, RunningOutOfMemoryIsAFailureThatSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    ScratchDirectory scratch;
    writeWav(scratch / "in.wav", std::vector<float>(8000, 0.25f), 8000);
    int outOfMemory = 0;
    for (int mebibytes : {12, 16, 20, 32, 48, 64, 96, 128}) {
        SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
        writeBytes(scratch / "out.vxb", {'o', 'l', 'd'});
        std::string before = snapshot(scratch);
        Outcome outcome = run(scratch, "ulimit -v " + std::to_string(mebibytes * 1024) + " && " +
                                           voxmake("-O 486 " + (scratch / "in.wav") + " " + (scratch / "out.vxb")));
        if (outcome.status == 127) continue;  // too little even to load the libraries
        if (outcome.status == 0) {
            EXPECT_TRUE(vox::analyseVoiceFile(readBytes(scratch / "out.vxb")).listForm);
            continue;
        }
        ++outOfMemory;
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "voxmake: out of memory\n");
        EXPECT_EQ(snapshot(scratch), before);
    }
    EXPECT_GT(outOfMemory, 0);
}

}  // namespace
