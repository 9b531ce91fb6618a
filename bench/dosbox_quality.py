#!/usr/bin/env python3
"""Speech made for DOSBox and played there: held-out speech (the spoken WAV
files of alsa-utils and three espeak-ng sentences, as bench/voice_quality.sh
uses) converted with `voxmake -O dosboxC:BITS` (BITS the count the README
gives for the setting: 71 at 3000, 66 at 6000), played by VOXBEEP.COM in
Debian's DOSBox at cycles=fixed C and recorded by DOSBox at 48 kHz, each
file in a DOSBox of its own (a file's pauses hold the level still, as the
gap between two plays does), measured against
the source as a listener hears it (`voice_quality --listen`: the 300-3400
and 100-3900 Hz bands' SNR after alignment, the time scale searched and a
33-tap fit; the whole band's A-weighted SNR up to DOSBox's 48 kHz; STOI);
beside it the simulated PC's rendering of the same file, measured the same
way, and against DOSBox's recording (how well the model predicts DOSBox, in
the two bands, `voice_quality --compare`).

EMULATOR=staging: the same for DOSBox Staging 0.82 (../shared/dosbox-staging
beside the source tree), files made with `voxmake -O stagingC` at its count
(71 at 3000, 127 at 6000), played and recorded by Staging at cpu_cycles=C
(a recording its mixer cut is made again), and beside them the ideal: the
source at the played rate on the n + 1 levels of floor(n*v/255), each held
a sample.

Usage (from the top of the repository, after cmake --build build):
  bench/dosbox_quality.py [BUILD_DIR]        CYCLES=3000,6000 by default
  BITS=3000:93 bench/dosbox_quality.py       another count for a setting
                                             (93: what the calibration finds)
  EMULATOR=staging bench/dosbox_quality.py   DOSBox Staging
"""

import array
import concurrent.futures
import glob
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
os.environ.setdefault("DOS_PROGRAMS", os.path.join(build, "dos"))
os.environ.setdefault("VOXMAKE", os.path.join(build, "tools", "voxmake"))
os.environ.setdefault("VOXBEEP_SIM", os.path.join(build, "voxbeep"))
os.environ.setdefault("VOICE_QUALITY", os.path.join(build, "bench", "voice_quality"))
sys.path.insert(0, os.path.join(root, "tests", "dos"))

import dosbox  # noqa: E402

dosbox.AUDIO_RATE = 48000
import voxbeep_dosbox_speech as speech  # noqa: E402
import voxbeep_staging_speech as staging  # noqa: E402

SENTENCES = [
    ("espeak-sentence", [], "The quick brown fox jumps over the lazy dog, then sleeps in the sun."),
    ("espeak-numbers", ["-v", "en-us", "-s", "140"], "Seven thousand, eight hundred and twelve samples per second."),
    ("espeak-german", ["-v", "de"], "Guten Morgen, wie geht es Ihnen heute?"),
]


def inputs(work):
    files = [f for f in sorted(glob.glob("/usr/share/sounds/alsa/*.wav")) if not f.endswith("Noise.wav")]
    for name, options, text in SENTENCES:
        path = os.path.join(work, name + ".wav")
        subprocess.run(["espeak-ng"] + options + ["-w", path, text], check=True)
        files.append(path)
    return files


def ideal(work, source, bits, rate, name):
    """The source at `rate` samples a second on the bits + 1 levels of
    floor(bits*v/255), each held a sample: a WAV file at that rate."""
    plain = os.path.join(work, name + "-plain.vxb")
    subprocess.run([os.environ["VOXMAKE"], "--raw", "-P", "-r", str(rate), source, plain], check=True,
                   stdout=subprocess.DEVNULL)
    with open(plain, "rb") as f:
        values = f.read()[4:]
    levels = array.array("h", (int((bits * v // 255) / bits * 30000 - 15000) for v in values))
    path = os.path.join(work, name + "-ideal.wav")
    speech.write_wav(path, levels, rate)
    return path


def make_voice(model, source, voice):
    """voxmake -O for MODEL (model:count): the samples a second its summary names."""
    made = subprocess.run([os.environ["VOXMAKE"], "-O", model, source, voice],
                          check=True, capture_output=True, text=True).stdout
    return int(made.split(" samples/s")[0].split()[-1])


def staging_main(cycles_list, counts):
    recorder = staging.load_recorder()
    if recorder is None:
        sys.exit(1)
    with tempfile.TemporaryDirectory(prefix="staging-quality-") as work:
        sources = inputs(work)
        for cycles in cycles_list:
            bits = counts[cycles]
            files, rates = {}, []
            for i, source in enumerate(sources):
                voice = os.path.join(work, f"F{i}.VXB")
                rates.append(make_voice(f"staging{cycles}:{bits}", source, voice))
                rendering, play = staging.rendered(work, cycles, voice, bits, f"f{i}-{cycles}")
                files[f"F{i}"] = (voice, bits, play)
            # One Staging run a file: speech has pauses as long as the gap
            # between two runs, and the speaker is parked (still) in them.
            plays = []
            for tag, file in files.items():
                played = staging.record_plays(recorder, work, cycles, {tag: file}, gap=staging.RATE)
                if played is None:
                    print(f"cpu_cycles={cycles}: no clean recording of {tag}")
                    sys.exit(1)
                plays += played
            print(f"DOSBox Staging, cpu_cycles={cycles}, {bits} steps, {rates[0]} samples/s "
                  f"(dB, narrow 300-3400 / wide 100-3900):")
            print(f"{'file':24} {'Staging':>12} {'simulated':>12} {'sim vs Staging':>15} {'ideal':>12}")
            totals = [0.0] * 8
            for i, source in enumerate(sources):
                captured = os.path.join(work, f"f{i}-{cycles}-staging.wav")
                speech.write_wav(captured, plays[i], staging.RATE)
                rendering = os.path.join(work, f"f{i}-{cycles}-sim.wav")
                figures = (speech.snr(source, captured) + speech.snr(source, rendering) +
                           speech.snr(rendering, captured) +
                           speech.snr(source, ideal(work, source, bits, rates[i], f"f{i}-{cycles}")))
                totals = [t + f for t, f in zip(totals, figures)]
                print(f"{os.path.basename(source):24} {figures[0]:5.1f} / {figures[1]:4.1f} "
                      f"{figures[2]:5.1f} / {figures[3]:4.1f} {figures[4]:7.1f} / {figures[5]:4.1f} "
                      f"{figures[6]:5.1f} / {figures[7]:4.1f}")
            m = [t / len(sources) for t in totals]
            print(f"{'mean':24} {m[0]:5.1f} / {m[1]:4.1f} {m[2]:5.1f} / {m[3]:4.1f} {m[4]:7.1f} / {m[5]:4.1f} "
                  f"{m[6]:5.1f} / {m[7]:4.1f}\n")


def row(f):
    return (f"{f[0]:5.1f} / {f[1]:4.1f} / {f[2]:4.1f} {f[3]:5.3f} {f[4]:5.1f} / {f[5]:4.1f} / {f[6]:4.1f} {f[7]:5.3f} "
            f"{f[8]:6.1f} / {f[9]:4.1f}")


def main():
    cycles_list = [int(c) for c in os.environ.get("CYCLES", "3000,6000").split(",")]
    # Each emulator plays best at its own counts (DOSBox 66 at 6000, Staging 127).
    counts = dict(staging.COUNTS if os.environ.get("EMULATOR") == "staging" else speech.COUNTS)
    for given in filter(None, os.environ.get("BITS", "").split(",")):
        cycles, bits = given.split(":")
        counts[int(cycles)] = int(bits)
    if os.environ.get("EMULATOR") == "staging":
        staging_main(cycles_list, counts)
        return
    with tempfile.TemporaryDirectory(prefix="dosbox-quality-") as work:
        sources = inputs(work)
        for cycles in cycles_list:
            bits = counts[cycles]
            files, rates = {}, []
            for i, source in enumerate(sources):
                voice = os.path.join(work, f"f{i}-{cycles}.vxb")
                rates.append(make_voice(f"dosbox{cycles}:{bits}", source, voice))
                files[f"F{i}"] = (voice, bits)
            # The one play of each recording is its whole moving part.
            with concurrent.futures.ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "4"))) as pool:
                captures = list(pool.map(lambda tag: speech.capture_in_dosbox(work, cycles, {tag: files[tag]},
                                                                              gap=60 * dosbox.AUDIO_RATE), files))
            plays = []
            for tag, (statuses, played) in zip(files, captures):
                if statuses != {tag: 0} or played is None:
                    print(f"cycles={cycles}: {tag} ({files[tag][0]}) did not play: {statuses}")
                    sys.exit(1)
                plays.append(played[0])
            print(f"cycles=fixed {cycles}, {bits} steps (dB narrow 300-3400 / wide 100-3900 / whole band A-weighted, "
                  f"STOI; sim vs DOSBox: narrow / wide):")
            print(f"{'file':24} {'DOSBox':>25} {'simulated':>25} {'sim vs DOSBox':>14}")
            totals = [0.0] * 10
            for i, source in enumerate(sources):
                captured = os.path.join(work, f"f{i}-{cycles}-dosbox.wav")
                speech.write_wav(captured, plays[i], dosbox.AUDIO_RATE)
                rendering = speech.render(work, cycles, files[f"F{i}"][0], bits, f"f{i}-{cycles}")
                heard = [speech.listen(source, played, rates[i]) for played in (captured, rendering)]
                figures = [h[k] for h in heard for k in ("narrow", "wide", "whole", "stoi")]
                figures += speech.snr(rendering, captured)
                totals = [t + f for t, f in zip(totals, figures)]
                print(f"{os.path.basename(source):24} {row(figures)}")
            print(f"{'mean':24} {row([t / len(sources) for t in totals])}\n")


if __name__ == "__main__":
    main()
