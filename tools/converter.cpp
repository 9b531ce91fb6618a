#include "converter.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "voice_layout.h"

namespace vox {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
struct SoxrDeleter {
    void operator()(soxr* resampler) const { soxr_delete(resampler); }
};

const sf_count_t ChunkFrames = 16384;

// The bytes of one sample in the file's encoding; 1 where it is not fixed.
uint64_t bytesPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 1;
    }
}

// The header's promise beside what the file holds: libsndfile clips its
// frame count to the data present and notes the header's figure in its log
// ("data : 16000 (should be 6000)" for WAV, "SSND : ..." for AIFF).
std::string truncationWarning(SNDFILE* file, const SF_INFO& info, const std::string& name, sf_count_t framesRead,
                              bool regularFile) {
    // A length libsndfile could not find (a cut Ogg) is SF_COUNT_MAX: no
    // promise, and none of the tests below.
    if (info.frames == SF_COUNT_MAX)
        return "'" + name + "' has no length that could be found (cut short?): " + std::to_string(framesRead) +
               " frames could be read; converted as far as it goes";
    uint64_t promised = 0, present = uint64_t(std::max<sf_count_t>(0, info.frames));
    std::vector<char> log(16384);
    sf_command(file, SFC_GET_LOG_INFO, log.data(), int(log.size()));
    log.back() = '\0';
    for (const char* line = log.data(); *line != '\0';) {
        const char* next = std::strchr(line, '\n');
        std::string text(line, next ? size_t(next - line) : std::strlen(line));
        line = next ? next + 1 : line + text.size();
        size_t start = text.find_first_not_of(' ');
        if (start == std::string::npos || (text.compare(start, 7, "data : ") != 0 && text.compare(start, 7, "SSND : ") != 0))
            continue;
        unsigned long long declared = 0, real = 0;
        if (std::sscanf(text.c_str() + start + 7, "%llu (should be %llu)", &declared, &real) != 2) continue;
        // A file written to a pipe cannot go back to fill in its length:
        // sox and espeak-ng leave 0x7FFFF000 there, others 0 or all ones.
        // Sizes from 2 GB up are taken for such placeholders.
        if (real == 0 || declared <= real || declared >= 0x7FFF0000ull) continue;
        promised = uint64_t(std::llround(double(present) * double(declared) / double(real)));
    }
    // A stream's header (a pipe cannot go back to fill it in) carries a
    // placeholder of 2 GB or more: no promise.
    const uint64_t declaredBytes = present * uint64_t(info.channels) * bytesPerSample(info.format);
    if (uint64_t(framesRead) < present && (regularFile || declaredBytes < 0x7FFF0000ull))
        promised = std::max(promised, present);
    // An MP3's length is an estimate that the encoder's delay and padding
    // put some hundred frames off (125,003 said, 124,416 decoded): only a
    // shortfall of more than a few MPEG frames of 1152 is a cut.
    const uint64_t slack = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG ? 4 * 1152 : 0;
    if (promised <= uint64_t(framesRead) + slack) return std::string();
    return "'" + name + "' is cut short: its header promises " + std::to_string(promised) + " frames, " +
           std::to_string(framesRead) + " could be read; converted as far as it goes";
}

// One chunk of the file mixed down to mono: its frames (0 at the end), or
// false for a sample that is not a finite number.
bool decodeChunk(SNDFILE* file, int channels, std::vector<float>* interleaved, float* mono, sf_count_t* frames) {
    sf_count_t got = sf_readf_float(file, interleaved->data(), ChunkFrames);
    *frames = std::max<sf_count_t>(0, got);
    for (sf_count_t i = 0; i < *frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += (*interleaved)[size_t(i) * channels + c];
        mono[i] = sum / channels;
        if (!std::isfinite(mono[i])) return false;
    }
    return true;
}

// The decoding a few chunks ahead of the resampling, on a thread of its own:
// the two take about as long, and the chunks come out as they would one
// after the other. The file is the thread's until finish(); only the mono
// chunks are kept ahead, a few hundred KB whatever the channels.
class DecodingAhead {
public:
    DecodingAhead(SNDFILE* file, int channels)
        : file_(file), channels_(channels), interleaved_(size_t(ChunkFrames) * channels) {
        for (Slot& slot : slots_) slot.mono.resize(ChunkFrames);
    }
    ~DecodingAhead() { finish(); }
    DecodingAhead(const DecodingAhead&) = delete;
    DecodingAhead& operator=(const DecodingAhead&) = delete;

    // False where no thread can be had: the caller decodes itself.
    bool start() {
        try {
            thread_ = std::thread([this] { decode(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    // The next chunk, as decodeChunk tells it; `mono` stays valid until the
    // next call.
    bool next(const float** mono, sf_count_t* frames) {
        std::unique_lock<std::mutex> hold(lock_);
        if (taken_ > 0) {
            --filled_;  // the previous chunk is free again
            changed_.notify_all();
        }
        changed_.wait(hold, [this] { return filled_ > 0; });
        Slot& slot = slots_[taken_++ % Slots];
        *mono = slot.mono.data();
        *frames = slot.frames;
        return slot.finite;
    }
    // Stops the decoding and waits for it; the file is the caller's again.
    void finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    static const size_t Slots = 4;
    struct Slot {
        std::vector<float> mono;
        sf_count_t frames = 0;
        bool finite = true;
    };

    void decode() {
        for (size_t made = 0;; ++made) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [this] { return stopping_ || filled_ < Slots - 1; });
                if (stopping_) return;
            }
            // The slot is free: the reader holds at most the one before.
            Slot& slot = slots_[made % Slots];
            slot.finite = decodeChunk(file_, channels_, &interleaved_, slot.mono.data(), &slot.frames);
            std::lock_guard<std::mutex> hold(lock_);
            ++filled_;
            changed_.notify_all();
            if (slot.frames == 0 || !slot.finite) return;
        }
    }

    SNDFILE* file_;
    int channels_;
    std::vector<float> interleaved_;  // the decoding's own
    Slot slots_[Slots];
    std::mutex lock_;
    std::condition_variable changed_;
    size_t filled_ = 0;   // decoded and not yet given back, the one being read among them
    size_t taken_ = 0;    // chunks handed to the reader
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

bool streamMono(int descriptor, const std::string& name, unsigned rate, const SoundSink& sink, std::string* warning,
                std::string* error, const ProgressReport& progress, bool decodeAside) {
    warning->clear();
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_fd(descriptor, SFM_READ, &info, 0));
    if (!file) {
        // libsndfile says "File does not exist" of the file open here when
        // it is too short or damaged to decode (a cut MP3's first 100 bytes).
        const std::string why = sf_strerror(nullptr);
        if (why.rfind("File does not exist", 0) == 0)
            *error = "cannot read '" + name + "': not a sound file libsndfile can decode, or too short or damaged to be one";
        else
            *error = "cannot read '" + name + "': " + why;
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        *error = "'" + name + "' has no channels or no sample rate";
        return false;
    }
    if (uint64_t(info.samplerate) * MaxRateRise < rate) {
        *error = "'" + name + "' is sampled at " + std::to_string(info.samplerate) + " Hz, too far below " +
                 std::to_string(rate) + " samples/s to resample (at most " + std::to_string(MaxRateRise) +
                 " times the input's rate)";
        return false;
    }
    std::unique_ptr<soxr, SoxrDeleter> resampler;
    if (unsigned(info.samplerate) != rate) {
        soxr_error_t failure = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        resampler.reset(soxr_create(info.samplerate, rate, 1, &failure, &io, &quality, nullptr));
        if (failure != nullptr || !resampler) {
            *error = std::string("resampler: ") + (failure ? failure : "cannot be created");
            return false;
        }
    }

    // Bounded by the channel count (at most 1024 in libsndfile) and the rise.
    std::vector<float> interleaved(size_t(ChunkFrames) * info.channels), mono(ChunkFrames);
    // The resampler takes the input in pieces that give about a chunk of
    // output each, so that its output buffer stays small at any rise.
    const size_t feed = size_t(std::max<double>(16, std::min<double>(ChunkFrames, double(ChunkFrames) *
                                                                                      info.samplerate / rate)));
    std::vector<float> resampled(size_t(double(feed) * rate / info.samplerate) + 64);
    uint64_t produced = 0;
    // Runs one piece of input (none at the end, to drain) through the resampler.
    auto resample = [&](const float* input, size_t count) -> bool {
        if (!resampler) {
            produced += count;
            return sink(input, count, error);
        }
        size_t consumed = 0;
        do {
            size_t done = 0, used = 0;
            size_t piece = std::min(feed, count - consumed);
            soxr_error_t failure = soxr_process(resampler.get(), input ? input + consumed : nullptr, piece, &used,
                                                resampled.data(), resampled.size(), &done);
            if (failure != nullptr) {
                *error = std::string("resampler: ") + failure;
                return false;
            }
            consumed += used;
            produced += done;
            if (done > 0 && !sink(resampled.data(), done, error)) return false;
            if (input == nullptr && done == 0) break;
        } while (consumed < count || input == nullptr);
        return true;
    };

    sf_count_t framesRead = 0;
    std::unique_ptr<DecodingAhead> ahead;
    if (decodeAside) {
        ahead.reset(new DecodingAhead(file.get(), info.channels));
        if (!ahead->start()) ahead.reset();
    }
    for (;;) {
        const float* piece = mono.data();
        sf_count_t got = 0;
        const bool finite = ahead ? ahead->next(&piece, &got)
                                  : decodeChunk(file.get(), info.channels, &interleaved, mono.data(), &got);
        if (!finite) {
            *error = "'" + name + "' holds samples that are not finite numbers";
            return false;
        }
        if (got == 0) break;
        if (!resample(piece, size_t(got))) return false;
        framesRead += got;
        if (progress && info.frames > 0) progress(std::min(1.0, double(framesRead) / double(info.frames)));
    }
    if (ahead) ahead->finish();
    // A decoder that stops short of the promised length (a cut FLAC: "flac
    // decoder lost sync" in the frame the cut went through) leaves a file
    // cut short: converted as far as it goes, as sox does.
    std::string decoderStopped;
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        const bool cut = framesRead > 0 && (info.frames == SF_COUNT_MAX || framesRead < info.frames);
        if (!cut) {
            *error = "reading '" + name + "': " + sf_strerror(file.get());
            return false;
        }
        decoderStopped = sf_strerror(file.get());
    }
    if (framesRead == 0) {
        *error = "'" + name + "' holds no audio";
        return false;
    }
    if (!resample(nullptr, 0)) return false;
    if (produced == 0) {
        *error = "'" + name + "' is too short to give one sample at " + std::to_string(rate) + " samples/s";
        return false;
    }
    struct stat input;
    const bool regularFile = fstat(descriptor, &input) == 0 && S_ISREG(input.st_mode);
    *warning = truncationWarning(file.get(), info, name, framesRead, regularFile);
    if (!decoderStopped.empty()) {
        if (warning->empty())
            *warning = "'" + name + "' is cut short: its header promises " + std::to_string(info.frames) + " frames, " +
                       std::to_string(framesRead) + " could be read; converted as far as it goes";
        *warning += " (the decoder stopped: " + decoderStopped + ")";
    }
    return true;
}

bool loadMono(const std::string& path, unsigned rate, std::vector<float>* samples, std::string* error,
              const ProgressReport& progress) {
    samples->clear();
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string warning;
    bool ok = streamMono(
        descriptor, path, rate,
        [&](const float* piece, size_t count, std::string*) {
            samples->insert(samples->end(), piece, piece + count);
            return true;
        },
        &warning, error, progress);
    close(descriptor);
    return ok;
}

void normalisePeak(std::vector<float>* samples) {
    float peak = 0;
    for (float s : *samples) peak = std::max(peak, std::fabs(s));
    if (peak == 0) return;
    for (float& s : *samples) s /= peak;
}

std::vector<uint8_t> quantise(const std::vector<float>& samples, bool dither, uint64_t* clipped, uint32_t seed) {
    std::vector<uint8_t> bytes(samples.size());
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    uint64_t clips = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        // Dither pushing a full-scale peak one step past the end is no clip.
        clips += std::fabs(samples[i]) > 1.0f;
        double level = (double(samples[i]) + 1.0) * 127.5;  // -1..1 onto 0..255
        if (dither) level += uniform(random) - uniform(random);  // triangular, +-1 step
        bytes[i] = uint8_t(std::min(255.0, std::max(0.0, std::floor(level + 0.5))));
    }
    if (clipped) *clipped = clips;
    return bytes;
}

LoudnessFrames startLoudness(unsigned rate) {
    LoudnessFrames frames;
    // 10 ms; at low rates no fewer than 80 samples, so that the plan of the
    // longest LIST form stays a few MB at any rate.
    frames.frame = std::max<size_t>(80, rate / 100);
    return frames;
}

void addLoudness(LoudnessFrames* frames, const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i, ++frames->samples) {
        if (frames->samples % frames->frame == 0) frames->sums.push_back(0), frames->squares.push_back(0);
        frames->sums.back() += samples[i];
        frames->squares.back() += double(samples[i]) * samples[i];
    }
}

std::string tooLongForList() {
    return "too long for the LIST form: 199 blocks of 65000 hold " +
           std::to_string(uint64_t(MaxListedBlocks) * MaxBlockBytes) + " samples (use --raw)";
}

bool planBlocks(const LoudnessFrames& frames, double gain, std::vector<uint32_t>* sizes, std::string* error) {
    sizes->clear();
    const uint64_t total = frames.samples;
    if (total <= MaxBlockBytes) {
        if (total > 0) sizes->push_back(uint32_t(total));
        return true;
    }
    if (total > uint64_t(MaxListedBlocks) * MaxBlockBytes) {
        *error = tooLongForList();
        return false;
    }
    // Cuts may fall on frame boundaries; each costs the loudness around it
    // (the variance over one frame either side) plus a small fixed price,
    // so that an extra gap is taken only where it moves a cut out of clearly
    // louder sound. The cheapest set of cuts with no block above 65000 is
    // found by dynamic programming with a sliding-window minimum.
    const size_t frame = frames.frame;
    const size_t candidates = size_t((total - 1) / frame);  // positions frame, 2 frame, ... < total
    const size_t reach = MaxBlockBytes / frame;             // most frames in one block
    const double squareGain = gain * gain;
    std::vector<double> cost(candidates + 1, 0);
    for (size_t k = 1; k <= candidates; ++k) {
        uint64_t begin = (k - 1) * frame, end = std::min<uint64_t>(total, (k + 1) * frame);
        double n = double(end - begin), mean = gain * (frames.sums[k - 1] + frames.sums[k]) / n;
        cost[k] = std::max(0.0, squareGain * (frames.squares[k - 1] + frames.squares[k]) / n - mean * mean);
    }
    double allSquares = 0;
    for (double square : frames.squares) allSquares += square;
    const double meanSquare = squareGain * allSquares / double(total);

    double cutPrice = 1e-3 * meanSquare + 1e-12;
    for (int attempt = 0; attempt < 4; ++attempt, cutPrice *= 1e4) {
        // best[k]: cheapest way to end a block at candidate k (0 is the start).
        std::vector<double> best(candidates + 1);
        std::vector<uint32_t> previous(candidates + 1, 0);
        std::deque<size_t> window;  // candidates in reach, best[] increasing
        best[0] = 0;
        window.push_back(0);
        for (size_t k = 1; k <= candidates; ++k) {
            while (window.front() + reach < k) window.pop_front();
            previous[k] = uint32_t(window.front());
            best[k] = best[window.front()] + cost[k] + cutPrice;
            while (!window.empty() && best[window.back()] >= best[k]) window.pop_back();
            window.push_back(k);
        }
        // The last block runs from some candidate to the end.
        size_t last = candidates + 1;
        for (size_t k = candidates + 1; k-- > 0;) {
            if (total - k * frame > MaxBlockBytes) break;
            if (last > candidates || best[k] < best[last]) last = k;
        }
        if (last > candidates) break;  // cannot happen: reach covers a frame
        std::vector<uint64_t> cuts;
        for (size_t k = last; k != 0; k = previous[k]) cuts.push_back(uint64_t(k) * frame);
        if (cuts.size() + 1 > MaxListedBlocks) continue;
        std::reverse(cuts.begin(), cuts.end());
        uint64_t start = 0;
        for (uint64_t cut : cuts) sizes->push_back(uint32_t(cut - start)), start = cut;
        sizes->push_back(uint32_t(total - start));
        return true;
    }
    // Cutting on frame boundaries cannot meet 199 blocks for an input that
    // nearly fills them: full blocks then.
    for (uint64_t start = 0; start < total; start += MaxBlockBytes)
        sizes->push_back(uint32_t(std::min<uint64_t>(MaxBlockBytes, total - start)));
    return true;
}

}  // namespace vox
