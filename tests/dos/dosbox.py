"""One headless DOSBox run of a batch file, for the DOS tests.

Facts about Debian's DOSBox 0.74-3 that shape this (seen December 2026):
- its own exit status is always 0, so the batch file writes each program's
  errorlevel to a file (`if errorlevel N if not errorlevel N+1`); its shell
  opens a redirection's file even when the `if` is false, so the line appends
  (`>>`) rather than truncating;
- it obeys only the first 11 -c options, so everything runs from RUN.BAT;
- `>` redirects handle 1 only; text written through the BIOS is on the
  screen alone (SCRDUMP.COM dumps it);
- the mixer output is recorded (Ctrl-F6, to a WAV file in `captures`) in
  emulated time, even with nosound=true, so a loaded host changes nothing
  in it; keys typed into its window before it runs the batch file can be
  lost, as it sets the window up then.

A run waits on what it needs, never on time alone: RUN.BAT marks its start
and its end with a file each, so a DOSBox that never got to the batch file
is started again and one that stopped short says so with its log; tests that
act while a program runs poll for a file or a process state. Every wait
also watches DOSBox: it ends as soon as DOSBox has exited, and when nothing
in the session's folder has changed for STALL_SECONDS while DOSBox runs (a
program waiting at a prompt for a key that was lost), it stops DOSBox and
fails with its log, rather than sitting out RUN_TIMEOUT, the one overall
limit, far above what a run takes on a loaded machine. The session's folder
is removed however the test ends (unless DOS_KEEP is set), and a DOSBox
still running is stopped.
"""

import array
import atexit
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

# A test stopped from outside (CTest's timeout) still cleans up on the way out.
signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))

PROGRAMS = os.environ.get("DOS_PROGRAMS", os.path.join(os.getcwd(), "dos"))
DOSBOX = os.environ.get("DOSBOX", "dosbox")
# DOSBox Staging 0.82.2, built beside the source tree with its libraries
# (see its README there), for what DOSBox 0.74 does otherwise. It needs an X
# display (OpenGL), and it blocks a batch file's "exit" that comes soon
# after a program ended, so a run of it ends once RUN.BAT has finished.
STAGING_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                                            "dosbox-staging"))


def staging_missing():
    """Why DOSBox Staging cannot run here, or None."""
    binary = os.path.join(STAGING_DIR, "dosbox")
    if not os.path.exists(binary):
        return f"no DOSBox Staging at {STAGING_DIR}"
    environment = dict(os.environ, LD_LIBRARY_PATH=os.path.join(STAGING_DIR, "lib"))
    result = subprocess.run(["ldd", binary], env=environment, capture_output=True, text=True)
    lacking = [line.split()[0] for line in result.stdout.splitlines() if "not found" in line]
    if lacking:
        return "DOSBox Staging lacks " + " ".join(lacking)
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        return "DOSBox Staging needs Xvfb and xdotool"
    return None
AUDIO_RATE = 32000
# Seconds one DOSBox run may take: an idle machine needs 1 to 20.
RUN_TIMEOUT = 400
# DOSBox runs started before one gets to RUN.BAT.
START_ATTEMPTS = 3
POLL_SECONDS = 0.1
# Seconds a wait lets the session's folder stand still while DOSBox runs:
# above the longest quiet stretch of a test (the calibration at 3000 cycles
# measures for about 12 s of emulated time, which DOSBox runs in real time,
# writing nothing meanwhile).
STALL_SECONDS = 45
STARTED, FINISHED = "STARTED.TXT", "FINISHED.TXT"
TIMED_OUT = (124, 128 + 9)  # timeout(1)'s statuses after TERM and after KILL


# A .COM program that returns at the next change of the BIOS tick count:
# mov ah,0 / int 1Ah / mov bx,dx / again: mov ah,0 / int 1Ah / cmp dx,bx /
# je again / int 20h.
TICK_WAIT = bytes([0xB4, 0x00, 0xCD, 0x1A, 0x89, 0xD3, 0xB4, 0x00, 0xCD, 0x1A, 0x39, 0xDA, 0x74, 0xF8, 0xCD, 0x20])


class Failures:
    """Collects failed checks so that one DOSBox run reports all of them."""

    def __init__(self):
        self.messages = []

    def check(self, condition, message):
        if not condition:
            self.messages.append(message)
            print("FAIL:", message)

    def equal(self, actual, expected, what):
        self.check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")

    def finish(self):
        if self.messages:
            print(f"{len(self.messages)} check(s) failed")
            sys.exit(1)
        print("all checks passed")


class Session:
    """A folder mounted as C:, with the programs and helpers copied in."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix=f"dos-{name}-")
        self.drive_c = os.path.join(self.root, "c")
        os.mkdir(self.drive_c)
        for program in ("VOXBEEP.COM", "TRACKCOP.COM", "SCRDUMP.COM", "KEYS.COM", "PLATCHK.COM"):
            source = os.path.join(PROGRAMS, program)
            if os.path.exists(source):
                shutil.copy(source, self.drive_c)
        self.lines = ["@echo off", f"echo started> {STARTED}"]
        self.status_files = {}
        self.process = None
        self.staging = False
        self.removed = False
        # However the test ends (a failed check's exit, an exception), DOSBox
        # is stopped and the folder removed.
        atexit.register(self.remove)

    def path(self, name):
        return os.path.join(self.drive_c, name)

    def write_file(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def command(self, line):
        self.lines.append(line)

    def run_program(self, tag, line):
        """Runs `line` with handle 1 caught in <tag>.OUT and its errorlevel
        in <tag>.ST."""
        self.lines.append(f"{line} > {tag}.OUT")
        self.errorlevel(tag)

    def errorlevel(self, tag):
        for level in range(256):
            test = f"if errorlevel {level} if not errorlevel {level + 1}" if level < 255 else "if errorlevel 255"
            self.lines.append(f"{test} echo L{level} >> {tag}.ST")

    def output(self, tag):
        with open(self.path(f"{tag}.OUT"), "rb") as f:
            return f.read().decode("ascii", "replace")

    def status(self, tag):
        try:
            with open(self.path(f"{tag}.ST")) as f:
                return int(f.read().strip().lstrip("L"))
        except FileNotFoundError:
            return None

    def run(self, cycles=3000, mounts=(), display=None, sound=False, wait=True, drive="c", wrapper=(),
            defaults=False, staging=False):
        """Runs RUN.BAT to its end (or, with wait=False, until it has
        started). The session's folder is mounted as `drive`, after
        `mounts`; `wrapper` is a command that DOSBox is run under. DOSBox's
        window is on `display` (a VirtualDisplay), else nowhere; `sound`
        records the mixer output (it needs the display to type Ctrl-F6).
        The CPU runs the normal core at `cycles`, or with `defaults` as
        DOSBox's own settings have it (core, CPU type and cycles auto).
        `staging` runs DOSBox Staging instead, on `display` (which it
        needs), at `cycles` on the normal core, without sound."""
        self.staging = staging
        if sound:
            # Until the recording has started; then to the next edge of the
            # BIOS tick, which falls at the same emulated time in every run,
            # so that what follows keeps one phase against the mixer's
            # millisecond however late in real time the key came.
            self.write_file("TICKWAIT.COM", TICK_WAIT)
            self.lines[2:2] = ["pause > NUL", "TICKWAIT"]
        self.lines += [f"echo finished> {FINISHED}", "exit"]
        with open(self.path("RUN.BAT"), "w", newline="\r\n") as f:
            f.write("\n".join(self.lines) + "\n")
        self.captures = os.path.join(self.root, "captures")
        os.mkdir(self.captures)
        conf = os.path.join(self.root, "dosbox.conf")
        home = os.path.join(self.root, "home")
        if staging:
            os.mkdir(home)
        if staging:
            settings = ("[sdl]\nfullscreen=false\n"
                        "[dosbox]\nmemsize=16\nautomount=false\nstartup_verbosity=quiet\n"
                        f"[cpu]\ncore=normal\ncputype=386\ncpu_cycles={cycles}\ncpu_throttle=false\n"
                        "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\n"
                        "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmididevice=none\n[autoexec]\n")
        else:
            settings = ("[sdl]\noutput=surface\nusescancodes=false\n"
                        f"[dosbox]\nmemsize=16\ncaptures={self.captures}\n"
                        + ("[cpu]\ncore=auto\ncputype=auto\ncycles=auto\n" if defaults else
                           f"[cpu]\ncore=normal\ncputype=386\ncycles=fixed {cycles}\n") +
                        f"[mixer]\nnosound=true\nrate={AUDIO_RATE}\n"
                        f"[speaker]\npcspeaker=true\npcrate={AUDIO_RATE}\ntandy=off\ndisney=false\n"
                        "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmpu401=none\nmididevice=none\n"
                        "[autoexec]\n")
        with open(conf, "w") as f:
            f.write(settings)
        environment = dict(os.environ, SDL_AUDIODRIVER="dummy")
        dosbox, options, folder = DOSBOX, [], None
        if staging:
            environment.update(LD_LIBRARY_PATH=os.path.join(STAGING_DIR, "lib"), HOME=home,
                               XDG_CONFIG_HOME=os.path.join(home, ".config"))
            dosbox, options, folder = os.path.join(STAGING_DIR, "dosbox"), ["--noprimaryconf", "--nolocalconf"], STAGING_DIR
        if display:
            environment.update(SDL_VIDEODRIVER="x11", DISPLAY=display.name)
        else:
            environment["SDL_VIDEODRIVER"] = "dummy"
        arguments = list(wrapper) + ["timeout", "-k", "5", str(RUN_TIMEOUT), dosbox] + options + ["-conf", conf]
        for mount in mounts:
            arguments += ["-c", mount]
        arguments += ["-c", f"mount {drive} {self.drive_c}", "-c", f"{drive}:", "-c", "call RUN.BAT"]
        self.log_path = os.path.join(self.root, "dosbox.log")
        for attempt in range(1, START_ATTEMPTS + 1):
            with open(self.log_path, "w") as log:
                self.process = subprocess.Popen(arguments, env=environment, stdout=log, stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL, cwd=folder)
            self.started_at = time.monotonic()
            while not os.path.exists(self.path(STARTED)) and self.process.poll() is None:
                time.sleep(POLL_SECONDS)
            if os.path.exists(self.path(STARTED)):
                break
            self.print_log(f"DOSBox ended before it ran RUN.BAT (attempt {attempt} of {START_ATTEMPTS})")
            if self.process.returncode in TIMED_OUT:
                sys.exit(1)
        else:
            sys.exit(1)
        if sound:
            display.type_keys(["ctrl+F6"])
            if not self.wait_until(lambda: glob.glob(os.path.join(self.captures, "*.wav")), "the recording"):
                self.stop()
                sys.exit(1)
            display.type_keys(["space"])
        if wait:
            self.wait()

    def recorded_sound(self):
        """The left channel of the recorded mixer output, at AUDIO_RATE."""
        recordings = glob.glob(os.path.join(self.captures, "*.wav"))
        if len(recordings) != 1:
            print(f"expected one recording, found {recordings}")
            sys.exit(1)
        with wave.open(recordings[0]) as recording:
            if (recording.getframerate(), recording.getnchannels(), recording.getsampwidth()) != (AUDIO_RATE, 2, 2):
                print(f"recording not 16-bit stereo at {AUDIO_RATE} Hz: {recording.getparams()}")
                sys.exit(1)
            samples = array.array("h", recording.readframes(recording.getnframes()))
        if sys.byteorder != "little":
            samples.byteswap()
        return samples[0::2]

    def print_log(self, reason):
        print(reason + "; its output:")
        with open(self.log_path, errors="replace") as f:
            print(f.read()[-4000:])

    def wait(self, stall_seconds=STALL_SECONDS):
        """Waits for DOSBox to end; RUN.BAT must have run to its end."""
        if self.staging:
            finished = self.wait_until(lambda: os.path.exists(self.path(FINISHED)), "DOSBox Staging to finish RUN.BAT",
                                       stall_seconds=stall_seconds)
            self.stop()
            if not finished:
                sys.exit(1)
            return
        if not self.wait_until(lambda: self.process.poll() is not None, "DOSBox to finish RUN.BAT",
                               stall_seconds=stall_seconds):
            self.stop()
            sys.exit(1)
        code = self.process.returncode
        if code in TIMED_OUT:
            self.print_log(f"DOSBox did not finish in {RUN_TIMEOUT} s")
            sys.exit(1)
        if not os.path.exists(self.path(FINISHED)):
            self.print_log(f"DOSBox ended (status {code}) before the end of RUN.BAT")
            sys.exit(1)

    def stop(self):
        """Ends a DOSBox that still runs."""
        if self.process.poll() is None:
            self.process.terminate()  # timeout passes it on to DOSBox
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def wait_until(self, condition, what, stall_seconds=STALL_SECONDS):
        """Polls `condition` while DOSBox runs, within the run's time limit;
        false when DOSBox ended first, when the session's folder stood still
        for `stall_seconds`, or when the time ran out (the reason is
        printed)."""
        state, still_since = self.folder_state(), time.monotonic()
        while not condition():
            if self.process.poll() is not None:
                self.print_log(f"DOSBox ended while waiting for {what}")
                return False
            now = time.monotonic()
            if now - self.started_at > RUN_TIMEOUT:
                print(f"waited {RUN_TIMEOUT} s for {what}")
                return False
            current = self.folder_state()
            if current != state:
                state, still_since = current, now
            elif now - still_since > stall_seconds:
                self.print_log(f"nothing changed in {stall_seconds} s while waiting for {what}: DOSBox is stuck "
                               "(a program waiting for a key?)")
                return False
            time.sleep(POLL_SECONDS)
        return True

    def folder_state(self):
        """Every file under the session's folder with its size and time: what
        DOSBox's programs, its recording and its log change as they go."""
        state = []
        for folder, _, names in os.walk(self.root):
            for name in names:
                try:
                    info = os.stat(os.path.join(folder, name))
                except OSError:
                    continue  # removed meanwhile
                state.append((folder, name, info.st_size, info.st_mtime_ns))
        return sorted(state)

    def holds_open(self, name):
        """True when DOSBox (or a process under the session's) has the file
        `name` of the session's folder open: DOSBox closes its host file
        when the DOS program closes the last handle on it."""
        target = os.path.realpath(self.path(name))
        for pid in descendants(self.process.pid):
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    if os.path.realpath(f"/proc/{pid}/fd/{fd}") == target:
                        return True
            except OSError:
                pass  # the process ended meanwhile
        return False

    def screen(self, name):
        """The text screen dumped by SCRDUMP.COM: rows of (text, attributes),
        and the cursor's (column, row) from 1."""
        with open(self.path(name), "rb") as f:
            data = f.read()
        rows = []
        for row in range(25):
            cells = data[row * 160:(row + 1) * 160]
            rows.append((bytes(cells[0::2]).decode("cp437"), bytes(cells[1::2])))
        return rows, (data[4000], data[4001])

    def remove(self):
        """Stops DOSBox if it still runs and removes the session's folder,
        unless DOS_KEEP is set (once)."""
        if self.process is not None:
            self.stop()
        if self.removed:
            return
        self.removed = True
        if os.environ.get("DOS_KEEP"):
            print("kept", self.root)
            return
        shutil.rmtree(self.root, ignore_errors=True)


def descendants(pid):
    """The process `pid` and all processes under it, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # "pid (comm) state ppid ...": comm may hold blanks and brackets
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents.setdefault(int(fields[1]), []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        current = pending.pop()
        found.append(current)
        pending += parents.get(current, [])
    return found


class VirtualDisplay:
    """An Xvfb display on which DOSBox opens a real window, so that keys can
    be typed into it with xdotool while a program waits. Entering it waits
    until the display answers a client."""

    def __enter__(self):
        self.log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                        "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                                       stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.name = ":" + number
        self.environment = dict(os.environ, DISPLAY=self.name)
        deadline = time.monotonic() + RUN_TIMEOUT
        while not number.isdigit() or subprocess.run(["xdotool", "getdisplaygeometry"], env=self.environment,
                                                     capture_output=True).returncode != 0:
            if self.server.poll() is not None or time.monotonic() > deadline:
                self.log.seek(0)
                print(f"Xvfb gave no display ({number!r}):", self.log.read().decode(errors="replace")[-2000:])
                self.server.terminate()
                self.server.wait()
                sys.exit(1)
            time.sleep(POLL_SECONDS)
        return self

    def type_keys(self, keys, staging=False):
        """Types `keys` (xdotool key names) into DOSBox's window, once it is
        shown and has the focus. DOSBox Staging's window has no name to
        find it by; as the display's only window it has the focus."""
        environment = self.environment
        if staging:
            subprocess.run(["xdotool", "key"] + list(keys), env=environment, timeout=RUN_TIMEOUT, check=True)
            return
        window = subprocess.run(["xdotool", "search", "--sync", "--limit", "1", "--name", "DOSBox"],
                                env=environment, capture_output=True, text=True, timeout=RUN_TIMEOUT).stdout.split()
        subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], env=environment, timeout=RUN_TIMEOUT,
                       check=True)
        subprocess.run(["xdotool", "key"] + list(keys), env=environment, timeout=RUN_TIMEOUT, check=True)

    def __exit__(self, *exception):
        self.server.terminate()
        self.server.wait()
        self.log.close()


def make_floppy(folder, name, files, kilobytes=1200):
    """A diskette image (1.2 MB unless told) formatted by mtools, with
    `files` on it."""
    image = os.path.join(folder, name)
    subprocess.run(["mformat", "-C", "-f", str(kilobytes), "-i", image, "::"], check=True)
    for file_name, content in files.items():
        path = os.path.join(folder, file_name)
        with open(path, "wb") as f:
            f.write(content)
        subprocess.run(["mcopy", "-i", image, path, "::" + file_name], check=True)
        os.remove(path)
    return image


def mtools_read(image, name):
    """A file's content read from a diskette image by mtools, or None."""
    result = subprocess.run(["mtype", "-i", image, "::" + name], capture_output=True)
    return result.stdout if result.returncode == 0 else None
