"""VOXBEEP.COM in DOSBox playing voice files of known content, with DOSBox's
sound output captured: every square-wave edge of the files is heard, the
rate measured on one tone predicts the length of the whole sound, a LIST
file plays block after block, and a key typed before playback ends it after
the first block.

DOSBox's speaker averages pulse patterns non-linearly, so only full-on and
full-off samples are used and the checks count edges and time them; the
amplitude is not compared."""

from dosbox import AUDIO_RATE, Failures, Session, VirtualDisplay

BITS = 90          # about 7700 samples a second at cycles=fixed 3000
LEAD_IN = 1600     # samples of silence that start every file


def square_wave(half_period, periods):
    return (b"\xff" * half_period + b"\x00" * half_period) * periods


def list_file(blocks):
    sizes = b"".join(len(block).to_bytes(2, "little") for block in blocks) + b"\x00\x00"
    return b"LIST" + sizes + b"".join(blocks)


# The raw file: a low tone, then a tone an octave higher.
TONE = b"RAW!" + bytes(LEAD_IN) + square_wave(20, 100) + square_wave(10, 100)
TONE_SPAN = 100 * 40 + 100 * 20 - 10  # samples from the first rising to the last falling edge
# The LIST file: two blocks of 50 periods each.
BLOCKS = list_file([bytes(LEAD_IN) + square_wave(20, 50), square_wave(20, 50)])


def edges(samples, threshold=2500):
    """Indices where the level rises above +threshold and falls below
    -threshold."""
    rising, falling, high = [], [], None
    for i, value in enumerate(samples):
        if value > threshold and high is not True:
            rising.append(i)
            high = True
        elif value < -threshold and high is not False:
            if high:
                falling.append(i)
            high = False
    return rising, falling


def plays(rising, falling, gap=AUDIO_RATE // 10):
    """Splits the edges into plays separated by at least `gap` samples of
    silence."""
    groups = []
    for r in rising:
        if not groups or r - groups[-1][0][-1] > gap:
            groups.append(([], []))
        groups[-1][0].append(r)
    for f in falling:
        for group in groups:
            if group[0][0] <= f <= group[0][-1] + gap:
                group[1].append(f)
                break
    return groups


def main():
    failures = Failures()
    session = Session("voxbeep-sound")
    session.write_file("TONE.VOX", TONE)
    session.write_file("BLOCKS.VOX", BLOCKS)
    session.run_program("TONE", f"voxbeep TONE.VOX {BITS}")
    session.run_program("BLOCKS", f"voxbeep BLOCKS.VOX {BITS}")
    session.command("KEYS x")
    session.run_program("KEYED", f"voxbeep BLOCKS.VOX {BITS}")
    with VirtualDisplay() as display:
        session.run(cycles=3000, display=display, sound=True)

    for tag in ("TONE", "BLOCKS", "KEYED"):
        failures.equal(session.output(tag), f"generating code for {BITS} bits per sample...\r\n", f"{tag}: output")
        failures.equal(session.status(tag), 0, f"{tag}: status")

    rising, falling = edges(session.recorded_sound())
    groups = plays(rising, falling)
    failures.equal([len(r) for r, _ in groups], [200, 100, 50], "rising edges of the three plays")
    failures.equal([len(f) for _, f in groups], [200, 100, 50], "falling edges of the three plays")
    if len(groups) == 3 and len(groups[0][0]) == 200 and len(groups[0][1]) == 200:
        r, f = groups[0]
        low_period = (r[99] - r[0]) / 99 / AUDIO_RATE   # 40 samples
        high_period = (r[199] - r[100]) / 99 / AUDIO_RATE  # 20 samples
        rate = 40 / low_period
        print(f"playback rate at {BITS} bits per sample, cycles=fixed 3000: {rate:.0f} samples/s")
        failures.check(abs(20 / high_period / rate - 1) < 0.02,
                       f"both tones at one rate: {rate:.0f} and {20 / high_period:.0f} samples/s")
        span = (f[-1] - r[0]) / AUDIO_RATE
        expected = TONE_SPAN / rate
        failures.check(abs(span / expected - 1) < 0.01,
                       f"sound length {span:.4f} s, {TONE_SPAN} samples at {rate:.0f}/s give {expected:.4f} s")
        failures.check(3000 < rate < 20000, f"a plausible rate for {BITS} steps at 3000 cycles: {rate:.0f}")
    session.remove()
    failures.finish()


if __name__ == "__main__":
    main()
