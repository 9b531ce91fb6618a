// The speaker's WAV output written as a user's file: its format, the names it
// refuses, and a failure that keeps the older file and fails the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "file_safety_support.h"
#include "support/program_run.h"
#include "support/terminal_session.h"
#include "host_audio/audio_output.h"
#include "audio/speaker_renderer.h"
#include "devices/speaker.h"
#include "voxbeep.h"

namespace {

using namespace safety_test;

constexpr uint64_t Clock = 4772727;  // the 8088's
constexpr uint8_t Off = 0x48, On = 0x4A;

// A 1 kHz square wave for `seconds`, then the end of the sound.
void playTone(sim::Speaker& speaker, double seconds) {
    const uint64_t half = Clock / 2000, end = uint64_t(seconds * Clock);
    for (uint64_t k = 0; k * half < end; ++k) speaker.port61Written(k * half, (k & 1) ? Off : On);
    speaker.finish(end);
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

uint64_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint64_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) | uint64_t(bytes[at + 3]) << 24;
}

// Where the chunk with this tag starts among the top-level chunks; 0 if none.
size_t chunkAt(const std::vector<uint8_t>& bytes, const char* tag) {
    for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + le32(bytes, at + 4))
        if (std::string(bytes.begin() + at, bytes.begin() + at + 4) == tag) return at;
    return 0;
}

TEST(WavOutputTest, ARenderUnder4GiBIsAPlainRiffWaveFile) {
    ScratchDir dir;
    std::ostringstream report;
    {
        sim::Speaker speaker((dir / "out.wav").string(), Clock, Off, sim::makeSpeakerRenderer, report);
        playTone(speaker, 0.5);
        EXPECT_FALSE(speaker.outputFailed());
    }
    EXPECT_EQ(report.str(), "");
    const std::vector<uint8_t> bytes = readFile(dir / "out.wav");
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");  // not "RF64"
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
    // A plain PCM format chunk, which every reader takes (Python's wave
    // before 3.12 refuses WAVE_FORMAT_EXTENSIBLE).
    const size_t fmt = chunkAt(bytes, "fmt ");
    ASSERT_NE(fmt, 0u);
    EXPECT_EQ(le32(bytes, fmt + 4), 16u);
    EXPECT_EQ(bytes[fmt + 8] | bytes[fmt + 9] << 8, 1);  // WAVE_FORMAT_PCM
    SF_INFO info{};
    SNDFILE* file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, 24000);
    sf_close(file);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// Past RIFF's 32-bit sizes (here a limit made small) the same layout
// becomes RF64: its ds64 chunk in the room kept for it, read back whole.
TEST(WavOutputTest, AFileBeyondRiffSizesIsRf64) {
    ScratchDir dir;
    std::ostringstream report;
    std::string error;
    const std::string path = (dir / "long.wav").string();
    {
        std::unique_ptr<sim::AudioOutput> output = sim::openWavFile(path, 48000, report, &error, nullptr, 1000);
        ASSERT_TRUE(output) << error;
        std::vector<int16_t> samples(4800, 1234);
        output->write(samples.data(), samples.size());
        output->drain();
        EXPECT_FALSE(output->failed());
    }
    const std::vector<uint8_t> bytes = readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RF64");
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "ds64");
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 4800);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    std::vector<short> back(4800);
    EXPECT_EQ(sf_read_short(file, back.data(), 4800), 4800);
    EXPECT_EQ(back[4799], 1234);
    sf_close(file);
}

uint64_t le64(const std::vector<uint8_t>& bytes, size_t at) { return le32(bytes, at) | le32(bytes, at + 4) << 32; }

// The header's own fields, which readers such as libsndfile partly ignore:
// the format chunk's rate, byte rate and block size, every size, and on
// either side of the switch to RF64 (the RIFF size, not the data's, passing
// the limit) the ds64 chunk's sizes and sample count.
TEST(WavOutputTest, TheHeaderStatesTheFileExactly) {
    constexpr size_t Samples = 4800;
    constexpr uint64_t DataBytes = 2 * Samples, RiffSize = 72 + DataBytes;
    const struct {
        unsigned rate;
        uint64_t riffLimit;
        bool rf64;
    } cases[] = {{48000, RiffSize, false}, {48000, RiffSize - 1, true}, {11025, RiffSize - 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", RIFF size limit " + std::to_string(c.riffLimit));
        ScratchDir dir;
        std::ostringstream report;
        std::string error;
        const std::string path = (dir / "out.wav").string();
        {
            std::unique_ptr<sim::AudioOutput> output = sim::openWavFile(path, c.rate, report, &error, nullptr, c.riffLimit);
            ASSERT_TRUE(output) << error;
            std::vector<int16_t> samples(Samples);
            for (size_t i = 0; i < Samples; ++i) samples[i] = int16_t(i % 2 ? 1000 : -1000);
            output->write(samples.data(), samples.size());
            output->drain();
            ASSERT_FALSE(output->failed());
        }
        const std::vector<uint8_t> bytes = readFile(path);
        ASSERT_EQ(bytes.size(), 80 + DataBytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), c.rf64 ? "RF64" : "RIFF");
        EXPECT_EQ(le32(bytes, 4), c.rf64 ? 0xFFFFFFFFu : RiffSize);
        EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), c.rf64 ? "ds64" : "JUNK");
        EXPECT_EQ(le32(bytes, 16), 28u);
        if (c.rf64) {
            EXPECT_EQ(le64(bytes, 20), RiffSize);
            EXPECT_EQ(le64(bytes, 28), DataBytes);
            EXPECT_EQ(le64(bytes, 36), Samples);
            EXPECT_EQ(le32(bytes, 44), 0u);  // no table of further sizes
        }
        const size_t fmt = chunkAt(bytes, "fmt ");
        ASSERT_EQ(fmt, 48u);
        EXPECT_EQ(le32(bytes, fmt + 4), 16u);
        EXPECT_EQ(le32(bytes, fmt + 8), 1u | 1u << 16);      // WAVE_FORMAT_PCM, mono
        EXPECT_EQ(le32(bytes, fmt + 12), c.rate);
        EXPECT_EQ(le32(bytes, fmt + 16), 2 * c.rate);        // bytes a second
        EXPECT_EQ(le32(bytes, fmt + 20), 2u | 16u << 16);    // bytes a frame, bits a sample
        EXPECT_EQ(std::string(bytes.begin() + 72, bytes.begin() + 76), "data");
        EXPECT_EQ(le32(bytes, 76), c.rf64 ? 0xFFFFFFFFu : DataBytes);
    }
}

// A render begins with the sound: a lone click (one step of the cone) and
// the long quiet after it, as a program's start and voxbeep's calibration
// make, are left out; a click that sound soon follows, and sound from the
// start, are kept whole. DOSBox's speaker holds its level on a rail through
// the quiet, not at 0: a level held is quiet too.
TEST(WavOutputTest, AFileStartsWithTheSound) {
    struct Case {
        const char* what;
        double click;      // s, a single step of the cone (<0: none)
        double toneStart;  // s, a 1 kHz tone from here to the end
        double expectedStart;  // s of the render where the file begins
        uint32_t dosboxCycles;  // DOSBox's speaker at cycles=fixed this, else 0: a PC's
    } cases[] = {
        {"a click, 3 s of quiet, the tone", 0.0, 3.0, 3.0 - 0.01, 0},
        {"quiet, a click, quiet, the tone", 0.5, 2.0, 2.0 - 0.01, 0},
        {"the tone from the start", -1, 0.0, 0.0, 0},
        {"a click soon followed by the tone", 0.0, 0.3, 0.0, 0},
        {"DOSBox: a step to the rail, 3 s there, the tone", 0.0, 3.0, 3.0 - 0.01, 3000},
        {"DOSBox: the tone from the start", -1, 0.0, 0.0, 3000},
    };
    const double end = 3.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::ostringstream report;
        const uint64_t Clock = c.dosboxCycles != 0 ? uint64_t(c.dosboxCycles) * 1000 : ::Clock;
        {
            sim::Speaker speaker((dir / "out.wav").string(), Clock, Off, sim::makeSpeakerRenderer, report, nullptr,
                                 nullptr,
                                 sim::SpeakerModel{c.dosboxCycles != 0 ? sim::SpeakerModel::Dosbox : sim::SpeakerModel::Cone,
                                                   c.dosboxCycles});
            if (c.click >= 0) speaker.port61Written(uint64_t(c.click * Clock), On);
            const uint64_t half = Clock / 2000, from = uint64_t(c.toneStart * Clock) + 1;
            for (uint64_t k = 0; from + k * half < uint64_t(end * Clock); ++k)
                speaker.port61Written(from + k * half, (k & 1) ? On : Off);
            speaker.finish(uint64_t(end * Clock));
        }
        SF_INFO info{};
        SNDFILE* file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        sf_close(file);
        EXPECT_NEAR(double(info.frames), (end - c.expectedStart) * 48000, 48);  // within 1 ms
    }
}

// voxbeep timing the CPU, then playing a second of a tone, into a file: the
// calibration runs and says its lines, and the file holds the second of
// sound, not the seconds of the calibration's quiet before it.
TEST(WavOutputTest, ARenderOfVoxbeepStartsWithItsSound) {
    ScratchDir dir;
    std::vector<uint8_t> voice = {'R', 'A', 'W', ' '};
    for (int i = 0; i < 8000; ++i) voice.push_back((i / 4) % 2 ? 255 : 0);  // 1 kHz at 8000 samples/s
    writeFile(dir / "tone.vxb", voice);
    testsupport::RunSetup setup;
    setup.settings.speaker = (dir / "out.wav").string();
    setup.options.recordBusEvents = false;
    const testsupport::RunResult result =
        testsupport::runProgram(voxbeepMain, {"voxbeep", (dir / "tone.vxb").string()}, setup);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("I'm timing your CPU, please wait..."), std::string::npos) << result.out;
    SF_INFO info{};
    SNDFILE* file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    // About 8000 samples at about 8000 a second, and the speaker's tail.
    EXPECT_GT(info.frames, 0.9 * 48000);
    EXPECT_LT(info.frames, 1.2 * 48000);
}

// PC_SPEAKER=- writes the WAV file on standard output, into a pipe (its
// sizes then those of a stream) or a file (its sizes filled in), and the
// program's own lines go to the error stream.
TEST(WavOutputTest, ADashIsStandardOutput) {
    ScratchDir dir;
    std::vector<uint8_t> voice = {'R', 'A', 'W', ' '};
    for (int i = 0; i < 8000; ++i) voice.push_back((i / 4) % 2 ? 255 : 0);
    writeFile(dir / "tone.vxb", voice);
    // A fixed phase of the 8088's DRAM refresh, so that both runs play alike.
    const std::string play = "PC_REFRESH_PHASE=0 PC_SPEAKER=- " + std::string(VOXBEEP_PATH) + " " + (dir / "tone.vxb").string() + " 23";
    ASSERT_EQ(std::system((play + " 2>" + (dir / "err").string() + " | cat > " + (dir / "piped.wav").string()).c_str()), 0);
    ASSERT_EQ(std::system((play + " 2>/dev/null > " + (dir / "direct.wav").string()).c_str()), 0);
    const std::vector<uint8_t> err = readFile(dir / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "generating code for 23 bits per sample...\n");
    const std::vector<uint8_t> piped = readFile(dir / "piped.wav"), direct = readFile(dir / "direct.wav");
    ASSERT_GT(direct.size(), 48000u);
    // A stream's placeholder, as sox writes it, so that sox reads it to its
    // end without a warning of one come too soon.
    EXPECT_EQ(le32(piped, 76), 0x7FFFF000u);
    EXPECT_EQ(le32(piped, 4), 0x7FFFF000u + 72);
    EXPECT_EQ(le32(direct, 4), direct.size() - 8);
    EXPECT_TRUE(std::equal(piped.begin() + 80, piped.end(), direct.begin() + 80, direct.end()));
    SF_INFO info{};
    SNDFILE* file = sf_open((dir / "piped.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, sf_count_t((direct.size() - 80) / 2));
    sf_close(file);
    // sox, the reader the README pipes it to, takes the stream as whole.
    if (std::system("command -v sox >/dev/null") == 0) {
        const std::string sox = "cat " + (dir / "piped.wav").string() + " | sox -t wav - -n stat 2>" + (dir / "sox").string();
        ASSERT_EQ(std::system(sox.c_str()), 0);
        const std::vector<uint8_t> said = readFile(dir / "sox");
        EXPECT_EQ(std::string(said.begin(), said.end()).find("WARN"), std::string::npos)
            << std::string(said.begin(), said.end());
    }
}

// Standard output on a terminal is no place for a WAV file's bytes: refused
// before the program starts, with a word on what to do instead.
TEST(WavOutputTest, ADashOnATerminalIsRefused) {
    ScratchDir dir;
    writeFile(dir / "tone.vxb", std::vector<uint8_t>(8004, 0xFF));
    testsupport::TerminalRun run;
    run.program = VOXBEEP_PATH;
    run.args = {(dir / "tone.vxb").string(), "23"};
    run.environment = {"PC_SPEAKER=-"};
    const testsupport::TerminalSession session = testsupport::runOnTerminal(run);
    EXPECT_EQ(session.status, 1);
    EXPECT_NE(session.screen.find("standard output is a terminal"), std::string::npos) << session.screen;
    EXPECT_EQ(session.screen.find("RIFF"), std::string::npos);
}

// A render that never ends (the run ended by an exception, its machine
// destroyed in the unwinding) makes no file: the older one stays.
TEST(WavOutputTest, ARenderNeverDrainedLeavesTheOlderFile) {
    ScratchDir dir;
    writeFile(dir / "out.wav", {'o', 'l', 'd'});
    std::ostringstream report;
    std::string error;
    {
        std::unique_ptr<sim::AudioOutput> output = sim::openWavFile((dir / "out.wav").string(), 48000, report, &error);
        ASSERT_TRUE(output) << error;
        std::vector<int16_t> samples(48000, 1234);
        output->write(samples.data(), samples.size());
    }
    EXPECT_EQ(readFile(dir / "out.wav"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// A render over an older file keeps that file's permissions: a private
// file stays private.
TEST(WavOutputTest, AReplacedFileKeepsItsPermissions) {
    ScratchDir dir;
    const fs::path out = dir / "out.wav";
    writeFile(out, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(out.c_str(), 0600), 0);
    std::ostringstream report;
    {
        sim::Speaker speaker(out.string(), Clock, Off, sim::makeSpeakerRenderer, report);
        playTone(speaker, 0.1);
        EXPECT_FALSE(speaker.outputFailed());
    }
    EXPECT_EQ(report.str(), "");
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_GT(info.st_size, 44);
}

// A render of a private voice file is private too, made new or over an
// older file that others could read: no more readable than its source.
TEST(WavOutputTest, ARenderIsNoMoreReadableThanTheVoiceFile) {
    ScratchDir dir;
    writeFile(dir / "private.vxb", std::vector<uint8_t>(804, 0xFF));
    ASSERT_EQ(chmod((dir / "private.vxb").c_str(), 0600), 0);
    writeFile(dir / "older.wav", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir / "older.wav").c_str(), 0644), 0);
    const mode_t saved = umask(022);
    for (const char* name : {"new.wav", "older.wav"}) {
        SCOPED_TRACE(name);
        testsupport::RunSetup setup;
        setup.settings.speaker = (dir / name).string();
        setup.options.recordBusEvents = false;
        const testsupport::RunResult result =
            testsupport::runProgram(voxbeepMain, {"voxbeep", (dir / "private.vxb").string(), "23"}, setup);
        ASSERT_EQ(result.status, 0) << result.err;
        struct stat info;
        ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    umask(saved);
}

TEST(WavOutputTest, ANameThatIsNotARegularFileOrIsAnInputIsRefusedUntouched) {
    const std::vector<uint8_t> notes = {'n', 'o', 't', 'e', 's'};
    struct Case {
        const char* what;
        void (*make)(const fs::path& at, const fs::path& notes);
        bool input;
    } cases[] = {
        {"a link", [](const fs::path& at, const fs::path& notes) { fs::create_symlink(notes, at); }, false},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, false},
        {"a directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false},
        {"an input of the run", [](const fs::path& at, const fs::path& notes) { fs::create_hard_link(notes, at); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        writeFile(dir / "notes.txt", notes);
        const fs::path out = dir / "out.wav";
        c.make(out, dir / "notes.txt");
        const auto kind = fs::symlink_status(out).type();
        struct stat input;
        ASSERT_EQ(stat((dir / "notes.txt").c_str(), &input), 0);
        sim::InputCheck isInput = [&](const struct stat& file, std::string* name) {
            *name = "notes.txt";
            return c.input && file.st_ino == input.st_ino && file.st_dev == input.st_dev;
        };
        std::ostringstream report;
        {
            sim::Speaker speaker(out.string(), Clock, Off, sim::makeSpeakerRenderer, report, isInput);
            playTone(speaker, 0.1);
            EXPECT_TRUE(speaker.outputFailed());
        }
        EXPECT_EQ(report.str().rfind("cannot create sound file " + out.string(), 0), 0u) << report.str();
        EXPECT_EQ(fs::symlink_status(out).type(), kind);
        EXPECT_EQ(readFile(dir / "notes.txt"), notes);
        EXPECT_EQ(namesIn(dir.path()).size(), 2u);
    }
}

TEST(WavOutputTest, AFileThatCannotBeWrittenWholeKeepsTheOlderOneAndFails) {
    ScratchDir dir;
    const std::vector<uint8_t> older = {'o', 'l', 'd'};
    writeFile(dir / "out.wav", older);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = 64 * 1024;  // a full disk after a third of a second of sound
    auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::ostringstream report;
    bool failed = false;
    {
        sim::Speaker speaker((dir / "out.wav").string(), Clock, Off, sim::makeSpeakerRenderer, report);
        playTone(speaker, 2.0);
        failed = speaker.outputFailed();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);
    EXPECT_TRUE(failed);
    EXPECT_EQ(report.str().rfind("cannot write sound file " + (dir / "out.wav").string(), 0), 0u) << report.str();
    EXPECT_EQ(readFile(dir / "out.wav"), older);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// A program that renders no sound (trackcopy): the file asked for is the
// one a silent render makes, and a move of the cone is sound lost, not an
// empty file passed off as it.
TEST(WavOutputTest, WithoutARendererTheFileIsEmptyAndAMoveIsALoss) {
    ScratchDir dir;
    const auto make = [&](const char* name, sim::RendererMaker renderer, bool moves, std::string* report) {
        std::ostringstream said;
        bool failed;
        {
            sim::Speaker speaker((dir / name).string(), Clock, Off, renderer, said);
            if (moves) speaker.port61Written(Clock / 10, On);
            speaker.finish(Clock);
            failed = speaker.outputFailed();
        }
        *report = said.str();
        return failed;
    };
    std::string report;
    ASSERT_FALSE(make("silent.wav", sim::makeSpeakerRenderer, false, &report)) << report;
    EXPECT_FALSE(make("none.wav", nullptr, false, &report)) << report;
    EXPECT_EQ(report, "");
    EXPECT_EQ(readFile(dir / "none.wav"), readFile(dir / "silent.wav"));

    EXPECT_TRUE(make("moved.wav", nullptr, true, &report));
    EXPECT_EQ(report, "cannot render the sound (this program has no sound renderer); going on without sound\n");
    EXPECT_FALSE(fs::exists(dir / "moved.wav"));
}

// PC_SPEAKER=song.wav voxbeep sogn.vxb: a run that fails before any sound
// (a voice file that cannot be opened, or whose every read fails) leaves the
// older WAV file as it was, not an empty one in its place; a run that ends
// well with nothing played still makes its empty file.
TEST(WavOutputTest, ARunThatFailsBeforeAnySoundLeavesTheOlderFile) {
    ScratchDir dir;
    const std::vector<uint8_t> older = {'o', 'l', 'd', '\n'};
    struct Case {
        const char* what;
        std::string voice;
        int status;
    } cases[] = {
        {"a voice file that is not there", (dir / "sogn.vxb").string(), 1},
        {"a voice file whose reads fail", "/proc/self/mem", 1},
        {"an empty voice file", (dir / "empty.vxb").string(), 0},
    };
    writeFile(dir / "empty.vxb", {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "song.wav", older);
        testsupport::RunSetup setup;
        setup.settings.speaker = (dir / "song.wav").string();
        setup.options.recordBusEvents = false;
        const testsupport::RunResult result = testsupport::runProgram(voxbeepMain, {"voxbeep", c.voice, "8"}, setup);
        EXPECT_EQ(result.status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(readFile(dir / "song.wav"), older);
            EXPECT_NE(result.err.find("no WAV file made (" + (dir / "song.wav").string() + " is left as it was)"),
                      std::string::npos)
                << result.err;
        } else {
            EXPECT_EQ(readFile(dir / "song.wav").size(), 80u) << "the empty WAV file of a silent run";
        }
    }
}

// PC_SPEAKER=self.wav voxbeep self.wav: the voice file stays as it was, the
// run says why and fails.
TEST(WavOutputTest, TheVoiceFileBeingPlayedIsNeverTheOutput) {
    ScratchDir dir;
    std::vector<uint8_t> voice = {'R', 'A', 'W', ' '};
    for (int i = 0; i < 4000; ++i) voice.push_back(uint8_t(i * 7));
    const fs::path self = dir / "self.wav";
    writeFile(self, voice);
    sim::Settings settings;
    settings.speaker = self.string();
    testsupport::RunSetup setup;
    setup.settings = settings;
    setup.options.recordBusEvents = false;
    const testsupport::RunResult result = testsupport::runProgram(voxbeepMain, {"voxbeep", self.string(), "40"}, setup);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(self), voice);
    EXPECT_NE(result.err.find("cannot create sound file " + self.string()), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("input of this run"), std::string::npos) << result.err;
}

}  // namespace
