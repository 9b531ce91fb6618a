#!/usr/bin/env python3
"""The README's everyday uses, run as written: each line of their shell blocks
in a scratch folder laid out as the repository's top (build/ and samples/),
with the files a reader brings (speech.wav, made from the samples' speech,
and old.img, a disk image) and no sound device (PC_SPEAKER=none) nor
terminal (the Returns typed on standard input). Every line must end with
status 0, and the copy must equal the old disk.

Usage: readme_examples.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source, build = (os.path.abspath(path) for path in sys.argv[1:3])
if not shutil.which("sox"):
    print("SKIP: sox is not installed (it makes speech.wav from samples/hello.flac)")
    sys.exit(77)

with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
    readme = f.read()
section = re.search(r"^## Three everyday uses\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
lines = [line for block in re.findall(r"^```sh\n(.*?)^```", section.group(1) if section else "", re.M | re.S)
         for line in block.splitlines() if line.strip()]
failures = []
if not lines:
    failures.append("the README's everyday uses have no shell lines")

with tempfile.TemporaryDirectory(prefix="readme-") as folder:
    os.symlink(build, os.path.join(folder, "build"))
    os.symlink(os.path.join(source, "samples"), os.path.join(folder, "samples"))
    subprocess.run(["sox", os.path.join(source, "samples", "hello.flac"), os.path.join(folder, "speech.wav")],
                   check=True)
    old = bytes((i // 512 * 7 + i) % 256 for i in range(1228800))
    with open(os.path.join(folder, "old.img"), "wb") as f:
        f.write(old)
    environment = dict(os.environ, PC_SPEAKER="none")
    for line in lines:
        command = line.split(" #")[0].strip()
        run = subprocess.run(["bash", "-c", command], cwd=folder, env=environment, input=b"\r\r",
                             capture_output=True, start_new_session=True, timeout=300)
        print(f"$ {command}: status {run.returncode}")
        if run.returncode != 0:
            failures.append(f"'{command}' ended with {run.returncode}: {run.stderr.decode(errors='replace')[-500:]}")
    copy = os.path.join(folder, "new.img")
    if any("trackcopy" in line for line in lines):
        with open(copy, "rb") as f:
            if f.read() != old:
                failures.append("the copy new.img is not the old disk")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print(f"the README's {len(lines)} everyday lines ran as written")
sys.exit(1 if failures else 0)
