"""The README's DOS section, run as written: its shell lines in a scratch
folder that holds the build's DOS programs and the samples (as the top of the
repository does), its `dosbox` line as DOSBox with its own default settings
(core, CPU type and cycles auto) and the folder it mounts as C:, and each
command it types at the DOS prompt. A voxbeep command must end with status 0
and sound like the speech the samples are made from (samples/hello.flac) in
the speech band: a file made for another machine, or played at another
count, plays as noise in DOSBox."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from dosbox import AUDIO_RATE, Failures, Session, VirtualDisplay
from voxbeep_dosbox_speech import snr, split_plays, write_wav

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.dirname(os.path.abspath(os.environ["DOS_PROGRAMS"]))
SPEECH = os.path.join(SOURCE, "samples", "hello.flac")


def dos_section():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    match = re.search(r"^## [^\n]*DOS[^\n]*\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    if not match:
        print("the README has no DOS section")
        sys.exit(1)
    return match.group(1)


def blocks(section):
    """The section's code blocks: (language, lines)."""
    return [(language, [line for line in body.splitlines() if line.strip()])
            for language, body in re.findall(r"^```(\w*)\n(.*?)^```", section, re.M | re.S)]


def mounted_folder(line, folder):
    """The folder a `dosbox -c "mount c ..."` line mounts as C:."""
    for argument in shlex.split(line)[1:]:
        words = argument.split()
        if len(words) == 3 and words[0].lower() == "mount" and words[1].lower() == "c":
            return os.path.join(folder, words[2].replace("$PWD/", ""))
    return None


def main():
    failures = Failures()
    section = dos_section()
    shell = [lines for language, lines in blocks(section) if language == "sh"]
    prompt = [line for language, lines in blocks(section) if language == "" for line in lines]
    if not (shell and prompt):
        failures.check(False, "the DOS section has a shell block and a block typed at the DOS prompt")
        failures.finish()

    with tempfile.TemporaryDirectory(prefix="dos-readme-") as folder:
        os.symlink(BUILD, os.path.join(folder, "build"))
        os.symlink(os.path.join(SOURCE, "samples"), os.path.join(folder, "samples"))
        drive_c = None
        for line in shell[0]:
            command = line.split(" #")[0].strip()
            if command.startswith("dosbox "):
                drive_c = mounted_folder(command, folder)
                continue
            print(f"$ {command}")
            run = subprocess.run(["bash", "-c", command], cwd=folder, capture_output=True, text=True)
            failures.equal(run.returncode, 0, f"'{command}': status ({run.stderr.strip()})")
        if drive_c is None or not os.path.isdir(drive_c):
            failures.check(False, "the dosbox line mounts a folder the lines before it made as C:")
            failures.finish()

        session = Session("readme")
        for name in os.listdir(drive_c):
            shutil.copy(os.path.join(drive_c, name), session.path(name))
        plays = []
        for i, line in enumerate(prompt):
            typed = re.sub(r"\s{2,}\(.*\)$", "", line.split(">", 1)[1]).strip()
            words = typed.split()
            if words[0].lower() != "voxbeep":
                failures.check(False, f"'{typed}': only voxbeep commands are run here; this test needs one more case")
                continue
            tag = f"EX{i}"
            session.run_program(tag, typed)
            plays.append((tag, typed))
        with VirtualDisplay() as display:
            session.run(display=display, sound=True, defaults=True)
        sound = session.recorded_sound()
        # One play is the whole recording from its first move to its last
        # (the speech's own pauses hold the level still); several are told
        # apart by the stillness between them.
        moving = [i for i in range(1, len(sound)) if abs(sound[i] - sound[i - 1]) > 2]
        if len(plays) == 1:
            recording = [sound[moving[0] - 1:moving[-1] + 1]] if moving else None
        else:
            recording = split_plays(sound, len(plays))
        for tag, typed in plays:
            failures.equal(session.status(tag), 0, f"'{typed}': status")
        if recording is None:
            failures.check(False, f"the recording does not split into {len(plays)} plays")
        else:
            for (tag, typed), played in zip(plays, recording):
                captured = os.path.join(folder, f"{tag}.wav")
                write_wav(captured, played, AUDIO_RATE)
                narrow, wide = snr(SPEECH, captured)
                print(f"'{typed}' in DOSBox with its defaults: {narrow} dB 300-3400 Hz, {wide} dB 100-3900 Hz")
                # Measured: 15.2 to 15.5 / 13.2 to 13.4 dB for the DOSBox
                # sample at 71 steps; the 8088's sample in its place: -26.0 /
                # -25.4.
                failures.check(narrow is not None and narrow >= 13 and wide >= 11,
                               f"'{typed}' against the samples' speech: {narrow} / {wide} dB")
        session.remove()
    failures.finish()


if __name__ == "__main__":
    main()
