// voxmake's encoder for DOSBox's integrating speaker: the speaker's model read
// off voxbeep on the dosbox models, and the bytes it picks keeping the level
// in track and off the rails over a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "integrating_encoder.h"

namespace {

TEST(IntegratingSpeakerModel, IsReadOffVoxbeepOnTheDosboxModels) {
    struct Case {
        const char* cpu;
        unsigned bits;
        double step, slope;
    } cases[] = {{"dosbox3000", 93, 4, 10000 / 0.070 / 3000}, {"dosbox6000", 127, 6, 10000 / 0.070 / 6000}};
    for (const Case& c : cases) {
        vox::IntegratingPlayback speaker;
        std::string error;
        ASSERT_TRUE(vox::measureIntegratingPlayback(c.cpu, c.bits, &speaker, &error)) << error;
        EXPECT_EQ(speaker.bits, c.bits);
        EXPECT_EQ(speaker.stepCycles, c.step) << c.cpu;
        // The skipped delays take a little off every state: the period is a
        // bit under the steps and VOXBEEP.COM's 30 instructions.
        EXPECT_LT(speaker.periodCycles, c.bits * c.step + 30) << c.cpu;
        EXPECT_GT(speaker.periodCycles, c.bits * c.step + 24) << c.cpu;
        EXPECT_NEAR(speaker.slope, c.slope, 1e-9);
        EXPECT_TRUE(speaker.stepOn(255, c.bits - 1) && !speaker.stepOn(0, 0));
    }
    // Without a count, the one the setting's files play best at: a file made
    // for the model's calibration would drift at DOSBox's, which differs.
    const struct {
        const char* cpu;
        unsigned steps;
    } defaults[] = {{"dosbox3000", 71}, {"dosbox6000", 66}};
    for (const auto& d : defaults) {
        vox::IntegratingPlayback speaker;
        std::string error;
        ASSERT_TRUE(vox::measureIntegratingPlayback(d.cpu, 0, &speaker, &error)) << error;
        EXPECT_EQ(speaker.bits, d.steps) << d.cpu;
    }
    vox::IntegratingPlayback speaker;
    std::string error;
    EXPECT_FALSE(vox::measureIntegratingPlayback("386", 0, &speaker, &error));
    EXPECT_EQ(error, "the 386 has no integrating speaker");
    EXPECT_FALSE(vox::integratingModel("386"));
    EXPECT_TRUE(vox::integratingModel("dosbox3000"));
}

// A tone and a silence, each a block: the block starts parked on the low
// rail (value 0), rises to the tone within its first 60 ms and the level
// then follows it closely and never reaches a rail, until it parks again at
// the block's end; a silent block stays parked, every byte 0.
TEST(IntegratingEncoder, KeepsTheLevelInTrackAndParksInSilence) {
    vox::IntegratingPlayback speaker;
    std::string error;
    ASSERT_TRUE(vox::measureIntegratingPlayback("dosbox3000", 93, &speaker, &error)) << error;
    const vox::IntegratingSettings settings;
    const double rate = speaker.samplesPerSecond, scale = settings.fullScale * speaker.rail;
    std::vector<float> tone(static_cast<size_t>(rate));
    for (size_t k = 0; k < tone.size(); ++k) tone[k] = float(0.5 * std::sin(2 * M_PI * 500 * k / rate));
    const std::vector<uint8_t> bytes = vox::encodeIntegratingBlock(tone.data(), tone.size(), speaker);
    ASSERT_EQ(bytes.size(), tone.size());
    EXPECT_EQ(bytes.front(), 0);
    EXPECT_EQ(bytes.back(), 0);
    const std::vector<double> levels = vox::integratingLevels(bytes.data(), bytes.size(), speaker);
    EXPECT_EQ(levels.back(), -speaker.rail);
    double error2 = 0, signal2 = 0, highest = 0;
    const size_t settled = size_t(0.1 * rate);
    for (size_t k = settled; k + settled < tone.size(); ++k) {
        const double target = scale * tone[k + 1];  // the level where sample k ends
        error2 += (levels[k] - target) * (levels[k] - target);
        signal2 += target * target;
        highest = std::max(highest, std::fabs(levels[k]));
    }
    const double rmsError = std::sqrt(error2 / double(tone.size() - 2 * settled));
    EXPECT_LT(highest, 0.9 * speaker.rail);
    // The level's steps are some 190 units apart here; the error the search
    // leaves lies mostly below 300 Hz, where the ear hears least (182 measured).
    EXPECT_LT(rmsError, 220);
    EXPECT_GT(10 * std::log10(signal2 / error2), 20) << rmsError;

    const std::vector<float> silence(tone.size(), 0.0f);
    const std::vector<uint8_t> quiet = vox::encodeIntegratingBlock(silence.data(), silence.size(), speaker);
    EXPECT_EQ(std::count(quiet.begin(), quiet.end(), 0), long(quiet.size()));
}

// The search stops looking where a path can only be dearer than paths
// enough to go on: it picks what weighing every ramp of every path picks,
// here over a loud buzz that runs into the rails, noise and a near-silence,
// at both settings' counts.
TEST(IntegratingEncoder, PicksWhatWeighingEveryRampPicks) {
    for (const char* cpu : {"dosbox3000", "dosbox6000"}) {
        vox::IntegratingPlayback speaker;
        std::string error;
        ASSERT_TRUE(vox::measureIntegratingPlayback(cpu, 0, &speaker, &error)) << error;
        const double rate = speaker.samplesPerSecond;
        std::vector<float> sound(static_cast<size_t>(0.4 * rate));
        uint32_t noise = 1;
        for (size_t k = 0; k < sound.size(); ++k) {
            const double t = double(k) / rate, swell = std::sin(M_PI * t / 0.3);
            double buzz = 0;
            for (int h = 1; h <= 12; ++h) buzz += std::sin(2 * M_PI * 120 * h * t) / h;
            noise = noise * 1664525u + 1013904223u;
            const double hiss = double(noise >> 8) / double(1u << 24) - 0.5;
            sound[k] = float(t < 0.3 ? 0.8 * swell * buzz + 0.2 * hiss : 0.01 * hiss);
        }
        vox::IntegratingSettings everything;
        everything.prune = false;
        EXPECT_EQ(vox::encodeIntegratingBlock(sound.data(), sound.size(), speaker),
                  vox::encodeIntegratingBlock(sound.data(), sound.size(), speaker, everything))
            << cpu;
    }
}

}  // namespace
