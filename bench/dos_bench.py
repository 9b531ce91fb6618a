#!/usr/bin/env python3
"""The DOS programs in DOSBox: their sizes, the time VOXBEEP.COM takes to
generate its 256 routines at cycles=fixed 3000, and the step count its
calibration finds at two cycles settings with the rate that playback then
reaches (measured on the captured sound).

Usage: python3 bench/dos_bench.py [BUILD_DIR]

DOSBox at a fixed cycles setting runs in step with the wall clock, so the
generation time is the difference between ten runs that generate and ten
that stop at the unopenable file, divided by ten."""

import os
import re
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
os.environ["DOS_PROGRAMS"] = os.path.join(build, "dos")
sys.path.insert(0, os.path.join(root, "tests", "dos"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from dosbox import AUDIO_RATE, Session, VirtualDisplay  # noqa: E402
from voxbeep_sound import TONE, edges, plays  # noqa: E402

REPEATS = 10
GENERATION_BITS = 93  # what the calibration finds at cycles=fixed 3000


def timed_run(lines, cycles):
    session = Session("bench")
    session.write_file("EMPTY.VOX", b"RAW!")
    for line in lines:
        session.command(line)
    start = time.monotonic()
    session.run(cycles=cycles)
    elapsed = time.monotonic() - start
    session.remove()
    return elapsed


def generation_time():
    generating = timed_run([f"voxbeep EMPTY.VOX {GENERATION_BITS} > NUL"] * REPEATS, 3000)
    stopping = timed_run([f"voxbeep NOSUCH.VOX {GENERATION_BITS} > NUL"] * REPEATS, 3000)
    return (generating - stopping) / REPEATS


def calibrated_rate(cycles):
    """The calibration's result, from a run that starts at once (where in a
    BIOS tick the timing starts moves the result by a few percent), and the
    rate at which that many steps play, from a recorded second run."""
    session = Session(f"bench-calibration-{cycles}")
    session.write_file("EMPTY.VOX", b"RAW!")
    session.run_program("CAL", "voxbeep EMPTY.VOX")
    session.run(cycles=cycles)
    result = session.output("CAL").strip().split("\r\n")[-1]
    session.remove()
    match = re.fullmatch(r"generating code for (\d+) bits per sample\.\.\.", result)
    if not match:
        return result, None
    session = Session(f"bench-rate-{cycles}")
    session.write_file("TONE.VOX", TONE)
    session.command(f"voxbeep TONE.VOX {match.group(1)} > NUL")
    with VirtualDisplay() as display:
        session.run(cycles=cycles, display=display, sound=True)
    tones = [rising for rising, _ in plays(*edges(session.recorded_sound())) if len(rising) >= 100]
    session.remove()
    if not tones:
        return result, None
    rising = tones[0]
    return result, 40 / ((rising[99] - rising[0]) / 99 / AUDIO_RATE)


def main():
    for name in ("VOXBEEP.COM", "TRACKCOP.COM"):
        print(f"{name}: {os.path.getsize(os.path.join(build, 'dos', name))} bytes")
    print(f"generation of the 256 routines for {GENERATION_BITS} bits per sample, cycles=fixed 3000: "
          f"{generation_time() * 1000:.0f} ms (with InputBuffer's allocation)")
    for cycles in (3000, 12000):
        result, rate = calibrated_rate(cycles)
        rate_text = f"{rate:.0f} samples/s" if rate else "not measured"
        print(f"cycles=fixed {cycles}: {result} playback at {rate_text}")


if __name__ == "__main__":
    main()
