"""The DOS platform's own parts in DOSBox, through PLATCHK.COM: the command
tail split into arguments, a disk buffer kept off a 64 KiB boundary, the
INT 13h register record stored back whole (Flags included), the cursor,
colours with blink, line input with backspace and a capacity, and Ctrl-C in
line input with no break caught: "^C", the typeahead dropped, status 0;
and a critical error that may not fail putting INT 1Bh back at once."""

from dosbox import Failures, Session, make_floppy

EXPECTED = [
    "argc: 4",
    "argv[0]: [platchk]",
    "argv[1]: [one]",
    "argv[2]: [Two]",
    "argv[3]: [c:\\x.y]",
    "disk buffer: placed 1, allocated 1, offset 0, straddles 0, zeroed 1",
    # DOSBox's one 1.2 MB drive: 80 tracks (CH 4Fh), 15 sectors, 2 heads
    # (DH 1), 1 drive; BP, SI and DS come back as loaded.
    None,
    None,
    "cursor: 10 5",
    "after moves outside: 10 5",
    "line: [xz]",
    "line: [abc]",
    "",
]


def main():
    failures = Failures()
    session = Session("platform")
    session.command("cls")
    session.command("KEYS xy~z! abcdef!")
    session.run_program("CHK", "PLATCHK  one\tTwo   c:\\x.y ")
    session.command("SCRDUMP SCREEN.BIN")
    session.command("cls")
    session.command("KEYS q^zz!")
    session.run_program("BRK", "PLATCHK break")
    session.run_program("LEFT", "KEYS")
    session.command("SCRDUMP BREAK.BIN")
    session.command("PLATCHK vectors > BEFORE.OUT")
    session.run_program("CRIT", "PLATCHK critical")
    session.command("PLATCHK vectors > AFTER.OUT")
    disk = make_floppy(session.root, "disk.img", {})
    session.run(cycles=20000, mounts=[f"imgmount a {disk} -t floppy"])

    lines = session.output("CHK").split("\r\n")
    failures.equal(len(lines), len(EXPECTED), f"number of lines in {lines}")
    for line, expected in zip(lines, EXPECTED):
        if expected is not None:
            failures.equal(line, expected, "line")
    parameters = lines[6].split() if len(lines) > 6 else []
    fields = dict(zip(parameters[1::2], parameters[2::2]))
    failures.equal({k: fields.get(k) for k in ("cx", "bp", "si", "ds", "carry")},
                   {"cx": "4F0F", "bp": "5678", "si": "1234", "ds": "2345", "carry": "0"}, "function 08h")
    failures.equal(fields.get("dx", "")[:2], "01", "function 08h: DH = last head")
    no_drive = lines[7].split() if len(lines) > 7 else []
    fields = dict(zip(no_drive[1::2], no_drive[2::2]))
    failures.equal(fields.get("carry"), "1", f"read from drive 5: carry stored back ({lines[7:8]})")
    failures.equal(session.status("CHK"), 42, "status")

    rows, _ = session.screen("SCREEN.BIN")
    text, colours = rows[4]
    failures.equal(text[9:11], "RY", "coloured text at the moved cursor")
    failures.equal(colours[9:11].hex(), "840e", "red blinking, then yellow steady, on the background found")
    failures.equal([row[0].rstrip() for row in rows[5:7]], ["xz", "abc"], "the echo of both lines, the second cut at its capacity")

    failures.equal(session.output("BRK"), "", "Ctrl-C with no break caught: nothing after it")
    failures.equal(session.status("BRK"), 0, "Ctrl-C with no break caught: status")
    failures.equal(session.status("LEFT"), 0, "Ctrl-C with no break caught: typeahead dropped")
    rows, cursor = session.screen("BREAK.BIN")
    failures.equal(([row[0].rstrip() for row in rows[:2]], cursor), (["q^C", ""], (1, 2)), "Ctrl-C: screen")

    # A critical error that may not fail ends the program in DOS, which puts
    # back INT 23h and 24h but not INT 1Bh: the handler puts that back itself.
    before = session.output("BEFORE").split("\r\n")[:3]
    crit = session.output("CRIT").split("\r\n")
    failures.equal(len(crit), 12, f"critical errors: lines in {crit}")
    if len(before) == 3 and len(crit) == 12:
        hooked = crit[0:3]
        failures.check(all(h != b for h, b in zip(hooked, before)), f"all three hooked: {hooked} (before {before})")
        failures.equal(crit[3], "fail allowed: AL 3", "critical error that may fail: the answer")
        failures.equal(crit[4:7], hooked, "critical error that may fail: the vectors stay hooked")
        failures.equal(crit[7], "fail not allowed: AL 3", "critical error that may not fail: the answer")
        failures.equal(crit[8:11], [before[0]] + hooked[1:], "critical error that may not fail: INT 1Bh put back")
    failures.equal(session.output("AFTER"), session.output("BEFORE"), "critical errors: the vectors after the run")
    session.remove()
    failures.finish()


if __name__ == "__main__":
    main()
