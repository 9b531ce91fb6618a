"""The calibration's interpolation as the x87 does it, in exact rational
arithmetic: each operation rounded to a 64-bit significand (nearest, ties to
even), the two stores to single precision rounded to 24 bits."""

from fractions import Fraction
import re

TARGET_TICKS = Fraction(18.2)  # the double nearest to 18.2


def round_significand(value, bits):
    if value == 0:
        return Fraction(0)
    sign = -1 if value < 0 else 1
    magnitude = abs(value)
    exponent = magnitude.numerator.bit_length() - magnitude.denominator.bit_length()
    if Fraction(2) ** exponent > magnitude:
        exponent -= 1
    scale = Fraction(2) ** (bits - 1 - exponent)
    scaled = magnitude * scale
    whole = scaled.numerator // scaled.denominator
    rest = scaled - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    return sign * whole / scale


def signed16(value):
    value &= 0xFFFF
    return value - 0x10000 if value & 0x8000 else value


def interpolate(n, a, c):
    """The step count for n steps reading a ticks and 5n steps reading c."""
    extended = lambda v: round_significand(v, 64)
    single = lambda v: round_significand(v, 24)
    second = signed16(n * 5)
    x = extended(TARGET_TICKS - a)
    f = single(extended(x * signed16(second - n)))
    f = single(extended(extended(f / signed16(c - a)) + n))
    return int(f)  # toward zero


LARGEST_SEARCH_STEPS = 2560  # the search's last count, as the player has it
MAX_BITS_PER_SAMPLE = 21842  # the most steps one segment of routines holds


def buildable(steps):
    """The count the player builds for the line's: at least 1 (none would be
    silent), at most what one segment holds."""
    return min(max(steps, 1), MAX_BITS_PER_SAMPLE)


def check_calibration_output(text, failures, what):
    """Checks the announcement, the doubling search and the result printed by
    the generator against the readings that the program printed."""
    lines = text.split("\r\n")
    failures.equal(lines[0] if lines else "", "I'm timing your CPU, please wait...", f"{what}: announcement")
    readings = []
    for line in lines[1:]:
        match = re.fullmatch(r"bits: (-?\d+)  ticks: (-?\d+)", line)
        if not match:
            break
        readings.append((int(match.group(1)), int(match.group(2))))
    failures.check(len(readings) >= 2, f"{what}: at least two measurements, got {readings}")
    if len(readings) < 2:
        return None
    search, (second_steps, c) = readings[:-1], readings[-1]
    expected_steps = 10
    for steps, ticks in search[:-1]:
        failures.equal((steps, ticks < 18), (expected_steps, True), f"{what}: a search step below 18 ticks")
        expected_steps *= 2
    n, a = search[-1]
    failures.equal((n, a >= 18 or n == LARGEST_SEARCH_STEPS), (expected_steps, True),
                   f"{what}: the search ends at 18 ticks or more, or at its last count")
    failures.equal(second_steps, n * 5, f"{what}: second measurement")
    result = buildable(interpolate(n, a, c))
    failures.equal(lines[len(readings) + 1], f"generating code for {result} bits per sample...",
                   f"{what}: result for n={n} a={a} c={c}")
    return result


def check_program(voxbeep):
    """The program's own arithmetic: voxbeep on the simulated PC calibrates on
    every CPU model (the 8088 from several refresh phases), and the count it
    prints must be the reference's for the readings it printed."""
    import os
    import subprocess
    import tempfile

    from dosbox import Failures

    usage = subprocess.run([voxbeep, "--help"], capture_output=True, text=True).stdout
    models = re.search(r"PC_CPU=MODEL\s+the CPU model: ([^(]+)\(", usage).group(1).split(", ")
    runs = [(m.strip(), "0") for m in models] + [("8088", phase) for phase in ("17", "41", "none")]
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        voice = os.path.join(directory, "quiet.vxb")
        with open(voice, "wb") as f:
            f.write(bytes([0x80] * 16))
        for cpu, phase in runs:
            env = {**os.environ, "PC_CPU": cpu, "PC_SPEAKER": "none", "PC_REFRESH_PHASE": phase}
            out = subprocess.run([voxbeep, voice], env=env, capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL).stdout
            check_calibration_output(out.replace("\n", "\r\n"), failures, f"{cpu} (refresh phase {phase})")
    print(f"voxbeep's calibration on {len(runs)} runs against the reference:")
    failures.finish()


if __name__ == "__main__":
    import sys

    # The worked examples: 8/13/22 ticks then 92 at 200 steps give 31;
    # n=160, 30 and 146 ticks give 94; n=10, 18 and 26 give 11; 18 and 17 give 2;
    # n=10, 19 and 22 reach 18.2 at -0.67 steps, which truncates to 0 and is
    # built as 1; n=10, 30 and 31 at -462, built as 1.
    for args, expected in (((40, 22, 92), 31), ((160, 30, 146), 94), ((10, 18, 26), 11), ((10, 18, 17), 2),
                           ((10, 19, 22), 1), ((10, 30, 31), 1)):
        assert buildable(interpolate(*args)) == expected, (args, interpolate(*args))
    print("interpolation examples hold")
    if len(sys.argv) > 1:
        check_program(sys.argv[1])
