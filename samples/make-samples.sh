#!/usr/bin/env bash
# Remakes every sample voice file from the same speech, hello.flac, each for
# one place the programs are played: a voice file sounds right only on the
# machine it was made for. The name says where; the count to give voxbeep
# there is in the table below (none: voxbeep's calibration finds it).
# voxmake's optimiser makes the bytes that sound best there, in the LIST form.
#
# hello.flac is espeak-ng's reading of the sentences below, kept so that the
# samples do not change with espeak-ng's version; --speak makes it anew.
# Usage: samples/make-samples.sh [--speak] [BUILD_DIR]   (default: build/ beside samples/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
speak=false
if [ "${1:-}" = --speak ]; then
  speak=true
  shift
fi
build=${1:-$here/../build}

if $speak; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  sentences=("Hello. This is voxbeep." "I am speaking through the PC speaker, and nothing else.")
  for i in "${!sentences[@]}"; do
    espeak-ng -s 150 -w "$work/$i.wav" "${sentences[$i]}"
    sox "$work/$i.wav" "$work/$i-paused.wav" pad 0 0.3
  done
  sox "$work"/[0-9]-paused.wav "$here/hello.flac"
fi

# Each sample, the model voxmake makes it for, and where it is played.
samples=(
  "hello-8088.vxb        8088           the simulated IBM PC (voxbeep's default; it calibrates to 18)"
  "hello-dosbox3000.vxb  dosbox3000:71  DOSBox 0.74 at cycles=fixed 3000 or its defaults (play at 71)"
  "hello-staging3000.vxb staging3000:71 DOSBox Staging 0.82 at core=normal, cpu_cycles=3000 (play at 71)"
)
for sample in "${samples[@]}"; do
  read -r name model _ <<< "$sample"
  "$build/tools/voxmake" -O "$model" "$here/hello.flac" "$here/$name"
done
