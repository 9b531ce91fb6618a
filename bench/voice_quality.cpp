// How good voxbeep sounds: one recording converted by voxmake, played by
// voxbeep on the simulated PC into a WAV file for each CPU model and step
// count, and compared with the recording resampled the same way. The figure
// is the signal-to-noise ratio of the 300-3400 Hz band after alignment and a
// linear filter fit (which absorbs the hold's and the speaker's frequency
// response and any fraction of a sample of delay), beside the same measure of
// the ideal: the file's own samples at the n + 1 levels of floor(n*v/255),
// each held one sample period.
//
// voice_quality VOXMAKE VOXBEEP WORKDIR CPUS BITS FILE
//   CPUS: comma-separated PC_CPU models ("all": every model)
//   BITS: comma-separated step counts; "cal" for the calibrated count
// Prints one line per model and count.
#include <sndfile.h>
#include <soxr.h>
#include <sys/wait.h>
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
#include "machine.h"
#include "voice_layout.h"
#include "voxbeep.h"

namespace {

typedef std::vector<double> Signal;
const double Pi = std::acos(-1.0);
const unsigned Rate = 8000;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

Signal resample(const Signal& in, double fromRate, double toRate) {
    std::vector<float> input(in.begin(), in.end()), output(size_t(in.size() * toRate / fromRate) + 256);
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t failure = soxr_oneshot(fromRate, toRate, 1, input.data(), input.size(), nullptr, output.data(),
                                        output.size(), &done, &io, &quality, nullptr);
    if (failure) {
        std::fprintf(stderr, "voice_quality: resampler: %s\n", failure);
        std::exit(1);
    }
    return Signal(output.begin(), output.begin() + done);
}

// Band-pass 300-3400 Hz at 8000 samples/s: a windowed-sinc FIR (Blackman).
Signal telephoneBand(const Signal& x) {
    const int half = 200;
    std::vector<double> h(2 * half + 1);
    for (int k = -half; k <= half; ++k) {
        auto lowPass = [&](double cutoff) {
            double w = 2 * cutoff / Rate;
            return k == 0 ? w : std::sin(Pi * w * k) / (Pi * k);
        };
        double window = 0.42 + 0.5 * std::cos(Pi * k / half) + 0.08 * std::cos(2 * Pi * k / half);
        h[k + half] = (lowPass(3400) - lowPass(300)) * window;
    }
    Signal y(x.size(), 0);
    for (size_t i = 0; i < x.size(); ++i) {
        double sum = 0;
        for (int k = -half; k <= half; ++k) {
            long j = long(i) - k;
            if (j >= 0 && j < long(x.size())) sum += h[k + half] * x[j];
        }
        y[i] = sum;
    }
    return y;
}

// Where `reference` starts in `played`: the lag of the largest correlation,
// found on 16-sample energy envelopes first, then sample by sample.
long alignment(const Signal& reference, const Signal& played) {
    auto envelope = [](const Signal& s) {
        Signal e(s.size() / 16);
        for (size_t i = 0; i < e.size(); ++i) {
            double sum = 0;
            for (size_t k = 0; k < 16; ++k) sum += s[16 * i + k] * s[16 * i + k];
            e[i] = std::sqrt(sum);
        }
        return e;
    };
    Signal er = envelope(reference), ep = envelope(played);
    auto correlate = [](const Signal& a, const Signal& b, long lag) {
        double sum = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            long j = long(i) + lag;
            if (j >= 0 && j < long(b.size())) sum += a[i] * b[j];
        }
        return sum;
    };
    long coarse = 0;
    double best = -1e300;
    for (long lag = -long(er.size()) / 4; lag < long(ep.size()); ++lag) {
        double c = correlate(er, ep, lag);
        if (c > best) best = c, coarse = lag;
    }
    long fine = coarse * 16;
    best = -1e300;
    for (long lag = coarse * 16 - 48; lag <= coarse * 16 + 48; ++lag) {
        double c = correlate(reference, played, lag);
        if (c > best) best = c, fine = lag;
    }
    return fine;
}

// Solves the symmetric system a x = b in place (Gaussian elimination).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    size_t n = b.size();
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        if (a[c][c] == 0) continue;
        for (size_t r = c + 1; r < n; ++r) {
            double f = a[r][c] / a[c][c];
            for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n, 0);
    for (size_t c = n; c-- > 0;) {
        double sum = b[c];
        for (size_t k = c + 1; k < n; ++k) sum -= a[c][k] * x[k];
        x[c] = a[c][c] == 0 ? 0 : sum / a[c][c];
    }
    return x;
}

// SNR in dB of `played` against `reference` (both at 8000 samples/s) in the
// telephone band, after alignment and the best FIR fit of 33 taps.
double bandSnr(const Signal& reference, const Signal& played) {
    // Aligned in the band, where neither a DC level nor rumble can mislead.
    Signal x = telephoneBand(reference), bandPlayed = telephoneBand(played);
    long lag = alignment(x, bandPlayed);
    Signal y(x.size(), 0);
    for (size_t i = 0; i < y.size(); ++i) {
        long j = long(i) + lag;
        if (j >= 0 && j < long(bandPlayed.size())) y[i] = bandPlayed[j];
    }
    const int half = 16, taps = 2 * half + 1;
    const size_t begin = 400, end = x.size() > 800 ? x.size() - 400 : begin;
    std::vector<std::vector<double>> r(taps, std::vector<double>(taps, 0));
    std::vector<double> p(taps, 0);
    for (size_t i = begin; i < end; ++i) {
        for (int a = 0; a < taps; ++a) {
            double xa = x[i - half + a];
            p[a] += xa * y[i];
            for (int b = a; b < taps; ++b) r[a][b] += xa * x[i - half + b];
        }
    }
    for (int a = 0; a < taps; ++a)
        for (int b = 0; b < a; ++b) r[a][b] = r[b][a];
    std::vector<double> h = solve(r, p);
    double signal = 0, noise = 0;
    for (size_t i = begin; i < end; ++i) {
        double fit = 0;
        for (int a = 0; a < taps; ++a) fit += h[a] * x[i - half + a];
        signal += fit * fit;
        noise += (y[i] - fit) * (y[i] - fit);
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 999;
}

struct Timing {
    double secondsPerSample = 0;
    unsigned bits = 0;
    bool ok = false;
    Signal duty;  // each sample's share of time with the speaker bit set
    Signal port;  // the port's speaker bit, averaged over 16ths of a sample
};
const int PortBins = 16;

// voxbeep at `bits` ("cal": calibrated) on `cpu` over the voice file, its
// port writes kept: the sample period, and each sample's on-time share with
// the real step timings (the loop's call overhead included, during which the
// port holds the last step's value). In a child process, so that the
// hundreds of megabytes of recorded port writes go with it.
Timing portTiming(const std::string& cpu, const std::string& bits, const std::string& voiceFile) {
    int ends[2];
    if (pipe(ends) != 0) return Timing();
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        sim::Settings settings;
        settings.cpu = cpu;
        settings.speaker = "none";
        sim::MachineOptions options = sim::MachineOptions::recording();
        sim::Machine machine(settings, options);
        std::vector<std::string> args = {"voxbeep", voiceFile};
        if (bits != "cal") args.push_back(bits);
        double period = 0;
        uint32_t count = 0, bitsUsed = 0;
        std::vector<float> duty, port;
        if (machine.run(voxbeepMain, args) == 0) {
            const std::string& out = machine.observed.standardOutput;
            size_t at = out.find("generating code for ");
            if (at != std::string::npos) bitsUsed = unsigned(std::atoi(out.c_str() + at + 20));
            std::vector<const sim::PortWrite*> writes;
            for (const sim::PortWrite& w : machine.observed.portWrites)
                if (w.port == 0x61 && !w.interruptsEnabled) writes.push_back(&w);
            size_t n = bitsUsed, samples = n ? writes.size() / n : 0;
            if (samples > 2) {
                period = double(writes[(samples - 1) * n]->cycle - writes[n]->cycle) / double(samples - 2);
                for (size_t k = 0; k < samples; ++k) {
                    double on = 0, total = 0;
                    for (size_t j = k * n; j < (k + 1) * n; ++j) {
                        double length = j + 1 < writes.size() ? double(writes[j + 1]->cycle - writes[j]->cycle)
                                                              : period - double(writes[j]->cycle - writes[k * n]->cycle);
                        total += length;
                        if (writes[j]->value & 2) on += length;
                    }
                    duty.push_back(float(on / total));
                }
                // The speaker bit integrated exactly into bins of 1/16 sample.
                double origin = double(writes[0]->cycle), bin = period / PortBins;
                port.assign(samples * PortBins, 0);
                for (size_t j = 0; j < samples * n; ++j) {
                    if (!(writes[j]->value & 2)) continue;
                    double from = double(writes[j]->cycle) - origin;
                    double to = j + 1 < writes.size() ? double(writes[j + 1]->cycle) - origin : samples * period;
                    for (double t = from; t < to;) {
                        size_t b = size_t(t / bin);
                        if (b >= port.size()) break;
                        double edge = std::min(to, (b + 1) * bin);
                        port[b] += float((edge - t) / bin);
                        t = edge;
                    }
                }
                period /= double(machine.cpuModel.clockHz);
                count = uint32_t(duty.size());
            }
        }
        bool ok = write(ends[1], &period, sizeof period) == sizeof period &&
                  write(ends[1], &bitsUsed, sizeof bitsUsed) == sizeof bitsUsed &&
                  write(ends[1], &count, sizeof count) == sizeof count;
        for (const std::vector<float>* array : {&duty, &port}) {
            for (size_t done = 0; ok && done < array->size() * sizeof(float);) {
                ssize_t n = write(ends[1], reinterpret_cast<const char*>(array->data()) + done,
                                  array->size() * sizeof(float) - done);
                if (n <= 0) ok = false;
                else done += size_t(n);
            }
        }
        _exit(ok ? 0 : 1);
    }
    close(ends[1]);
    Timing timing;
    uint32_t count = 0;
    FILE* in = fdopen(ends[0], "rb");
    if (std::fread(&timing.secondsPerSample, sizeof(double), 1, in) == 1 &&
        std::fread(&timing.bits, sizeof(unsigned), 1, in) == 1 && std::fread(&count, sizeof count, 1, in) == 1) {
        std::vector<float> duty(count), port(size_t(count) * PortBins);
        if (count > 0 && std::fread(duty.data(), sizeof(float), count, in) == count &&
            std::fread(port.data(), sizeof(float), port.size(), in) == port.size()) {
            timing.duty.assign(duty.begin(), duty.end());
            timing.port.assign(port.begin(), port.end());
            timing.ok = true;
        }
    }
    std::fclose(in);
    waitpid(child, nullptr, 0);
    return timing;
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

bool readWavMono(const std::string& path, Signal* samples, double* rate) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return false;
    std::vector<float> frames(size_t(info.frames) * info.channels);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    samples->assign(size_t(info.frames), 0);
    for (size_t i = 0; i < samples->size(); ++i)
        for (int c = 0; c < info.channels; ++c) (*samples)[i] += frames[i * info.channels + c] / info.channels;
    *rate = info.samplerate;
    return !samples->empty();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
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
    if (std::system((voxmake + " '" + input + "' '" + voiceFile + "' >/dev/null").c_str()) != 0) return 1;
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
    Signal reference(loaded.begin(), loaded.end());
    Signal fileLevels;
    for (uint8_t v : samples) fileLevels.push_back(v / 255.0);
    std::printf("%-18s %6.2f s  converted in %.3f s (%.0f s of audio/s)  8-bit file %.1f dB  blocks %zu\n",
                name.c_str(), samples.size() / double(Rate), convertSeconds,
                samples.size() / double(Rate) / convertSeconds, bandSnr(reference, fileLevels),
                size_t(layout.playedBlockCount));

    for (const std::string& cpu : cpus) {
        for (const std::string& bits : bitsList) {
            Timing timing = portTiming(cpu, bits, voiceFile);
            if (!timing.ok) {
                std::printf("%-18s %-8s %5s  voxbeep did not play\n", name.c_str(), cpu.c_str(), bits.c_str());
                continue;
            }
            Signal levels;  // the n + 1 levels of floor(n*v/255)
            for (uint8_t v : samples) levels.push_back(double(timing.bits * v / 255) / timing.bits);
            double ideal = bandSnr(reference, held(levels));
            // Plays `file` at this model and count into the WAV file and
            // measures it against the recording.
            double renderSeconds = 0;
            auto playAndMeasure = [&](const std::string& file) -> std::string {
                std::remove(rendering.c_str());
                std::string command = "PC_CPU=" + cpu + " PC_SPEAKER='" + rendering + "' " + voxbeep + " '" + file +
                                      "' " + (bits == "cal" ? "" : bits) + " >/dev/null 2>&1 </dev/null";
                auto played = std::chrono::steady_clock::now();
                int status = std::system(command.c_str());
                renderSeconds = secondsSince(played);
                Signal sound;
                double wavRate = 0;
                if (status != 0) return "failed";
                if (!readWavMono(rendering, &sound, &wavRate)) return "no sound";
                // One played sample stands for 1/8000 s of the recording.
                double nominalRate = wavRate * timing.secondsPerSample * Rate;
                char text[64];
                std::snprintf(text, sizeof text, "%5.1f dB", bandSnr(reference, resample(sound, nominalRate, Rate)));
                return text;
            };
            std::string figure = playAndMeasure(voiceFile);
            // The same recording converted for this model's real step timing.
            std::string tuned = "failed";
            double tunedPort = 0;
            std::string tunedFile = work + "/tuned.vxb";
            if (std::system((voxmake + " -r 8000 -p " + cpu + (bits == "cal" ? "" : ":" + bits) + " '" + input +
                             "' '" + tunedFile + "' >/dev/null 2>&1").c_str()) == 0) {
                tuned = playAndMeasure(tunedFile);
                Timing tunedTiming = portTiming(cpu, bits, tunedFile);
                if (tunedTiming.ok) tunedPort = bandSnr(reference, resample(tunedTiming.port, PortBins * Rate, Rate));
            }
            double portSnr = bandSnr(reference, resample(timing.port, PortBins * Rate, Rate));
            double steps = bandSnr(reference, held(timing.duty));
            // What a converter aware of these timings could reach: for each
            // sample, the byte whose real on-time share is nearest the
            // recording's level, mapped onto the span from value 0 to 255.
            std::vector<double> dutyOf(256, -1);
            for (size_t i = 0; i < timing.duty.size() && i < samples.size(); ++i) dutyOf[samples[i]] = timing.duty[i];
            double low = dutyOf[0] >= 0 ? dutyOf[0] : 0, high = dutyOf[255] >= 0 ? dutyOf[255] : 1;
            Signal mapped;
            for (double x : reference) {
                double target = low + (x + 1) / 2 * (high - low), best = 0, distance = 1e9;
                for (double d : dutyOf)
                    if (d >= 0 && std::fabs(d - target) < distance) distance = std::fabs(d - target), best = d;
                mapped.push_back(best);
            }
            double aware = bandSnr(reference, held(mapped));
            std::printf("%-18s %-5s %4s %5u bits %8.0f/s  played %-8s ideal %5.1f  port %5.1f  means %5.1f  "
                        "tuned: played %-8s port %5.1f  means %5.1f\n",
                        name.c_str(), cpu.c_str(), bits.c_str(), timing.bits, 1 / timing.secondsPerSample,
                        figure.c_str(), ideal, portSnr, steps, tuned.c_str(), tunedPort, aware);
            // For the summary over files: the same figures, "-" where none.
            auto number = [](const std::string& text) { return text.find("dB") == std::string::npos ? "-" : text.substr(0, text.find(" dB")); };
            std::printf("DATA %s %s %u %.0f %s %.1f %.1f %.1f %s %.1f %.1f\n", cpu.c_str(), bits.c_str(), timing.bits,
                        1 / timing.secondsPerSample, number(figure).c_str(), ideal, portSnr, steps,
                        number(tuned).c_str(), tunedPort, aware);
            std::fflush(stdout);
        }
    }
    return 0;
}
