#!/usr/bin/env python3
"""The manual pages say what the documentation pages and the programs say: the
same PC_* settings, the same CPU models and the same voxmake options; every
link between the README and the pages of docs/ leads to a file and a heading
that are there; and every example that plays a sample of samples/ with a
count gives the count voxmake makes that sample for.

Usage: documents_agree.py SOURCE_DIR VOXBEEP VOXMAKE
"""
import os
import re
import subprocess
import sys
import tempfile
import wave

source, voxbeep, voxmake = sys.argv[1:4]
failures = []


def read(path):
    with open(os.path.join(source, path), encoding="utf-8") as f:
        return f.read()


def section(page, name):
    """The lines of a manual page's .SH section `name`."""
    lines, inside = [], False
    for line in read(page).splitlines():
        if line.startswith(".SH"):
            inside = line[3:].strip().strip('"') == name
        elif inside:
            lines.append(line)
    return lines


def entry(lines, opening):
    """The lines of the .TP entry whose tag line matches `opening`."""
    for i, line in enumerate(lines):
        if i > 0 and lines[i - 1] == ".TP" and re.match(opening, line):
            block = []
            for following in lines[i:]:
                if block and re.match(r"\.(TP|PP|SH|SS)\b", following):
                    break
                block.append(following)
            return block
    return []


def bold_words(lines):
    """The words set in bold by .B, .BR and .RB (alternating macros)."""
    words = []
    for line in lines:
        match = re.match(r"\.(B|BR|RB)\s+(.*)", line)
        if not match:
            continue
        parts = re.findall(r'"[^"]*"|\S+', match.group(2))
        parts = [p.strip('"') for p in parts]
        if match.group(1) == "B":
            words += " ".join(parts).split()
        else:
            words += parts[0 if match.group(1) == "BR" else 1::2]
    return words


def unroff(text):
    return text.replace("\\-", "-")


def agree(what, expected, found, where):
    if set(expected) != set(found):
        failures.append(f"{what}: {where} has {sorted(set(found))}, expected {sorted(set(expected))}")


settings_page = read("docs/settings.md")
models_page = read("docs/cpu-models.md")

# The simulated PC's settings.
settings = re.findall(r"^\| `(PC_[A-Z0-9_]+)` \|", settings_page, re.M)
if not settings:
    failures.append("docs/settings.md: no settings table rows found")
for page in ("man/voxbeep.1", "man/trackcopy.1"):
    named = re.findall(r"\bPC_[A-Z0-9_]+", "\n".join(section(page, "ENVIRONMENT")))
    agree("PC_* settings", settings, named, page + " ENVIRONMENT")

# --help of the programs on the simulated PC lists the same settings, each
# program those it heeds.
trackcopy = os.path.join(os.path.dirname(voxbeep), "trackcopy")
helped = "".join(subprocess.run([program, "--help"], capture_output=True, text=True).stdout
                 for program in (voxbeep, trackcopy))
agree("PC_* settings", settings, re.findall(r"^  (PC_[A-Z0-9_]+)=", helped, re.M), "voxbeep and trackcopy --help")

# The CPU models, as the simulated PC itself lists them.
refusal = subprocess.run([voxbeep], env={**os.environ, "PC_CPU": "no-such-cpu"},
                         capture_output=True, text=True).stderr
known = re.search(r"known: ([^)]*)\)", refusal)
if not known:
    failures.append(f"voxbeep with a bad PC_CPU lists no known models: {refusal!r}")
else:
    models = [m.strip() for m in known.group(1).split(",")]
    # The table whose header names PC_CPU, up to its first blank line.
    cpu_table = models_page.split("| `PC_CPU` |", 1)[-1].split("\n\n", 1)[0]
    rows = re.findall(r"^\| `([^`]+)`", cpu_table, re.M)
    agree("CPU models", models, rows, "docs/cpu-models.md PC_CPU table")
    cpu_entry = entry(section("man/voxbeep.1", "ENVIRONMENT"), r"\.B PC_CPU$")
    agree("CPU models", models, [w for w in bold_words(cpu_entry[1:]) if re.fullmatch(r"[0-9a-z]+", w)],
          "voxbeep.1 PC_CPU")

    # The count each model's calibration finds as voxbeep starts (the
    # table's first figure in its last column, and the manual page's "finds
    # N"), as the simulated PC finds it.
    with tempfile.TemporaryDirectory() as folder:
        empty = os.path.join(folder, "EMPTY.VXB")
        with open(empty, "wb") as f:
            f.write(b"RAW!")
        page_counts = dict(re.findall(r"^\.B (\w+)\n\([^)]*?finds (\d+)\)", "\n".join(cpu_entry), re.M))
        for row in re.findall(r"^\| `[^`]+`.*$", cpu_table, re.M):
            model, last = re.match(r"\| `([^`]+)`", row).group(1), row.strip("| ").split("|")[-1]
            run = subprocess.run([voxbeep, empty], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 env={**os.environ, "PC_CPU": model, "PC_REFRESH_PHASE": "0", "PC_SPEAKER": "none"})
            found = re.search(r"generating code for (\d+) bits", run.stdout)
            if not found:
                failures.append(f"PC_CPU={model}: voxbeep's calibration found no count: {run.stdout[-300:]!r}")
                continue
            for where, said in (("docs/cpu-models.md PC_CPU table", re.search(r"\d+", last)),
                                ("voxbeep.1 PC_CPU", page_counts.get(model))):
                said = said.group(0) if hasattr(said, "group") else said
                if said is not None and int(said) != int(found.group(1)):
                    failures.append(f"{where}: {model}'s calibration finds {said}, the simulated PC {found.group(1)}")
    player_entry = entry(section("man/voxmake.1", "OPTIONS"), r"\.BR \\-p")
    agree("CPU models", models, [w for w in bold_words(player_entry[1:]) if re.fullmatch(r"[0-9a-z]+", w)],
          "voxmake.1 --player")

# voxmake's options, as its --help lists them.
usage = subprocess.run([voxmake, "--help"], capture_output=True, text=True).stdout
options = unroff("\n".join(section("man/voxmake.1", "OPTIONS")))
agree("voxmake long options", re.findall(r"--([a-z][a-z-]*)", usage), re.findall(r"--([a-z][a-z-]*)", options),
      "voxmake.1 OPTIONS")
agree("voxmake short options", re.findall(r"^\s+-([a-zA-Z]),", usage, re.M),
      re.findall(r"(?<![-\w])-([a-zA-Z])\b", options), "voxmake.1 OPTIONS")



def anchor(heading):
    """The anchor a Markdown renderer gives a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path):
    text = re.sub(r"^```.*?^```", "", read(path), flags=re.M | re.S)
    return {anchor(h) for h in re.findall(r"^#+ (.*)$", text, re.M)}


# Links between the documents (not to the web): each to a file that exists,
# and an anchor to a heading of that file.
documents = ["README.md"] + ["docs/" + f for f in sorted(os.listdir(os.path.join(source, "docs")))
                             if f.endswith(".md")]
for document in documents:
    seen = set()
    text = re.sub(r"^```.*?^```", "", read(document), flags=re.M | re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        if target in seen:
            continue
        seen.add(target)
        path, _, fragment = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
        if not os.path.exists(os.path.join(source, resolved)):
            failures.append(f"{document}: the link {target} leads to no file")
        elif fragment and resolved.endswith(".md") and fragment not in anchors(resolved):
            failures.append(f"{document}: the link {target} leads to no heading of {resolved}")



def made_for(model):
    """The count voxmake makes a file for `model` at, as its summary names it."""
    with tempfile.TemporaryDirectory() as folder:
        tone = os.path.join(folder, "tone.wav")
        with wave.open(tone, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(b"".join(((i // 10 % 2) * 20000 - 10000).to_bytes(2, "little", signed=True)
                                   for i in range(2000)))
        run = subprocess.run([voxmake, "-O", model, tone, os.path.join(folder, "tone.vxb")],
                             capture_output=True, text=True)
        found = re.search(r" at (\d+) bits on the ", run.stdout + run.stderr)
        if not found:
            failures.append(f"voxmake -O {model} names no count: {run.stdout + run.stderr!r}")
        return found and int(found.group(1))


# Where each sample is played in the documents, and the model it is made for
# (samples/make-samples.sh): the DOSBox sample goes to DOS as HELLO.VXB.
sample_uses = [
    (r"hello\\?-8088\.vxb +(\d+)", "8088"),
    (r"hello\\?-dosbox3000\.vxb +(\d+)", "dosbox3000:71"),
    (r"hello\\?-staging3000\.vxb +(\d+)", "staging3000:71"),
    (r"C:\\(?:e)?> *voxbeep +hello\.vxb +(\d+)", "dosbox3000:71"),
    (r"`voxbeep hello\.vxb (\d+)`", "dosbox3000:71"),
    (r"^\.B voxbeep hello\.vxb (\d+)$", "dosbox3000:71"),
]
counts = {}
pages = documents + ["man/" + f for f in sorted(os.listdir(os.path.join(source, "man")))]
for pattern, model in sample_uses:
    for page in pages:
        for found in re.finditer(pattern, read(page), re.M | re.I):
            if model not in counts:
                counts[model] = made_for(model)
            if counts[model] is not None and int(found.group(1)) != counts[model]:
                failures.append(f"{page}: '{found.group(0)}' plays a file made for {model} at {counts[model]} steps")
if "8088" not in counts or "dosbox3000:71" not in counts:
    failures.append(f"no example plays both samples with a count (found {sorted(counts)})")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("the manual pages agree with the documentation and the programs; every link leads somewhere; "
          f"the samples play at their counts {counts}")
sys.exit(1 if failures else 0)
