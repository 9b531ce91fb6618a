"""TRACKCOP.COM in DOSBox 0.74, three runs in one session:

1. a 1.44 MB diskette (mtools' -f 1440) as the old disk is refused before
   anything is made: no TRANSFER.$$$, status 1, the reason on the screen;
2. an mtools-made 1.2 MB diskette with files copied onto a blank one: the
   copy is byte-identical and its files read back with mtools, the user's
   old image is untouched, no TRANSFER.$$$ is left, the status is 0, and the
   screen shows both grids, the prompts and "***ALL DONE!";
3. the copy again, with one byte of TRANSFER.$$$ changed at the second
   prompt (record 37: track 18, head 1): the write pass stops before that
   side with the failure report for code 102 and the reason, status 102,
   the new disk written up to that side and as it was from there on.

Debian's DOSBox 0.74-3 mounts one floppy image per drive ("imgmount a
old.img new.img" is refused: "Using multiple files is only supported for
cue/iso images"), so the disks are swapped as a user of it must: drive A:
is a working copy of the old image, whose content is replaced in place by
the new disk's while the program waits at the second prompt; the working
copy then holds the copy, and old.img is never touched. The program is
started by typing "trackcopy" (DOS runs TRACKCOP.COM). The first Return is
put in the keyboard buffer beforehand; the second is typed into DOSBox's
window on a virtual X display.

DOSBox fails the first read after function 17h once with AH = 04h (seen with
0.74-3, December 2026), so track 0, head 0 of the read pass falls back to
sectors and its digit carries the blinking trouble mark.

Then, where DOSBox Staging is beside the source tree, the swap as a DOSBox
user makes it there: both images mounted on A: at once (imgmount a old.img
new.img -t floppy) and Ctrl-F4 typed at the second prompt, never an image
overwritten. The copy is byte-identical and the old image untouched; the
same with a 1.44 MB image as the new disk is refused at the second prompt,
before a sector is written, the image of the old disk kept."""

import os
import random
import shutil

from dosbox import Failures, Session, VirtualDisplay, make_floppy, mtools_read, staging_missing

IMAGE_BYTES = 1_228_800
RECORD_BYTES = 7680
NORMAL, TROUBLE = 0x07, 0x8F  # light grey; bright white blinking
OLD_REFUSED = "***OLD DISK IS NOT A 1.2 MB DISKETTE: ONLY 1.2 MB DISKETTES ARE COPIED"
NEW_REFUSED = "***NEW DISK IS NOT A 1.2 MB DISKETTE: ONLY 1.2 MB DISKETTES ARE COPIED"


def expected_screen_lines():
    """The program's lines from the line on which it started (line 1)."""
    grid = [f"{tens}0:0123456789" for tens in range(8)]
    return (["", "INSERT OLD DISK IN DRIVE <A> AND PRESS <RETURN>", "", ""] + grid
            + ["", "INSERT NEW DISK IN DRIVE <A> AND PRESS <RETURN>", "", ""] + grid
            + ["", "***ALL DONE!", "", ""])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def swap_runs_in_staging(failures, files):
    """DOSBox Staging: the copy and a 1.44 MB new disk, each swapped in with
    Ctrl-F4 from the images mounted together."""
    session = Session("trackcopy-swap")
    source = make_floppy(session.root, "old.img", files)
    blank = make_floppy(session.root, "new.img", {})
    large = make_floppy(session.root, "large.img", {"HELLO.TXT": b"a 1.44 MB disk\r\n"}, kilobytes=1440)
    source_bytes, large_bytes = read(source), read(large)
    session.command("cls")
    session.command("KEYS !")
    session.command("trackcopy")
    session.errorlevel("TC")
    session.command("SCRDUMP SCREEN.BIN")
    session.command("imgmount -u a")
    session.command(f"imgmount a {source} {large} -t floppy")
    session.command("cls")
    session.command("KEYS !")
    session.command("trackcopy")
    session.errorlevel("LARGE")
    session.command("SCRDUMP LARGE.BIN")
    image_file = session.path("TRANSFER.$$$")

    def swap_at_second_prompt(what):
        over = session.wait_until(
            lambda: os.path.exists(image_file) and os.path.getsize(image_file) == IMAGE_BYTES
            and not session.holds_open("TRANSFER.$$$"), f"the end of the read pass ({what})")
        failures.check(over, f"DOSBox Staging, {what}: the read pass ends with TRANSFER.$$$ whole and closed")
        if not over:
            session.stop()
            failures.finish()
        display.type_keys(["ctrl+F4", "Return"], staging=True)

    with VirtualDisplay() as display:
        session.run(cycles=20000, mounts=[f"imgmount a {source} {blank} -t floppy"], display=display, wait=False,
                    staging=True)
        swap_at_second_prompt("the copy")
        failures.check(session.wait_until(lambda: os.path.exists(session.path("SCREEN.BIN")), "the copy's end"),
                       "DOSBox Staging: the copy ends")
        swap_at_second_prompt("a 1.44 MB new disk")
        session.wait()

    failures.equal(session.status("TC"), 0, "DOSBox Staging, the copy: status")
    failures.check(read(blank) == source_bytes, "DOSBox Staging: the new disk is byte-identical to the old one")
    failures.check(read(source) == source_bytes, "DOSBox Staging: the old image is untouched")
    rows, _ = session.screen("SCREEN.BIN")
    failures.check("***ALL DONE!" in [text.rstrip() for text, _ in rows], "DOSBox Staging: ***ALL DONE!")
    failures.equal(session.status("LARGE"), 1, "DOSBox Staging, a 1.44 MB new disk: status")
    rows, _ = session.screen("LARGE.BIN")
    texts = [text.rstrip() for text, _ in rows]
    end = texts.index(NEW_REFUSED) if NEW_REFUSED in texts else -1
    failures.check(end > 2 and texts[end - 2].startswith("INSERT NEW DISK") and
                   texts[end + 1] == "OLD DISK IMAGE KEPT IN C:TRANSFER.$$$",
                   f"DOSBox Staging, a 1.44 MB new disk: refused at the second prompt: {texts!r}")
    failures.check(read(large) == large_bytes, "DOSBox Staging: the 1.44 MB new disk is left as it was")
    failures.check(os.path.exists(image_file) and read(image_file) == source_bytes,
                   "DOSBox Staging, a 1.44 MB new disk: TRANSFER.$$$ kept, the old disk's image")
    session.remove()


def main():
    failures = Failures()
    session = Session("trackcopy-copy")
    generator = random.Random(5)
    files = {
        "README.TXT": b"An mtools-made diskette, copied track by track.\r\n" * 40,
        "DATA.BIN": bytes(generator.randrange(256) for _ in range(300_000)),
        "LAST.BIN": bytes(generator.randrange(256) for _ in range(700_000)),
    }
    source = make_floppy(session.root, "old.img", files)
    blank = make_floppy(session.root, "new.img", {})
    large = make_floppy(session.root, "large.img", {"HELLO.TXT": b"a 1.44 MB disk\r\n"}, kilobytes=1440)
    drive = os.path.join(session.root, "drive.img")
    shutil.copy(source, drive)
    second = os.path.join(session.root, "second.img")
    shutil.copy(source, second)
    source_bytes, large_bytes = read(source), read(large)

    # 1: the 1.44 MB disk as the old one.
    session.command("cls")
    session.command("KEYS !")
    session.command("trackcopy")
    session.errorlevel("LARGE")
    session.command("SCRDUMP LARGE.BIN")
    session.command("dir C:\\ > DIRC.TXT")
    # 2: the copy.
    session.command("imgmount -u a")
    session.command(f"imgmount a {drive} -t floppy")
    session.command("PLATCHK vectors > BEFORE.OUT")
    session.command("cls")
    session.command("KEYS !")
    session.command("trackcopy")
    session.errorlevel("TC")
    session.command("SCRDUMP SCREEN.BIN")
    session.command("PLATCHK vectors > AFTER.OUT")
    # 3: TRANSFER.$$$ changed between the passes.
    session.command("imgmount -u a")
    session.command(f"imgmount a {second} -t floppy")
    session.command("cls")
    session.command("KEYS !")
    session.command("trackcopy")
    session.errorlevel("CHANGED")
    session.command("SCRDUMP CHANGED.BIN")
    image_file = session.path("TRANSFER.$$$")

    def at_second_prompt(new_disk, change=None):
        # The read pass is over when the file holds its 160 records and
        # DOSBox has closed it, as the program does before the second prompt.
        over = session.wait_until(
            lambda: os.path.exists(image_file) and os.path.getsize(image_file) == IMAGE_BYTES
            and not session.holds_open("TRANSFER.$$$"), "the end of the read pass")
        failures.check(over, "the read pass ends with TRANSFER.$$$ whole and closed")
        if not over:
            session.stop()
            failures.finish()
        with open(blank, "rb") as f, open(new_disk, "r+b") as target:
            target.write(f.read())  # the new disk, in place: DOSBox keeps the file open
        if change:
            change()
        # The Return waits in the keyboard buffer if the prompt is not up yet.
        display.type_keys(["Return"])

    def change_record_37():
        with open(image_file, "r+b") as f:
            f.seek(37 * RECORD_BYTES + 5000)
            byte = f.read(1)
            f.seek(37 * RECORD_BYTES + 5000)
            f.write(bytes([byte[0] ^ 0x5A]))

    with VirtualDisplay() as display:
        session.run(cycles=20000, mounts=[f"imgmount a {large} -t floppy"], display=display, wait=False)
        at_second_prompt(drive)
        failures.check(session.wait_until(lambda: os.path.exists(session.path("SCREEN.BIN")), "the copy's end"),
                       "the copy ends")
        at_second_prompt(second, change_record_37)
        session.wait()

    failures.equal(session.status("LARGE"), 1, "a 1.44 MB old disk: status")
    rows, _ = session.screen("LARGE.BIN")
    texts = [text.rstrip() for text, _ in rows]
    failures.equal(texts[:6], ["", "INSERT OLD DISK IN DRIVE <A> AND PRESS <RETURN>", "", OLD_REFUSED, "", ""],
                   "a 1.44 MB old disk: screen")
    failures.check(read(large) == large_bytes, "a 1.44 MB old disk is left as it was")
    listing = read(session.path("DIRC.TXT")).decode("ascii", "replace")
    failures.check("TRANSFER" not in listing, f"a 1.44 MB old disk: no TRANSFER.$$$ made: {listing!r}")

    failures.equal(session.status("TC"), 0, "the copy: status")
    failures.check(read(drive) == source_bytes, "the new disk is byte-identical to the old one")
    for name, content in files.items():
        failures.check(mtools_read(drive, name) == content, f"{name} reads back from the new disk")
    failures.equal(session.output("AFTER"), session.output("BEFORE"), "the interrupt vectors after the run")
    rows, cursor = session.screen("SCREEN.BIN")
    expected = expected_screen_lines()
    # 28 lines on a 25-line screen: lines 4 to 28 remain, the cursor on the last.
    visible = expected[-25:]
    failures.equal([text.rstrip() for text, _ in rows], visible, "screen")
    failures.equal(cursor, (1, 25), "cursor")
    marked = [(row, column) for row, (text, colours) in enumerate(rows) for column in range(80)
              if text[column] != " " and colours[column] != NORMAL]
    read_row = visible.index("00:0123456789")
    failures.equal(marked, [(read_row, 3)], "cells not in light grey: digit 0 of the read pass's row 00: only")
    failures.equal(rows[read_row][1][3], TROUBLE, "the trouble mark: bright white, blinking")

    failures.equal(session.status("CHANGED"), 102, "TRANSFER.$$$ changed: status")
    rows, _ = session.screen("CHANGED.BIN")
    texts = [text.rstrip() for text, _ in rows]
    # Track 18's digit is written once both its sides are: the report follows 17.
    report = "10:01234567Runtime error 102 at 3F00:0025."
    reason = ["C:TRANSFER.$$$ changed during the copy:", "the new disk is not written from track 18, head 1 on."]
    at = texts.index(report) if report in texts else -1
    failures.check(at > 0 and texts[at + 1:at + 3] == reason, f"TRANSFER.$$$ changed: the report and why {texts!r}")
    copied, written = read(second), 37 * RECORD_BYTES
    failures.check(copied[:written] == source_bytes[:written], "TRANSFER.$$$ changed: the sides before it written")
    failures.check(copied[written:] == read(blank)[written:], "TRANSFER.$$$ changed: that side and the rest not written")
    session.remove()

    reason = staging_missing()
    if reason:
        print("the swap in DOSBox Staging skipped:", reason)
    else:
        swap_runs_in_staging(failures, files)
    failures.finish()


if __name__ == "__main__":
    main()
