"""Speech made for DOSBox Staging, played by VOXBEEP.COM in DOSBox Staging
0.82 and recorded by it: `model CYCLES` checks that the simulated PC's model
staging<CYCLES> predicts what Staging plays at cpu_cycles=CYCLES (the sample
period, and the sound of a square wave and of a whole file rendered both
ways), `sound 3000` that a file voxmake makes for staging3000 sounds like its
source in the speech band.

Staging is the build beside the source tree, ../shared/dosbox-staging/, run
and recorded by its own record.py; without it (or the libraries it needs)
the test is skipped. Staging records in emulated time, but under heavy load
its mixer can drop a few milliseconds: a recording whose play is shorter than
the simulated one, or whose end does not line up with it as its start does,
is made again rather than measured.

The figures are SNRs after alignment and a 33-tap fit (the benchmark's
measure, `voice_quality --compare`); the floors sit a few dB under what was
measured (in the comments)."""

import importlib.util
import math
import os
import subprocess
import sys
import tempfile

import voxbeep_dosbox_speech as speech
from dosbox import Failures

HERE = os.path.dirname(os.path.abspath(__file__))
STAGING = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "shared", "dosbox-staging")
PROGRAMS = os.environ.get("DOS_PROGRAMS", os.path.join(os.getcwd(), "dos"))
VOXMAKE = os.environ.get("VOXMAKE", "voxmake")
RATE = 48000  # Staging's mixer, as record.py sets it
# The count files for each setting are made and played at (the models'
# own, bench/dosbox_counts.sh), and the sample periods Staging plays there,
# measured with the square wave below.
COUNTS = {3000: 71, 6000: 127}
ATTEMPTS = 3
# Seconds one Staging run may take (about 15 on an idle machine): now and then
# Staging stops advancing, its X display gone, and spins until stopped.
RECORD_TIMEOUT = 150
# A drop shows as a play this much shorter than the simulated one, or its end
# this much out of line with its start (seconds), beyond what the model's rate
# and Staging's differ by.
DROP_SECONDS = 0.0005
# How far (samples at 8 kHz, 0.25 ms) a clean recording's stretch of speech
# strays from the lag of its start, but for the rates' difference.
SLIP = 2


class WholeLineReads:
    """The os module as record.py sees it, but for one read: the display
    number from Xvfb's -displayfd is read up to its newline. Xvfb writes the
    number and the newline apart; record.py reads once and closes the pipe,
    so a read that comes between the two writes (a loaded machine) makes the
    second fail and Xvfb exit ("Cannot write display number"). Staging then
    either finds no display, or opens its window on whichever server took
    the number next (another test's), and spins when that one ends."""

    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def read(fd, size):
        data = os.read(fd, size)
        while data and not data.endswith(b"\n"):
            more = os.read(fd, size)
            if not more:
                break
            data += more
        return data


def load_recorder():
    """Staging's record.py, or None with the reason printed."""
    script = os.path.join(STAGING, "record.py")
    if not os.path.exists(script):
        print(f"no DOSBox Staging at {STAGING}: skipped")
        return None
    found = importlib.util.spec_from_file_location("staging_record", script)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.os = WholeLineReads()
    lacking = module.missing_libraries()
    if lacking:
        print("DOSBox Staging cannot run here, it lacks " + " ".join(lacking) + ": skipped")
        return None
    for tool in ("Xvfb", "xdpyinfo", "ffmpeg", "sox"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":")):
            print(f"no {tool} to run DOSBox Staging with: skipped")
            return None
    return module


def downsampled(samples, factor=6):
    return [sum(samples[i:i + factor]) / factor for i in range(0, len(samples) - factor + 1, factor)]


def best_lag(reference, played, start, length, reach, around=0, normalized=False):
    """The lag (in samples, within `reach` of `around`) at which `played`
    best matches `reference`'s stretch [start, start + length); `normalized`,
    by their correlation, so that a louder stretch moved in does not win."""
    piece = reference[start:start + length]
    best, best_score = around, None
    for lag in range(around - reach, around + reach + 1):
        if start + lag < 0 or start + lag + length > len(played):
            continue
        window = played[start + lag:start + lag + length]
        score = sum(a * b for a, b in zip(piece, window))
        if normalized:
            score /= math.sqrt(sum(x * x for x in window)) or 1
        if best_score is None or score > best_score:
            best, best_score = lag, score
    return best


def dropped(simulated, recorded, aligned=True):
    """Why the recording `recorded` of a play looks cut by Staging's mixer
    against its simulated rendering, or None. Speech (`aligned`) is lined up
    at its start, at its end (where the quiet ends of a play fall short of
    the silence that splits a recording moves with the emulator) and at
    every stretch of sound in between: a mixer that falls behind pads and
    later drops, which leaves the end in line with the start but the middle
    out of it. A square wave, which lines up with itself a period apart, has
    its length checked, to within what the model's rate and Staging's differ
    by (some 0.01 %)."""
    if not aligned:
        if len(recorded) < len(simulated) * (1 - 1e-4) - DROP_SECONDS * RATE:
            return f"the play lasts {len(recorded) / RATE:.4f} s in Staging, {len(simulated) / RATE:.4f} s simulated"
        return None
    a, b = downsampled(simulated), downsampled(recorded)
    rate = RATE / 6
    length, reach = int(rate * 0.4), int(rate * 0.1)
    if len(a) < 3 * length:
        return None
    first = best_lag(a, b, length // 2, length, reach)
    last = best_lag(a, b, len(a) - 3 * length // 2, length, reach)
    # Past the start, a clean recording's lag grows by what the rates differ
    # by; a drop, however short, moves it back: Staging's are 0.6 ms or more
    # (seen at 48 kHz), and one of 0.67 ms passed a margin of 0.5 ms at the
    # ends and left speech at 0.5 dB.
    out_of_line = lambda lag, at: not -SLIP <= lag - first <= SLIP + 1e-4 * (at - length // 2)
    if out_of_line(last, len(a) - 3 * length // 2):
        return f"its end lies {(last - first) / rate * 1000:.2f} ms out of line with its start"
    # The stretches between, 0.2 s each, searched near the start's lag (a
    # shift past that leaves the best match elsewhere, out of line too);
    # those under a tenth of the play's mean power are left out, as their
    # best match says little.
    piece, near = length // 2, int(rate * 0.0125)
    power = sum(x * x for x in a) / len(a)
    for start in range(length // 2 + length, len(a) - 3 * length // 2 - piece, piece):
        if sum(x * x for x in a[start:start + piece]) < 0.1 * power * piece:
            continue
        lag = best_lag(a, b, start, piece, near, around=first, normalized=True)
        if out_of_line(lag, start):
            return f"at {start / rate:.2f} s it lies {(lag - first) / rate * 1000:.2f} ms out of line with its start"
    return None


def plays_of(samples, count, gap=RATE // 20):
    """The `count` stretches of `samples` that move, apart by at least `gap`
    samples (50 ms) of a steady level, or None. A click of the speaker bit
    as the next program starts (record.py's parked speaker) is no play:
    stretches under 0.1 s are left out."""
    return speech.split_plays(samples, count, gap=gap, shortest=RATE // 10)


def record_plays(recorder, work, cycles, files, periodic=(), gap=RATE // 20):
    """Plays `files` ({tag: (path, bits, simulated play)}) one after the
    other in Staging at `cycles`; their recorded plays, made again where
    Staging's mixer dropped sound, or None (said why) when every attempt
    did. The plays of `periodic` are checked by their length alone. A file
    that parks the speaker in its pauses is still in them: `gap` longer
    than its longest pause keeps its play whole (and shorter than the 1.5 s
    parked after the last)."""
    names = []
    for tag, (path, bits, _) in files.items():
        name = os.path.join(work, tag + ".VXB")
        if path != name:
            with open(path, "rb") as source, open(name, "wb") as copy:
                copy.write(source.read())
        names.append(name)
    lines = [f"VOXBEEP {tag}.VXB {bits}" for tag, (_, bits, _) in files.items()]
    for attempt in range(1, ATTEMPTS + 1):
        out = os.path.join(work, f"staging-{cycles}.wav")
        try:
            recorder.record(out, [os.path.join(PROGRAMS, "VOXBEEP.COM")] + names, lines, cycles=cycles,
                            timeout=RECORD_TIMEOUT)
        except (RuntimeError, subprocess.TimeoutExpired) as failure:
            print(f"attempt {attempt}: Staging did not record ({failure})")
            continue
        samples, rate = speech.read_wav(out)
        plays = plays_of(samples, len(files), gap) if rate == RATE else None
        if plays is None:
            print(f"attempt {attempt}: the recording does not split into {len(files)} plays")
            continue
        why = None
        for (tag, (_, _, simulated)), played in zip(files.items(), plays):
            why = why or dropped(simulated, played, tag not in periodic)
        if why is None:
            return plays
        print(f"attempt {attempt}: Staging's mixer dropped sound ({why}): recorded again")
    return None


def rendered(work, cycles, voice, bits, name):
    """The simulated PC's rendering of `voice` on staging<cycles>: its WAV
    file, and the play in it."""
    path = os.path.join(work, name + "-sim.wav")
    environment = dict(os.environ, PC_CPU=f"staging{cycles}", PC_SPEAKER=path)
    subprocess.run([speech.VOXBEEP, voice, str(bits)], env=environment, check=True, stdout=subprocess.DEVNULL)
    samples, _ = speech.read_wav(path)
    plays = plays_of(samples, 1)
    return path, plays[0] if plays else samples


def check_model(failures, recorder, work, source, cycles):
    bits = COUNTS[cycles]
    tone = os.path.join(work, "TONE.VXB")
    with open(tone, "wb") as f:
        f.write(b"RAW!" + bytes(800) + speech.square_wave(20, 300))
    voice = os.path.join(work, "SPEECH.VXB")
    subprocess.run([VOXMAKE, "-O", f"staging{cycles}:{bits}", source, voice], check=True, stdout=subprocess.DEVNULL)
    tone_wav, tone_play = rendered(work, cycles, tone, bits, "tone")
    voice_wav, voice_play = rendered(work, cycles, voice, bits, "speech")
    # A square wave lines up with itself a period apart: its length alone
    # is checked.
    # The middle of the tone: its first milliseconds carry the high-pass
    # settling from the silence before it.
    middle = lambda play: play[len(play) // 10:len(play) * 9 // 10]
    predicted = speech.cycles_per_sample(middle(tone_play), RATE, cycles, 20)
    # A drop inside the tone leaves its length within the check's margin but
    # shortens its period (seen once: 313.60 cycles): a period out of line is
    # recorded once more, and only one out of line twice fails.
    for recording in (1, 2):
        plays = record_plays(recorder, work, cycles,
                             {"TONE": (tone, bits, tone_play), "SPEECH": (voice, bits, voice_play)}, periodic={"TONE"})
        if plays is None:
            print(f"no clean recording in {ATTEMPTS} attempts (a machine this loaded cannot say): skipped")
            sys.exit(77)
        in_staging = speech.cycles_per_sample(middle(plays[0]), RATE, cycles, 20)
        print(f"cpu_cycles={cycles}, {bits} steps: {in_staging:.3f} cycles a sample in Staging, "
              f"{predicted:.3f} simulated")
        if abs(predicted / in_staging - 1) < 3e-4:
            break
    # Measured: 313.80 and 313.79 at 3000 (313.81 simulated), 787.55 and
    # 787.67 at 6000 (787.53).
    failures.check(abs(predicted / in_staging - 1) < 3e-4,
                   f"{cycles}: sample period {predicted:.3f} cycles simulated, {in_staging:.3f} in Staging")
    figures = {}
    for name, play, rendering in (("square wave", plays[0], tone_wav), ("speech", plays[1], voice_wav)):
        captured = os.path.join(work, name.replace(" ", "-") + "-staging.wav")
        speech.write_wav(captured, play, RATE)
        figures[name] = speech.snr(rendering, captured)
        print(f"cpu_cycles={cycles}: the simulated {name} against Staging's recording: "
              f"{figures[name][0]} dB 300-3400 Hz, {figures[name][1]} dB 100-3900 Hz")
    # Measured: the square wave of bytes 255 and 0, one edge in 20 samples,
    # which the grid moves least, 28.3 / 34.9 at 3000 (28 to 34 at every
    # count from 56 to 93) and 20.8 / 27.4 at 6000; speech 9.7 / 9.4 and
    # 14.1 / 13.9: what the edge grid and the delays cut at the slice ends
    # leave, where they fall at places the model cannot know (each alone
    # measures 11 to 16 against the source).
    floors = {3000: {"square wave": (25, 31), "speech": (7, 7)}, 6000: {"square wave": (17, 23), "speech": (11, 11)}}
    for name, (narrow_floor, wide_floor) in floors[cycles].items():
        narrow, wide = figures[name]
        failures.check(narrow is not None and narrow >= narrow_floor and wide >= wide_floor,
                       f"{cycles}: the simulated {name} predicts Staging's to {narrow} / {wide} dB")


def check_sound(failures, recorder, work, source, cycles):
    bits = COUNTS[cycles]
    voice = os.path.join(work, "SPEECH.VXB")
    subprocess.run([VOXMAKE, "-O", f"staging{cycles}", source, voice], check=True, stdout=subprocess.DEVNULL)
    _, simulated = rendered(work, cycles, voice, bits, "speech")
    plays = record_plays(recorder, work, cycles, {"SPEECH": (voice, bits, simulated)})
    if plays is None:
        print(f"no clean recording in {ATTEMPTS} attempts (a machine this loaded cannot say): skipped")
        sys.exit(77)
    captured = os.path.join(work, "speech-staging.wav")
    speech.write_wav(captured, plays[0], RATE)
    narrow, wide = speech.snr(source, captured)
    print(f"DOSBox Staging at cpu_cycles={cycles}, {bits} steps: {narrow} dB 300-3400 Hz, {wide} dB 100-3900 Hz")
    # Measured: 11.0 / 10.3 (a file made for the 286 at 71 steps: -15.9).
    failures.check(narrow is not None and narrow >= 8 and wide >= 7,
                   f"speech in Staging against its source: {narrow} / {wide} dB")


def main():
    recorder = load_recorder()
    if recorder is None:
        sys.exit(77)
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="staging-speech-") as work:
        source = speech.make_speech(work)
        {"model": check_model, "sound": check_sound}[sys.argv[1]](failures, recorder, work, source, int(sys.argv[2]))
    failures.finish()


if __name__ == "__main__":
    main()
