"""VOXBEEP.COM in DOSBox: its messages and exit statuses, and the forms of
the bits argument, in one DOSBox run."""

import re

from dosbox import Failures, Session

NO_SAMPLES = b"RAW!"  # a raw voice file whose 4 bytes are all consumed by the tag test

# (tag, command line, expected output lines, expected status)
CASES = [
    ("NOARG", "voxbeep", ["usage: voxbeep <voicefile> [<bits>]"], 1),
    ("NOFILE", "voxbeep NoSuch.vox 8", ["Can't open voice file: NoSuch.vox"], 1),
    ("NOPATH", r"voxbeep c:\nodir\x.vox", [r"Can't open voice file: c:\nodir\x.vox"], 1),
    ("BITS8", "voxbeep EMPTY.VOX 8", ["generating code for 8 bits per sample..."], 0),
    ("TRAIL", "voxbeep EMPTY.VOX 12x", ["generating code for 12 bits per sample..."], 0),
    ("EXTRA", "voxbeep EMPTY.VOX +5 more args", ["generating code for 5 bits per sample..."], 0),
    ("TINY", "voxbeep TINY.VOX 8", ["generating code for 8 bits per sample..."], 0),
    ("NOLIST", "voxbeep LIST0.VOX 8", ["generating code for 8 bits per sample..."], 0),
    # 65535 steps: a routine of 196613 bytes cannot be had from DOS at all.
    ("HUGE", "voxbeep EMPTY.VOX -1", ["generating code for -1 bits per sample...", "out of memory at value 0"], 1),
]


def main():
    failures = Failures()
    session = Session("voxbeep-messages")
    session.write_file("EMPTY.VOX", NO_SAMPLES)
    session.write_file("TINY.VOX", b"LIS")
    session.write_file("LIST0.VOX", b"LIST\x00\x00" + bytes(100))
    for tag, line, _, _ in CASES:
        session.run_program(tag, line)
    # Routines too large for 256 of them to fit conventional memory: 70000
    # reads as 4464 steps (13400 bytes a routine), 21842 is the largest count
    # whose routine fits one segment (65534 bytes).
    session.run_program("LOW16", "voxbeep EMPTY.VOX 70000")
    session.run_program("FULL", "voxbeep EMPTY.VOX 21842")
    session.run(cycles=20000)

    for tag, line, expected, status in CASES:
        lines = session.output(tag).split("\r\n")
        failures.equal(lines, expected + [""], f"{line}: output")
        failures.equal(session.status(tag), status, f"{line}: status")

    # About 560 KiB are free after InputBuffer: the value named is where that
    # runs out, allowing for the 16-byte memory control block of every block.
    for tag, steps, lowest, highest in (("LOW16", 4464, 30, 45), ("FULL", 21842, 6, 9)):
        lines = session.output(tag).split("\r\n")
        failures.equal(lines[0], f"generating code for {steps} bits per sample...", f"{steps} steps: first line")
        match = re.fullmatch(r"out of memory at value (\d+)", lines[1] if len(lines) > 1 else "")
        failures.check(match is not None and lowest <= int(match.group(1)) <= highest,
                       f"{steps} steps: out of memory at a value in {lowest}..{highest}, got {lines[1:]!r}")
        failures.equal(len(lines), 3, f"{steps} steps: two lines")
        failures.equal(session.status(tag), 1, f"{steps} steps: status")
    session.remove()
    failures.finish()


if __name__ == "__main__":
    main()
