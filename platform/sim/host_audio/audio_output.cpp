#include "host_audio/audio_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <vector>

#include "replacing_file.h"

namespace sim {

namespace {

// A file starts with the sound. A PC's speaker is quiet while a program
// starts and, for voxbeep, while it times the CPU (seconds of it), and the
// cone's first step to its resting level makes a lone click there: a render
// that kept them would begin with a click and seconds of nothing. So the
// samples before the sound are dropped: the quiet, and any burst as short
// as such a click that is followed by a long stretch of quiet; the file
// begins a little before the first sound that is neither. Quiet is a level
// held, not only silence: DOSBox's speaker parks its level on a rail, and a
// held level makes no sound. Only the file: a sound device plays in real
// time, as the PC would. The decision is made on the rendered samples
// alone, whatever the program.
class LeadingQuietTrim {
public:
    // A sample this close (-54 dBFS) to the level held is quiet: a PC
    // cone's rest is 0, and a click's tail comes this close within some
    // 20 ms.
    static constexpr int QuietLevel = 64;
    using Sink = std::function<void(const int16_t* samples, size_t count)>;

    LeadingQuietTrim(unsigned rate, Sink sink)
        : MaxClickSamples(rate / 20), MinQuietAfterClick(rate), LeadInSamples(rate / 100), sink_(std::move(sink)) {}

    void write(const int16_t* samples, size_t count) {
        if (passing_) {
            sink_(samples, count);
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            if (passing_) {
                sink_(samples + i, count - i);
                return;
            }
            take(samples[i]);
        }
    }

    // The end of the sound: a burst still held was the sound itself.
    void finish() {
        if (!passing_ && burst_) pass();
    }

private:
    // A click is one step of the cone, a few ms; speech is longer.
    const size_t MaxClickSamples;     // 50 ms
    // The calibration's quiet lasts seconds; a pause in speech is shorter.
    const size_t MinQuietAfterClick;  // 1 s
    // Kept before the first sound, so that its onset is whole.
    const size_t LeadInSamples;       // 10 ms

    void take(int16_t sample) {
        // The level held is the last sample that moved away from it.
        const bool quiet = sample >= level_ - QuietLevel && sample <= level_ + QuietLevel;
        if (!quiet) level_ = sample;
        held_.push_back(sample);
        if (!burst_) {
            if (quiet) {
                // Only the lead-in is kept of the quiet.
                if (held_.size() > 2 * LeadInSamples) held_.erase(held_.begin(), held_.end() - LeadInSamples);
                return;
            }
            if (held_.size() > LeadInSamples + 1) held_.erase(held_.begin(), held_.end() - (LeadInSamples + 1));
            burst_ = true;
            burstStart_ = held_.size() - 1;
            lastLoud_ = burstStart_;
            return;
        }
        if (!quiet) {
            lastLoud_ = held_.size() - 1;
            if (lastLoud_ - burstStart_ >= MaxClickSamples) pass();  // longer than a click: the sound
            return;
        }
        if (held_.size() - 1 - lastLoud_ >= MinQuietAfterClick) {
            // A lone click before a long quiet: dropped with that quiet.
            burst_ = false;
            held_.erase(held_.begin(), held_.end() - LeadInSamples);
        }
    }

    void pass() {
        passing_ = true;
        sink_(held_.data(), held_.size());
        held_.clear();
        held_.shrink_to_fit();
    }

    Sink sink_;
    std::vector<int16_t> held_;  // the lead-in, and a burst with the quiet after it
    bool passing_ = false;
    bool burst_ = false;
    int level_ = 0;  // the level held
    size_t burstStart_ = 0, lastLoud_ = 0;
};

// A 16-bit mono WAV file written by hand, so that its layout is ours: a
// plain PCM format chunk (WAVE_FORMAT_PCM, 16 bytes) that every reader takes,
// and room for RF64's ds64 chunk kept as a JUNK chunk in front of it (EBU
// Tech 3306's advice), which becomes ds64, and RIFF RF64, only when the file
// passes RIFF's 32-bit sizes: a render of more than about 12 hours still
// reads back whole.
class WavFile : public AudioOutput {
public:
    static constexpr size_t BufferSamples = 16384;
    static constexpr size_t HeaderBytes = 12 + (8 + 28) + (8 + 16) + 8;  // RIFF, JUNK/ds64, fmt, data
    // RF64's 32-bit sizes, which its ds64 chunk stands in for.
    static constexpr uint32_t UnknownSize = 0xFFFFFFFF;
    // The data size a stream that cannot go back to fill it in carries: the
    // placeholder sox and espeak-ng write, which sox then reads to the end
    // without a word (all ones it takes for a promise, and warns of a
    // premature end).
    static constexpr uint32_t StreamDataSize = 0x7FFFF000;

    // `file` is written through `descriptor`, its header where the
    // descriptor stands now; with no `file` the descriptor is a stream
    // (standard output).
    WavFile(std::unique_ptr<hostfiles::ReplacingFile> file, int descriptor, const std::string& path, unsigned rate,
            std::ostream& diagnostics, uint64_t riffLimit)
        : file_(std::move(file)), descriptor_(descriptor), path_(path), diagnostics_(diagnostics), rate_(rate),
          riffLimit_(riffLimit) {
        buffer_.reserve(BufferSamples * 2);
        start_ = ::lseek(descriptor_, 0, SEEK_CUR);
        const std::vector<uint8_t> header = headerBytes(rate, false, StreamDataSize);
        if (!hostfiles::writeFully(descriptor_, header.data(), header.size())) fail(std::strerror(errno));
    }

    // A file never drained (the run ended by an exception) is not made.
    ~WavFile() override { abandon(); }

    void write(const int16_t* samples, size_t count) override { trim_.write(samples, count); }

    void drain() override {
        trim_.finish();
        close();
    }
    bool failed() const override { return failed_; }

private:
    void append(const int16_t* samples, size_t count) {
        // A buffer's worth at a time: the samples' bytes as they are where
        // the host is little-endian, as the file is.
        while (count > 0) {
            const size_t at = buffer_.size();
            const size_t part = std::min(count, BufferSamples - at / 2);
            if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
                const uint8_t* from = reinterpret_cast<const uint8_t*>(samples);
                buffer_.insert(buffer_.end(), from, from + 2 * part);
            } else {
                buffer_.resize(at + 2 * part);
                uint8_t* bytes = buffer_.data() + at;
                for (size_t i = 0; i < part; ++i) {
                    const uint16_t sample = uint16_t(samples[i]);
                    bytes[2 * i] = uint8_t(sample);
                    bytes[2 * i + 1] = uint8_t(sample >> 8);
                }
            }
            samples += part;
            count -= part;
            if (buffer_.size() == BufferSamples * 2) writeBuffer();
        }
    }


public:
    void abandon() override {
        failed_ = true;
        close();
    }

private:
    static void put32(std::vector<uint8_t>* bytes, size_t at, uint64_t value, unsigned count = 4) {
        for (unsigned i = 0; i < count; ++i) (*bytes)[at + i] = uint8_t(value >> (8 * i));
    }
    static void putTag(std::vector<uint8_t>* bytes, size_t at, const char* tag) {
        std::memcpy(bytes->data() + at, tag, 4);
    }

    // The header for `dataBytes` of samples.
    std::vector<uint8_t> headerBytes(unsigned rate, bool rf64, uint64_t dataBytes) const {
        std::vector<uint8_t> h(HeaderBytes, 0);
        const uint64_t riffSize = HeaderBytes - 8 + dataBytes;
        putTag(&h, 0, rf64 ? "RF64" : "RIFF");
        put32(&h, 4, rf64 ? UnknownSize : riffSize);
        putTag(&h, 8, "WAVE");
        putTag(&h, 12, rf64 ? "ds64" : "JUNK");
        put32(&h, 16, 28);
        if (rf64) {
            put32(&h, 20, riffSize, 8);
            put32(&h, 28, dataBytes, 8);
            put32(&h, 36, dataBytes / 2, 8);  // the sample count; no table follows
        }
        putTag(&h, 48, "fmt ");
        put32(&h, 52, 16);
        put32(&h, 56, 1 | 1 << 16);      // WAVE_FORMAT_PCM, one channel
        put32(&h, 60, rate);
        put32(&h, 64, rate * 2);         // bytes a second
        put32(&h, 68, 2 | 16 << 16);     // block align, bits a sample
        putTag(&h, 72, "data");
        put32(&h, 76, rf64 ? UnknownSize : dataBytes);
        return h;
    }

    void writeBuffer() {
        if (!failed_ && !buffer_.empty()) {
            if (hostfiles::writeFully(descriptor_, buffer_.data(), buffer_.size())) dataBytes_ += buffer_.size();
            else fail(std::strerror(errno));
        }
        buffer_.clear();
    }

    void fail(const std::string& reason) {
        if (failed_) return;
        failed_ = true;
        diagnostics_ << "cannot write sound file " << path_ << " (" << reason
                     << "); going on without sound, the file is not made\n";
    }

    // The sizes put in the header, where the output can go back to it.
    void completeHeader() {
        if (start_ < 0) return;  // a pipe: the stream's placeholder stays
        const bool rf64 = HeaderBytes - 8 + dataBytes_ > riffLimit_;
        std::vector<uint8_t> header = headerBytes(rate_, rf64, dataBytes_);
        if (::pwrite(descriptor_, header.data(), header.size(), start_) != ssize_t(header.size()))
            fail(std::strerror(errno));
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        writeBuffer();
        if (!failed_) completeHeader();
        std::string error;
        if (file_) {
            if (!failed_ && !file_->commit(&error)) fail(error);
            file_->abandon();
        }
    }

    std::unique_ptr<hostfiles::ReplacingFile> file_;
    int descriptor_;
    std::string path_;
    std::ostream& diagnostics_;
    unsigned rate_;
    uint64_t riffLimit_;
    off_t start_ = -1;
    uint64_t dataBytes_ = 0;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
    bool closed_ = false;
    LeadingQuietTrim trim_{rate_, [this](const int16_t* samples, size_t count) { append(samples, count); }};
};

int soundOutput = STDOUT_FILENO;  // where "-" writes

}  // namespace

bool giveStandardOutputToSound() {
    std::fflush(stdout);
    const int sound = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (sound < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return false;
    soundOutput = sound;
    return true;
}

std::unique_ptr<AudioOutput> openWavFile(const std::string& path, unsigned rate, std::ostream& diagnostics,
                                         std::string* error, const InputCheck& isInput, uint64_t riffLimit,
                                         int sourceMode) {
    if (path == StandardOutputName) {
        return std::unique_ptr<AudioOutput>(
            new WavFile(nullptr, soundOutput, "on standard output", rate, diagnostics, riffLimit));
    }
    std::unique_ptr<hostfiles::ReplacingFile> file(new hostfiles::ReplacingFile);
    hostfiles::ReplacingFile::Options options;
    options.isInput = isInput;
    options.sourceMode = sourceMode;
    if (!file->open(path, options, error)) return nullptr;
    const int descriptor = file->descriptor();
    return std::unique_ptr<AudioOutput>(new WavFile(std::move(file), descriptor, path, rate, diagnostics, riffLimit));
}

}  // namespace sim
