#!/usr/bin/env python3
"""What a listener hears of voxmake's default files, on speech none of the
other benchmarks use and with pauses in it: flite's voices and two espeak-ng
voices, each file half a second of silence, a sentence, 1.5 s of silence,
another sentence and half a second of silence. Each is made with
`voxmake -O CPU` (the calibrated count on a PC model, the README's count on
a DOSBox one) and played at that count: by voxbeep on the simulated 8088,
286 and 386 (the speaker model's output; a calibration may find a count
beside it, whose other rate the measure would not follow), and by
VOXBEEP.COM in Debian's DOSBox at cycles=fixed 3000 and 6000 (recorded by
DOSBox at 48 kHz). `voice_quality --listen` measures it: the speech band's
SNR, the whole band's A-weighted SNR in the speech, STOI, and in the pauses
the loudest tone and the A-weighted level, both against the speech.

Usage (from the top of the repository, after cmake --build build):
  bench/listener_quality.py [BUILD_DIR]
  MACHINES=8088,286,386,dosbox3000,dosbox6000 (the default; CPU:BITS for
              another count)
  VOXMAKE=... another voxmake (to measure an older one on the same files)
  DOSBOX=sim  the dosbox models played by the simulated PC's model of DOSBox
              (its speaker model's output at 48 kHz) instead of DOSBox itself
Prints one line a file and machine, then the means.
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import wave

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
os.environ.setdefault("DOS_PROGRAMS", os.path.join(build, "dos"))
VOXMAKE = os.environ.get("VOXMAKE", os.path.join(build, "tools", "voxmake"))
VOXBEEP = os.environ.get("VOXBEEP_SIM", os.path.join(build, "voxbeep"))
VOICE_QUALITY = os.environ.get("VOICE_QUALITY", os.path.join(build, "bench", "voice_quality"))
sys.path.insert(0, os.path.join(root, "tests", "dos"))

import dosbox  # noqa: E402

dosbox.AUDIO_RATE = 48000

# name, the synthesiser's command before the text and output, two sentences.
VOICES = [
    ("flite-slt", ["flite", "-voice", "slt"]),
    ("flite-rms", ["flite", "-voice", "rms"]),
    ("flite-awb", ["flite", "-voice", "awb"]),
    ("espeak-scotland", ["espeak-ng", "-v", "en-gb-scotland"]),
    ("espeak-caribbean", ["espeak-ng", "-v", "en-029+f2"]),
]
SENTENCES = ("The lighthouse keeper counted every ship that passed the rocks.",
             "By morning the fog had lifted, and the harbour was full of gulls.")
FIGURES = ("narrow", "wide", "whole", "stoi", "pause_s", "tone", "tone_hz", "level")


def speak(command, text, path):
    if command[0] == "flite":
        subprocess.run(command + ["-t", text, "-o", path], check=True)
    else:
        subprocess.run(command + ["-w", path, text], check=True)


def make_input(work, name, command):
    pieces = []
    for i, text in enumerate(SENTENCES):
        path = os.path.join(work, f"{name}-{i}.wav")
        speak(command, text, path)
        with wave.open(path) as w:
            rate, width, frames = w.getframerate(), w.getsampwidth(), w.readframes(w.getnframes())
        pieces.append(frames)
    silence = lambda seconds: bytes(int(seconds * rate) * width)
    path = os.path.join(work, name + ".wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(silence(0.5) + pieces[0] + silence(1.5) + pieces[1] + silence(0.5))
    return path


def make_voice(source, machine, voice):
    out = subprocess.run([VOXMAKE, "-O", machine, source, voice], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r" at (\d+) samples/s", out).group(1))
    return rate, int(re.search(r" at (\d+) bits on the ", out).group(1))


def play_simulated(machine, voice, played, count):
    environment = dict(os.environ, PC_CPU=machine.split(":")[0], PC_SPEAKER=played)
    subprocess.run([VOXBEEP, voice, str(count)], env=environment, check=True, stdout=subprocess.DEVNULL)


def play_in_dosbox(work, cycles, voice, bits, played, tag):
    session = dosbox.Session(f"listen-{tag}")
    try:
        with open(voice, "rb") as f:
            session.write_file("F.VOX", f.read())
        session.run_program("F", f"voxbeep F.VOX {bits}")
        with dosbox.VirtualDisplay() as display:
            session.run(cycles=cycles, display=display, sound=True)
        recording = session.recorded_sound()
    finally:
        session.remove()
    # The play: from the first move of the level to the last.
    moves = [i for i in range(1, len(recording)) if abs(recording[i] - recording[i - 1]) > 2]
    if not moves:
        raise RuntimeError("DOSBox recorded nothing")
    play = recording[moves[0] - 1:moves[-1] + 1]
    with wave.open(played, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(dosbox.AUDIO_RATE)
        w.writeframes(play.tobytes())


def measure(work, name, source, machine):
    tag = f"{name}-{machine}".replace(":", "-")
    voice, played = os.path.join(work, tag + ".vxb"), os.path.join(work, tag + ".wav")
    rate, count = make_voice(source, machine, voice)
    if not machine.startswith("dosbox") or os.environ.get("DOSBOX") == "sim":
        play_simulated(machine, voice, played, count)
    elif machine.startswith("dosbox"):
        play_in_dosbox(work, int(machine.split(":")[0][len("dosbox"):]), voice, count, played, tag)
    out = subprocess.run([VOICE_QUALITY, "--listen", source, played, str(rate)], check=True, capture_output=True,
                         text=True).stdout
    return dict(zip(FIGURES, map(float, out.split())))


def main():
    machines = os.environ.get("MACHINES", "8088,286,386,dosbox3000,dosbox6000").split(",")
    with tempfile.TemporaryDirectory(prefix="listener-") as work:
        sources = {name: make_input(work, name, command) for name, command in VOICES}
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "4"))) as pool:
            for machine in machines:
                for name, source in sources.items():
                    jobs[(machine, name)] = pool.submit(measure, work, name, source, machine)
        print("dB; the pause's tone and level against the speech (its 300-3400 Hz and its A-weighted level)")
        print(f"{'machine':11} {'file':17} {'narrow':>6} {'wide':>6} {'whole A':>7} {'STOI':>6} "
              f"{'pause s':>7} {'tone':>6} {'at Hz':>6} {'A level':>7}")
        for machine in machines:
            rows = [jobs[(machine, name)].result() for name in sources]
            for name, r in zip(sources, rows):
                print(f"{machine:11} {name:17} {r['narrow']:6.1f} {r['wide']:6.1f} {r['whole']:7.1f} {r['stoi']:6.3f} "
                      f"{r['pause_s']:7.2f} {r['tone']:6.1f} {r['tone_hz']:6.0f} {r['level']:7.1f}")
            mean = {k: sum(r[k] for r in rows) / len(rows) for k in FIGURES}
            loudest = max(rows, key=lambda r: r["tone"])
            print(f"{machine:11} {'mean (tone: max)':17} {mean['narrow']:6.1f} {mean['wide']:6.1f} {mean['whole']:7.1f} "
                  f"{mean['stoi']:6.3f} {mean['pause_s']:7.2f} {loudest['tone']:6.1f} {loudest['tone_hz']:6.0f} "
                  f"{max(r['level'] for r in rows):7.1f}\n")


if __name__ == "__main__":
    main()
