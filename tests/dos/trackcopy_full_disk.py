"""TRACKCOP.COM in DOSBox with drive C: too small for the track image: the
write that comes up short ends the run with the failure report for code 101
on the current grid row, right after its digits, and status 101; the partial
TRANSFER.$$$ stays on C:. Then Ctrl-C typed at the first prompt: "^C" and a
line break after the echo, the keys typed after it discarded, status 255.
After both ways out the interrupt vectors are as they were before.

C: is a small tmpfs, mounted in a mount namespace of its own so that nothing
is left mounted, with room for exactly 8 records: the 9th write finds the
disk full at its first byte. DOSBox 0.74 shows that as a short write (AX
below CX, carry clear), as DOS does; DOSBox Staging refuses the write with
"access denied" (error 5), which the program takes for the full disk it is.
Both are run, Staging where it is beside the source tree (it needs an X
display). The programs and the results are on D:."""

import os
import re
import subprocess
import sys

from dosbox import Failures, Session, VirtualDisplay, make_floppy, staging_missing

SKIPPED = 77
SMALL_DRIVE = "60k"  # 15 pages of 4 KiB: exactly 8 records of 7680 bytes


def can_mount():
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True)
    return probe.returncode == 0


def check_run(failures, display=None):
    """One DOSBox run of both ways out (DOSBox Staging on `display`)."""
    session = Session("trackcopy-full-disk")
    disk = make_floppy(session.root, "disk.img", {"HELLO.TXT": b"hello\r\n"})
    small = os.path.join(session.root, "small")
    os.mkdir(small)
    session.command("PLATCHK vectors > BEFORE.OUT")
    session.command("cls")
    session.command("KEYS !")
    session.command("trackcopy")
    session.errorlevel("TC")
    session.command("PLATCHK vectors > FAILED.OUT")
    session.command("SCRDUMP SCREEN.BIN")
    session.command("dir C:\\ > DIRC.TXT")
    session.command("cls")
    session.command("KEYS ab^cd!")
    session.command("trackcopy")
    session.errorlevel("BRK")
    session.run_program("LEFT", "KEYS")
    session.command("SCRDUMP BREAK.BIN")
    session.command("PLATCHK vectors > BREAK.OUT")
    wrapper = ["unshare", "-m", "sh", "-c", f'mount -t tmpfs -o size={SMALL_DRIVE} tmpfs "$0" && exec "$@"', small]
    session.run(cycles=20000, wrapper=wrapper, drive="d", display=display, staging=display is not None,
                mounts=[f"imgmount a {disk} -t floppy", f"mount c {small}"])

    failures.equal(session.status("TC"), 101, "status")
    rows, _ = session.screen("SCREEN.BIN")
    texts = [text.rstrip() for text, _ in rows]
    failures.equal(texts[1], "INSERT OLD DISK IN DRIVE <A> AND PRESS <RETURN>", "the first prompt")
    report = [t for t in texts if "Runtime error" in t]
    failures.equal(len(report), 1, "one failure report on the screen")
    if report:
        # The 9th record (8, track 4, head 0) finds the disk full.
        match = re.fullmatch(r"(\d)0:(\d+)Runtime error 101 at 4000:0008\.", report[0])
        failures.check(match is not None, f"the report on the current grid row after its digits: {report[0]!r}")
        if match:
            tens, digits = match.groups()
            failures.equal(digits, "0123456789"[:len(digits)], "the digits of the row so far")
            row = texts.index(report[0])
            failures.equal(texts[4:row], [f"{t}0:0123456789" for t in range(int(tens))], "the full rows before it")
    with open(session.path("DIRC.TXT"), "rb") as f:
        listing = f.read().decode("ascii", "replace")
    failures.check(re.search(r"TRANSFER\s+\$\$\$", listing) is not None, f"TRANSFER.$$$ stays on C:: {listing!r}")

    failures.equal(session.status("BRK"), 255, "Ctrl-C: status")
    rows, cursor = session.screen("BREAK.BIN")
    texts = [text.rstrip() for text, _ in rows]
    failures.equal(texts[:3], ["", "INSERT OLD DISK IN DRIVE <A> AND PRESS <RETURN> ab^C", ""], "Ctrl-C: screen")
    failures.equal(cursor, (1, 3), "Ctrl-C: cursor after the line break")
    failures.equal(session.status("LEFT"), 0, "Ctrl-C: the keys typed after it are discarded")
    before = session.output("BEFORE")
    failures.check(before.count("INT ") == 3, f"the vectors listed: {before!r}")
    failures.equal(session.output("FAILED"), before, "vectors after the failure report")
    failures.equal(session.output("BREAK"), before, "vectors after Ctrl-C")
    session.remove()


class Prefixed:
    """Failures whose messages start with `prefix`."""

    def __init__(self, failures, prefix):
        self.failures, self.prefix = failures, prefix

    def check(self, condition, message):
        self.failures.check(condition, self.prefix + message)

    def equal(self, actual, expected, what):
        self.failures.equal(actual, expected, self.prefix + what)


def main():
    if not can_mount():
        print("cannot mount a tmpfs in a mount namespace here (needs root)")
        sys.exit(SKIPPED)
    failures = Failures()
    check_run(failures)
    reason = staging_missing()
    if reason:
        print("DOSBox Staging's run skipped:", reason)
    else:
        with VirtualDisplay() as display:
            check_run(Prefixed(failures, "DOSBox Staging: "), display)
    failures.finish()


if __name__ == "__main__":
    main()
