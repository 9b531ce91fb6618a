#include "player_waveforms.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "replacing_file.h"
#include "simulated_pc.h"
#include "voice_format.h"

namespace vox {

namespace {

// The runs from the refresh's other phases play a few samples: the timing
// depends on the phase alone, and the first run has shown every value's bits.
const size_t ShortProbeSamples = 8;
// The shares of the timings are those of a second of playback (a block's
// length, where the first few samples' phases count for little).
const size_t OccupancySamples = 8000;

// One run of voxbeep over `samples` (a raw file) at `bits` steps (0: the
// calibration's), the refresh started at `refreshPhase`.
struct ProbeRequest {
    unsigned bits;
    int refreshPhase;
    const std::vector<uint8_t>* samples;
    bool wholeIoDelays = true;  // see sim::PlayerRequest
};

// What it showed: the cycle and speaker bit of each port write of playback,
// the count it played at, the model's refresh period and clock; or why not.
struct ProbeRun {
    bool ok = false;
    std::string error;
    std::vector<uint64_t> cycles;
    std::vector<uint8_t> speakerData;
    unsigned played = 0, refreshPeriod = 0;
    double clockHz = 0;
};

ProbeRun runProbe(const std::string& cpu, const ProbeRequest& probe) {
    ProbeRun result;
    sim::PlayerRequest request;
    request.cpu = cpu;
    request.bits = probe.bits;
    request.voiceFile.assign(4, 0x80);  // the four bytes the player reads first to tell the form
    request.voiceFile.insert(request.voiceFile.end(), probe.samples->begin(), probe.samples->end());
    request.refreshPhase = probe.refreshPhase;
    // DOSBox Staging's slice ends shorten an I/O delay now and then: a
    // value's waveform is its timing without them.
    request.wholeIoDelays = probe.wholeIoDelays;
    sim::PlayerRun run;
    if (!sim::runPlayer(request, &run, &result.error)) return result;
    if (run.status != 0) {
        // The player's last line says why (its calibration's lines come before).
        std::string said = run.errors.empty() ? run.output : run.errors;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        said = said.substr(said.find_last_of('\n') == std::string::npos ? 0 : said.find_last_of('\n') + 1);
        result.error = "voxbeep did not play on the " + cpu + ": " + said;
        return result;
    }
    // The count the player built its routines for (the calibration's, or ours).
    result.played = run.bits;
    result.refreshPeriod = run.refreshPeriod;
    result.clockHz = double(run.clockHz);
    for (const sim::SpeakerWrite& w : run.playbackWrites) {
        result.cycles.push_back(w.cycle);
        result.speakerData.push_back(w.speakerData);
    }
    if (result.played == 0 || result.cycles.size() != probe.samples->size() * result.played) {
        result.error = "voxbeep's port writes on the " + cpu + " do not show " + std::to_string(result.played) +
                       " steps a sample";
        return result;
    }
    result.ok = true;
    return result;
}

// A run's result as a child process hands it over, and back.
void appendBytes(std::vector<uint8_t>* to, const void* bytes, size_t count) {
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    to->insert(to->end(), from, from + count);
}

void encodeRun(const ProbeRun& run, std::vector<uint8_t>* to) {
    const uint64_t fields[] = {run.ok, run.played, run.refreshPeriod, run.cycles.size(), run.error.size()};
    appendBytes(to, fields, sizeof fields);
    appendBytes(to, &run.clockHz, sizeof run.clockHz);
    appendBytes(to, run.cycles.data(), run.cycles.size() * sizeof(uint64_t));
    appendBytes(to, run.speakerData.data(), run.speakerData.size());
    appendBytes(to, run.error.data(), run.error.size());
}

// False where the bytes end before the run does.
bool decodeRun(const std::vector<uint8_t>& from, size_t* at, ProbeRun* run) {
    uint64_t fields[5];
    if (from.size() - *at < sizeof fields + sizeof run->clockHz) return false;
    std::memcpy(fields, &from[*at], sizeof fields);
    std::memcpy(&run->clockHz, &from[*at + sizeof fields], sizeof run->clockHz);
    const size_t header = sizeof fields + sizeof run->clockHz;
    const uint64_t writes = fields[3], said = fields[4];
    if (writes > (from.size() - *at - header) / 9 || said > from.size() - *at - header - writes * 9) return false;
    const uint8_t* p = from.data() + *at + header;  // may be the end, for a run of no writes and no words
    run->ok = fields[0] != 0;
    run->played = unsigned(fields[1]);
    run->refreshPeriod = unsigned(fields[2]);
    run->cycles.resize(size_t(writes));
    if (writes != 0) std::memcpy(run->cycles.data(), p, size_t(writes) * sizeof(uint64_t));
    run->speakerData.assign(p + writes * 8, p + writes * 9);
    run->error.assign(reinterpret_cast<const char*>(p + writes * 9), size_t(said));
    *at += header + size_t(writes * 9 + said);
    return true;
}

// Whether a run handed over from another process holds what it says: one
// played at the count asked for (where one was) with every one of its port
// writes, as runProbe makes them. Its sizes are never taken on trust.
bool consistentRun(const ProbeRun& run, const ProbeRequest& request) {
    if (!run.ok) return true;
    return run.played != 0 && (request.bits == 0 || run.played == request.bits) &&
           run.cycles.size() == request.samples->size() * run.played &&
           run.speakerData.size() == run.cycles.size();
}

// The child's part: runs `requests` i, i + step, ... and writes their
// results to `out`; ends without the parent's exit handlers or buffers.
[[noreturn]] void runProbesAsChild(const std::string& cpu, const std::vector<ProbeRequest>& requests, size_t first,
                                   size_t step, int out) {
    // The parent's handlers (its output's temporary name, its progress
    // line) are the parent's: a signal ends this process plainly.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action;
        if (signal == SIGKILL || signal == SIGSTOP || sigaction(signal, nullptr, &action) != 0) continue;
        if (!(action.sa_flags & SA_SIGINFO) && (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL))
            continue;
        action.sa_flags = 0;
        action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    int status = 0;
    try {
        std::vector<uint8_t> bytes;
        for (size_t i = first; i < requests.size(); i += step) encodeRun(runProbe(cpu, requests[i]), &bytes);
        status = hostfiles::writeFully(out, bytes.data(), bytes.size()) ? 0 : 1;
    } catch (...) {
        status = 1;  // the parent runs what is missing itself
    }
    _exit(status);
}

// Runs every request, on up to `processes` child processes at once (the
// player keeps its state in globals, one program a process, as on DOS),
// the results in the requests' order. Whatever a child did not hand over
// (no process to be had, one that failed) is run here after.
std::vector<ProbeRun> runProbes(const std::string& cpu, const std::vector<ProbeRequest>& requests,
                                unsigned processes) {
    std::vector<ProbeRun> runs(requests.size());
    std::vector<bool> done(requests.size(), false);
    const size_t children = std::min<size_t>(processes, requests.size());
    if (children > 1) {
        struct Child {
            pid_t pid = -1;
            int pipe = -1;
            std::vector<uint8_t> bytes;
        };
        std::vector<Child> started;
        // No signal between the fork and the child's own dispositions.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        for (size_t c = 0; c < children; ++c) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) break;
            const pid_t pid = fork();
            if (pid == 0) {
                close(ends[0]);
                for (const Child& other : started) close(other.pipe);
                runProbesAsChild(cpu, requests, c, children, ends[1]);
            }
            close(ends[1]);
            if (pid < 0) {
                close(ends[0]);
                break;
            }
            started.push_back(Child());
            started.back().pid = pid;
            started.back().pipe = ends[0];
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // Every pipe read as it fills: a child blocked on a full one would
        // hold the others up.
        std::vector<pollfd> open;
        for (const Child& child : started) open.push_back({child.pipe, POLLIN, 0});
        for (size_t left = open.size(); left > 0;) {
            if (poll(open.data(), open.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (size_t c = 0; c < open.size(); ++c) {
                if (open[c].fd < 0 || open[c].revents == 0) continue;
                uint8_t buffer[65536];
                const ssize_t got = read(open[c].fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got > 0) {
                    appendBytes(&started[c].bytes, buffer, size_t(got));
                    continue;
                }
                open[c].fd = -1;
                --left;
            }
        }
        for (size_t c = 0; c < started.size(); ++c) {
            close(started[c].pipe);
            int status = 0;
            while (waitpid(started[c].pid, &status, 0) < 0 && errno == EINTR) {
            }
            size_t at = 0;
            for (size_t i = c; i < requests.size(); i += children) {
                if (!decodeRun(started[c].bytes, &at, &runs[i]) || !consistentRun(runs[i], requests[i])) break;
                done[i] = true;
            }
        }
    }
    for (size_t i = 0; i < requests.size(); ++i)
        if (!done[i]) runs[i] = runProbe(cpu, requests[i]);
    return runs;
}

}  // namespace

std::string defaultCpuModel() { return sim::defaultCpuModel(); }

bool knownCpuModel(const std::string& cpu, std::string* error) { return sim::knownCpuModel(cpu, error); }

unsigned playStepsOf(const std::string& cpu) { return sim::playStepsOf(cpu); }

double PlayerWaveforms::meanPeriodCycles() const {
    double sum = 0;
    for (const Timing& t : timings) sum += t.share * t.periodCycles;
    return sum;
}

namespace {

// One count's measurement as its runs come in: the first run (phase 0)
// tells the count played, the refresh's phases and every value's bits; the
// others the timing at each phase.
struct CountMeasurement {
    unsigned phases = 1;  // known after the first run
    std::map<uint32_t, std::vector<uint32_t>> timingAt;  // phase at a sample's first write: steps, then period
    std::vector<uint32_t> startPhases;                   // of each run's second sample
    std::vector<int8_t> on;  // value * n + step: the speaker bit (-1: not seen yet)
    size_t n = 0;
    double clockHz = 0;
};

// Every value twice (the second pass each value after another one, as in
// real sound), one more sample to end the last value's period.
std::vector<uint8_t> everyValueTwice() {
    std::vector<uint8_t> everyValue;
    for (int pass = 0; pass < 2; ++pass)
        for (int v = 0; v < 256; ++v) everyValue.push_back(uint8_t(v));
    everyValue.push_back(0);
    return everyValue;
}

bool takeRun(const std::string& cpu, unsigned phase, bool refresh, const std::vector<uint8_t>& samples,
             const ProbeRun& run, CountMeasurement* m, std::string* error) {
    if (!run.ok) {
        *error = run.error;
        return false;
    }
    if (phase == 0) {
        m->n = run.played;
        m->on.assign(256 * m->n, -1);
        if (refresh && run.refreshPeriod != 0) m->phases = run.refreshPeriod;
    }
    m->clockHz = run.clockHz;
    const size_t n = m->n;
    // From the second sample: the first follows the player's start.
    for (size_t k = 1; k + 1 < samples.size(); ++k) {
        const uint64_t start = run.cycles[k * n];
        std::vector<uint32_t> timing(n + 1);
        for (size_t j = 0; j <= n; ++j) timing[j] = uint32_t(run.cycles[k * n + j] - start);
        const uint32_t at = uint32_t((start + phase) % m->phases);
        if (k == 1) m->startPhases.push_back(at);
        std::vector<uint32_t>& known = m->timingAt[at];
        if (known.empty()) known = timing;
        bool bitsAgree = true;
        for (size_t j = 0; j < n; ++j) {
            int8_t& bit = m->on[size_t(samples[k]) * n + j];
            const int8_t heard = int8_t(run.speakerData[k * n + j]);
            if (bit < 0) bit = heard;
            bitsAgree = bitsAgree && bit == heard;
        }
        if (known != timing || !bitsAgree) {
            *error = "voxbeep's timing on the " + cpu + " depends on the sample value";
            return false;
        }
    }
    return true;
}

void finishMeasurement(const std::string& cpu, const CountMeasurement& m, PlayerWaveforms* waveforms) {
    const size_t n = m.n;
    // How often playback is at each timing: from every start phase seen,
    // the phases that follow, each sample's period moving the next one's.
    std::vector<size_t> samplesAtPhase(m.phases, 0);
    for (uint32_t phase : m.startPhases) {
        for (size_t k = 0; k < OccupancySamples; ++k) {
            auto known = m.timingAt.find(phase);
            if (known == m.timingAt.end()) break;  // a phase no run met: left out
            ++samplesAtPhase[phase];
            phase = uint32_t((phase + known->second[n]) % m.phases);
        }
    }
    std::map<std::vector<uint32_t>, size_t> samplesAt;
    for (const auto& known : m.timingAt) samplesAt[known.second] += samplesAtPhase[known.first];
    waveforms->cpu = cpu;
    waveforms->bits = unsigned(n);
    waveforms->timings.clear();
    size_t total = 0, commonest = 0;
    for (const auto& t : samplesAt) total += t.second;
    for (const auto& t : samplesAt) {
        PlayerWaveforms::Timing timing;
        timing.stepCycles.assign(t.first.begin(), t.first.begin() + long(n));
        timing.periodCycles = t.first[n];
        timing.share = double(t.second) / double(total);
        if (!waveforms->timings.empty() && timing.share > waveforms->timings[commonest].share)
            commonest = waveforms->timings.size();
        waveforms->timings.push_back(timing);
    }
    const PlayerWaveforms::Timing& usual = waveforms->timings[commonest];
    waveforms->periodCycles = usual.periodCycles;
    waveforms->stepCycles.assign(256 * n, 0);
    waveforms->speakerOn.assign(256 * n, 0);
    waveforms->levelOf.assign(256, 0);
    const double period = waveforms->meanPeriodCycles();
    for (size_t v = 0; v < 256; ++v) {
        double onCycles = 0;  // the mean time the bit is set, over the timings
        for (size_t j = 0; j < n; ++j) {
            waveforms->stepCycles[v * n + j] = usual.stepCycles[j];
            waveforms->speakerOn[v * n + j] = uint8_t(m.on[v * n + j] == 1);
            if (m.on[v * n + j] != 1) continue;
            for (const PlayerWaveforms::Timing& t : waveforms->timings)
                onCycles += t.share * double((j + 1 < n ? t.stepCycles[j + 1] : t.periodCycles) - t.stepCycles[j]);
        }
        waveforms->levelOf[v] = onCycles / period;
    }
    waveforms->samplesPerSecond = m.clockHz / period;
    waveforms->edgeGridSeconds = sim::speakerEdgeGridSeconds(cpu);
    waveforms->sliceEndLossSquared = sim::sliceEndLossSquared(cpu);
}

}  // namespace

bool measurePlayerWaveforms(const std::string& cpu, unsigned bits, PlayerWaveforms* waveforms, std::string* error,
                            bool refresh, unsigned processes) {
    std::vector<PlayerWaveforms> none;
    return measurePlayerWaveformsAround(cpu, bits, {}, processes, waveforms, &none, error, refresh);
}

bool measurePlayerWaveformsAround(const std::string& cpu, unsigned bits, const std::vector<int>& offsets,
                                  unsigned processes, PlayerWaveforms* target, std::vector<PlayerWaveforms>* others,
                                  std::string* error, bool refresh) {
    // PC_REFRESH_PHASE=none, as voxbeep takes it: a PC without refresh.
    const char* refreshSetting = std::getenv("PC_REFRESH_PHASE");
    if (refreshSetting != nullptr && std::string(refreshSetting) == "none") refresh = false;
    const std::vector<uint8_t> everyValue = everyValueTwice();
    // With DRAM refresh, one run from every phase of it: a short one after
    // the first, for the timing at the phases playback may start at.
    const std::vector<uint8_t> fewSamples(ShortProbeSamples, 0x80);
    const int noRefresh = sim::PlayerRequest::NoRefresh;
    // The first run finds the count (the calibration's, where none is
    // given) and the phases; every other run, of this count and the others,
    // depends on those alone and runs side by side.
    CountMeasurement first;
    ProbeRequest calibrated{bits, refresh ? 0 : noRefresh, &everyValue};
    std::vector<ProbeRun> firstRun = runProbes(cpu, {calibrated}, 1);
    if (!takeRun(cpu, 0, refresh, everyValue, firstRun[0], &first, error)) return false;
    // The rate it plays at, the slice ends' shortened delays and all: the
    // same run again as it plays (on a PC, the same run).
    ProbeRequest asPlayed{unsigned(first.n), calibrated.refreshPhase, &everyValue, false};
    const ProbeRun played = runProbes(cpu, {asPlayed}, 1)[0];
    double rateScale = 1;
    if (played.ok && played.cycles.size() == firstRun[0].cycles.size()) {
        const size_t from = first.n, to = (everyValue.size() - 1) * first.n;
        rateScale = double(firstRun[0].cycles[to] - firstRun[0].cycles[from]) /
                    double(played.cycles[to] - played.cycles[from]);
    }
    std::vector<unsigned> counts = {unsigned(first.n)};
    for (int offset : offsets) {
        const long count = long(first.n) + offset;
        if (count >= 1 && count <= long(MaxBitsPerSample)) counts.push_back(unsigned(count));
    }
    const unsigned phases = first.phases;
    std::vector<ProbeRequest> requests;
    for (size_t c = 0; c < counts.size(); ++c) {
        if (c > 0) requests.push_back({counts[c], refresh ? 0 : noRefresh, &everyValue});
        for (unsigned phase = 1; phase < phases; ++phase) requests.push_back({counts[c], int(phase), &fewSamples});
    }
    std::vector<ProbeRun> runs = runProbes(cpu, requests, processes);
    others->clear();
    size_t next = 0;
    for (size_t c = 0; c < counts.size(); ++c) {
        CountMeasurement other;
        CountMeasurement& m = c == 0 ? first : other;
        if (c > 0 && !takeRun(cpu, 0, refresh, everyValue, runs[next++], &m, error)) return false;
        // A count given is the one played; should it not be, or the phases
        // differ, this count's runs are taken again after its own first.
        if (m.n != counts[c] || m.phases != phases) {
            PlayerWaveforms own;
            if (!measurePlayerWaveforms(cpu, counts[c], &own, error, refresh, 1)) return false;
            others->push_back(own);
            next += phases - 1;
            continue;
        }
        for (unsigned phase = 1; phase < phases; ++phase)
            if (!takeRun(cpu, phase, refresh, fewSamples, runs[next++], &m, error)) return false;
        PlayerWaveforms* measured = target;
        if (c > 0) {
            others->emplace_back();
            measured = &others->back();
        }
        finishMeasurement(cpu, m, measured);
        measured->samplesPerSecond *= rateScale;
    }
    return true;
}

std::vector<PredictedWrite> predictPortWrites(const PlayerWaveforms& waveforms, const std::vector<uint8_t>& samples) {
    std::vector<PredictedWrite> writes;
    writes.reserve(samples.size() * waveforms.bits);
    for (size_t k = 0; k < samples.size(); ++k)
        for (unsigned j = 0; j < waveforms.bits; ++j)
            writes.push_back({k * waveforms.periodCycles + waveforms.stepCycle(samples[k], j),
                              waveforms.stepOn(samples[k], j)});
    return writes;
}

}  // namespace vox
