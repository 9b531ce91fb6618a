"""Speech made for DOSBox, played by VOXBEEP.COM in DOSBox and recorded by
DOSBox: `model CYCLES` checks that the simulated PC's model dosbox<CYCLES>
predicts what DOSBox plays at cycles=fixed CYCLES (the sample period, and the
sound of a whole file rendered both ways) at the calibration's count and at
the one the README gives (where the model follows DOSBox's rate), `sound
3000` that a file voxmake makes for dosbox3000 at the README's count sounds
like its source in the speech band and over the whole band, and that the
pause between its two sentences is silent.

The figures are SNRs after alignment and a 33-tap fit (the benchmark's
measure, `voice_quality --compare`; for the sound test `--listen`, which also
weighs the whole band and the pause). DOSBox records in emulated time, so they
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
COUNTS = {3000: 71, 6000: 66}
# Counts the model plays off DOSBox's rate, which `model` leaves out: at 6000
# and 66 steps it plays 0.07 % fast (423.54 cycles a sample, DOSBox 423.84),
# more than the period check allows and more than `--compare`'s time scale
# follows; its files still sound as the model says (bench/voice_quality.md,
# "In DOSBox").
UNMODELLED = {6000: {66}}
SENTENCE = "Nine bright owls sang softly over the river while the old clock struck seven."
SECOND_SENTENCE = "Then the bells rang twice."
# The pause between the sound test's two sentences, seconds.
PAUSE = 1.2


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


def capture_in_dosbox(work, cycles, files, gap=AUDIO_RATE // 20):
    """Plays `files` ({tag: (path, bits)}) one after the other in DOSBox at
    `cycles`; returns the recording's segments, one a file, split at the
    silences of `gap` samples or more between them."""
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
    return statuses, split_plays(recording, len(files), gap)


def split_plays(samples, count, gap=AUDIO_RATE // 20, shortest=0):
    """The stretches of `samples` that move, separated by at least `gap`
    samples of a steady level (the speaker parked between two runs; after a
    second of it DOSBox lets the level creep toward 0, a unit a
    millisecond), leaving out those under `shortest` samples; None unless
    there are `count` of them."""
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
    plays = [play for play in plays if len(play) >= shortest]
    return plays if len(plays) == count else None


def make_speech(work, pause=False):
    """A sentence spoken by espeak-ng; with `pause`, PAUSE seconds of silence
    and a second sentence after it."""
    source = os.path.join(work, "speech.wav")
    texts = [SENTENCE, SECOND_SENTENCE] if pause else [SENTENCE]
    pieces = []
    for i, text in enumerate(texts):
        path = os.path.join(work, f"sentence{i}.wav")
        try:
            subprocess.run(["espeak-ng", "-w", path, text], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as failure:
            print("no espeak-ng to make speech with:", failure)
            sys.exit(77)
        with wave.open(path) as w:
            params, frames = w.getparams(), w.readframes(w.getnframes())
        pieces.append(frames)
    silence = bytes(int(PAUSE * params.framerate) * params.sampwidth * params.nchannels)
    with wave.open(source, "wb") as w:
        w.setparams(params)
        w.writeframes(silence.join(pieces))
    return source


def listen(source, captured, rate):
    """voice_quality --listen's figures of a recording against its source
    (speechsnr::listen): the speech band's SNR and the whole band's, and the
    pause's loudest tone and A-weighted level against the speech."""
    out = subprocess.run([VOICE_QUALITY, "--listen", source, captured, str(rate)], capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr)
        return None
    names = ("narrow", "wide", "whole", "stoi", "pause_seconds", "tone", "tone_hz", "level")
    return dict(zip(names, map(float, out.stdout.split())))


def check_model(failures, work, source, cycles):
    for bits in sorted({BITS[cycles], COUNTS[cycles]} - UNMODELLED.get(cycles, set())):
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
    """Two sentences with a pause between them: the speech sounds like its
    source, and the pause is silent."""
    bits = COUNTS[cycles]
    voice = os.path.join(work, "speech.vxb")
    made = subprocess.run([VOXMAKE, "-O", f"dosbox{cycles}:{bits}", source, voice], check=True, capture_output=True,
                          text=True).stdout
    rate = int(made.split(" samples/s")[0].split()[-1])
    # The one play is the whole recording's moving part: the pause within it
    # holds the level still.
    statuses, plays = capture_in_dosbox(work, cycles, {"SPEECH": (voice, bits)}, gap=int(AUDIO_RATE * (PAUSE + 1)))
    failures.equal(statuses, {"SPEECH": 0}, "status")
    if plays is None:
        failures.check(False, "the recording holds no one play")
        return
    captured = os.path.join(work, "speech-dosbox.wav")
    write_wav(captured, plays[0], AUDIO_RATE)
    heard = listen(source, captured, rate)
    if heard is None:
        failures.check(False, "the recording could not be measured")
        return
    print(f"DOSBox at cycles=fixed {cycles}, {bits} steps: {heard['narrow']} dB 300-3400 Hz, {heard['wide']} dB "
          f"100-3900 Hz, {heard['whole']} dB the whole band A-weighted; in {heard['pause_seconds']} s of pause the "
          f"loudest tone {heard['tone']} dB ({heard['tone_hz']} Hz), A-weighted {heard['level']} dB against the speech")
    # Measured: 16.8 to 17.0 / 13.6 to 13.8 over repeated runs, now that the
    # play starts at a BIOS tick (14.8 to 17.1 / 12.5 to 13.7 when it started
    # at the host's key press); a file made for the PC's speaker: 0.9 to 3.5.
    failures.check(heard["narrow"] >= 15 and heard["wide"] >= 12,
                   f"speech in DOSBox against its source: {heard['narrow']} / {heard['wide']} dB")
    # Measured: the whole band 6.3 dB; in the pause -66 dB (a tone of 1 kHz)
    # and -64 dB A-weighted. Before the integrating encoder parked the level
    # and weighed the whole band: -2.5 dB, and in the pause a whine at half
    # the sample rate louder than the speech, +1.1 dB at 4789 Hz and -1.5 dB
    # A-weighted. DOSBox records in emulated time: the figures hold on a
    # loaded machine.
    failures.check(heard["whole"] >= 2, f"speech in DOSBox over the whole band, A-weighted: {heard['whole']} dB")
    failures.check(heard["pause_seconds"] >= PAUSE - 0.2 and heard["tone"] <= -35 and heard["level"] <= -35,
                   f"the pause in DOSBox: {heard['pause_seconds']} s, its loudest tone {heard['tone']} dB at "
                   f"{heard['tone_hz']} Hz and its level {heard['level']} dB against the speech")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="dos-speech-") as work:
        source = make_speech(work, pause=sys.argv[1] == "sound")
        {"model": check_model, "sound": check_sound}[sys.argv[1]](failures, work, source, int(sys.argv[2]))
    failures.finish()


if __name__ == "__main__":
    main()
