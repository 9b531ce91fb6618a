"""Speech made for DOSBox, played by VOXBEEP.COM in DOSBox and recorded by
DOSBox: `model CYCLES` checks that the simulated PC's model dosbox<CYCLES>
predicts what DOSBox plays at cycles=fixed CYCLES (the sample period, and the
sound of a whole file rendered both ways) at the calibration's count and at
the one the README gives, `sound 3000` that a file voxmake makes for
dosbox3000 at the README's count sounds like its source in the speech band.

The figures are SNRs after alignment and a 33-tap fit (the benchmark's
measure, `voice_quality --compare`). DOSBox records in emulated time, so they
do not move with the load of the machine; the floors sit a few dB under
what was measured (in the comments), for DOSBox builds that differ in their
last bits."""

import array
import os
import subprocess
import sys
import tempfile
import wave

from dosbox import AUDIO_RATE, Failures, Session, VirtualDisplay

VOXMAKE = os.environ.get("VOXMAKE", "voxmake")
VOXBEEP = os.environ.get("VOXBEEP_SIM", "voxbeep")
VOICE_QUALITY = os.environ.get("VOICE_QUALITY", "voice_quality")
# The count VOXBEEP.COM's calibration finds in DOSBox at each setting, given
# on the command line so that both sides play at it.
BITS = {3000: 93, 6000: 127}
# The count the README gives for files made for each setting: at 3000, 71
# steps (9,575 samples a second) measure about 1.5 dB more in the speech band
# than the calibration's 93, on speech apart from the benchmark's
# (bench/voice_quality.md, "In DOSBox").
COUNTS = {3000: 71, 6000: 127}
SENTENCE = "Nine bright owls sang softly over the river while the old clock struck seven."


def square_wave(half_period, periods):
    return (b"\xff" * half_period + b"\x00" * half_period) * periods


def rising_zero_crossings(samples):
    return [i + -samples[i] / (samples[i + 1] - samples[i])
            for i in range(len(samples) - 1) if samples[i] < 0 <= samples[i + 1]]


def cycles_per_sample(samples, rate, cycles, half_period):
    """The sample period in DOSBox cycles from a square wave's zero
    crossings."""
    crossings = rising_zero_crossings(samples)
    if len(crossings) < 10:
        return None
    period = (crossings[-1] - crossings[0]) / (len(crossings) - 1) / rate
    return period * cycles * 1000 / (2 * half_period)


def read_wav(path):
    """A 16-bit WAV file's first channel and rate, plain PCM or extensible
    (which Python's wave module refuses)."""
    with open(path, "rb") as f:
        data = f.read()
    position, channels, rate, samples = 12, 1, 0, array.array("h")
    while position + 8 <= len(data):
        tag, size = data[position:position + 4], int.from_bytes(data[position + 4:position + 8], "little")
        body = data[position + 8:position + 8 + size]
        if tag == b"fmt ":
            channels, rate = int.from_bytes(body[2:4], "little"), int.from_bytes(body[4:8], "little")
        elif tag == b"data":
            samples = array.array("h", body[:len(body) // 2 * 2])
        position += 8 + size + (size & 1)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples[::channels], rate


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def snr(reference, played):
    out = subprocess.run([VOICE_QUALITY, "--compare", reference, played], capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr)
        return None, None
    narrow, wide = out.stdout.split()
    return float(narrow), float(wide)


def render(work, cycles, voice, bits, name):
    """The simulated PC's rendering of `voice` on dosbox<cycles>, as 16-bit PCM."""
    rendering = os.path.join(work, name + "-sim.wav")
    environment = dict(os.environ, PC_CPU=f"dosbox{cycles}", PC_SPEAKER=rendering)
    subprocess.run([VOXBEEP, voice, str(bits)], env=environment, check=True, stdout=subprocess.DEVNULL)
    return rendering


def capture_in_dosbox(work, cycles, files):
    """Plays `files` ({tag: (path, bits)}) one after the other in DOSBox at
    `cycles`; returns the recording's segments, one a file, split at the
    silences between them."""
    session = Session(f"speech-{cycles}")
    try:
        for tag, (path, bits) in files.items():
            with open(path, "rb") as f:
                session.write_file(f"{tag}.VOX", f.read())
            session.run_program(tag, f"voxbeep {tag}.VOX {bits}")
        with VirtualDisplay() as display:
            session.run(cycles=cycles, display=display, sound=True)
        statuses = {tag: session.status(tag) for tag in files}
        recording = session.recorded_sound()
    finally:
        session.remove()
    return statuses, split_plays(recording, len(files))


def split_plays(samples, count, gap=AUDIO_RATE // 20):
    """The stretches of `samples` that move, separated by at least `gap`
    samples of a steady level (the speaker parked between two runs; after a
    second of it DOSBox lets the level creep toward 0, a unit a
    millisecond)."""
    plays, start, still = [], None, 0
    for i in range(1, len(samples)):
        if abs(samples[i] - samples[i - 1]) > 2:
            if start is None:
                start = i - 1
            still = 0
        elif start is not None:
            still += 1
            if still == gap:
                plays.append(samples[start:i - gap + 1])
                start = None
    if start is not None:
        plays.append(samples[start:])
    return plays if len(plays) == count else None


def make_speech(work):
    source = os.path.join(work, "speech.wav")
    try:
        subprocess.run(["espeak-ng", "-w", source, SENTENCE], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as failure:
        print("no espeak-ng to make speech with:", failure)
        sys.exit(77)
    return source


def check_model(failures, work, source, cycles):
    for bits in sorted({BITS[cycles], COUNTS[cycles]}):
        tone = os.path.join(work, f"tone{cycles}.vox")
        with open(tone, "wb") as f:
            f.write(b"RAW!" + bytes(800) + square_wave(20, 150))
        voice = os.path.join(work, f"speech{cycles}.vxb")
        subprocess.run([VOXMAKE, "-O", f"dosbox{cycles}:{bits}", source, voice], check=True, stdout=subprocess.DEVNULL)
        statuses, plays = capture_in_dosbox(work, cycles, {"TONE": (tone, bits), "SPEECH": (voice, bits)})
        failures.equal(statuses, {"TONE": 0, "SPEECH": 0}, f"{cycles}, {bits} steps: statuses")
        if plays is None:
            failures.check(False, f"{cycles}, {bits} steps: the recording does not split into the two plays")
            continue
        simulated, rate = read_wav(render(work, cycles, tone, bits, f"tone{cycles}"))
        in_dosbox = cycles_per_sample(plays[0], AUDIO_RATE, cycles, 20)
        predicted = cycles_per_sample(simulated, rate, cycles, 20)
        print(f"cycles={cycles}, {bits} steps: {in_dosbox:.3f} cycles a sample in DOSBox, {predicted:.3f} simulated")
        # Measured: 401.080 and 401.077 at 3000 (93 steps; 313.335 and
        # 313.317 at 71), 787.808 and 787.925 at 6000
        # (DOSBox itself gave 788.001 another time: its device events fall
        # where the host's timing puts some of them).
        failures.check(abs(predicted / in_dosbox - 1) < 5e-4,
                       f"{cycles}, {bits} steps: sample period {predicted:.3f} cycles simulated, {in_dosbox:.3f} in DOSBox")
        captured = os.path.join(work, f"speech{cycles}-dosbox.wav")
        write_wav(captured, plays[1], AUDIO_RATE)
        narrow, wide = snr(render(work, cycles, voice, bits, f"speech{cycles}"), captured)
        print(f"cycles={cycles}, {bits} steps: the simulated rendering against DOSBox's recording: {narrow} dB 300-3400 Hz, "
              f"{wide} dB 100-3900 Hz")
        # Measured: 18.0 to 19.2 / 14.8 to 15.7 at 3000 (93 steps; 18.3 /
        # 15.0 at 71), 16.5 / 13.9 at 6000 (before the
        # integrating encoder, files made for the PC's speaker: 1.4 to 3.9).
        failures.check(narrow is not None and narrow >= 14 and wide >= 11,
                       f"{cycles}, {bits} steps: the simulated rendering predicts DOSBox's recording to "
                       f"{narrow} / {wide} dB")


def check_sound(failures, work, source, cycles):
    bits = COUNTS[cycles]
    voice = os.path.join(work, "speech.vxb")
    subprocess.run([VOXMAKE, "-O", f"dosbox{cycles}:{bits}", source, voice], check=True, stdout=subprocess.DEVNULL)
    statuses, plays = capture_in_dosbox(work, cycles, {"SPEECH": (voice, bits)})
    failures.equal(statuses, {"SPEECH": 0}, "status")
    if plays is None:
        failures.check(False, "the recording holds no one play")
        return
    captured = os.path.join(work, "speech-dosbox.wav")
    write_wav(captured, plays[0], AUDIO_RATE)
    narrow, wide = snr(source, captured)
    print(f"DOSBox at cycles=fixed {cycles}, {bits} steps: {narrow} dB 300-3400 Hz, {wide} dB 100-3900 Hz")
    # Measured: 18.5 to 19.0 / 15.6 to 16.1 (at 93 steps 16.9 / 15.0; a file made for the
    # PC's speaker: 0.9 to 3.5).
    failures.check(narrow is not None and narrow >= 15 and wide >= 12,
                   f"speech in DOSBox against its source: {narrow} / {wide} dB")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="dos-speech-") as work:
        source = make_speech(work)
        {"model": check_model, "sound": check_sound}[sys.argv[1]](failures, work, source, int(sys.argv[2]))
    failures.finish()


if __name__ == "__main__":
    main()
