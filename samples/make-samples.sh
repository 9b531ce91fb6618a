#!/usr/bin/env bash
# Remakes every sample voice file from the same speech, each for one place
# the programs are played: a voice file sounds right only on the machine it
# was made for. The name says where, and the count to give voxbeep there:
#   hello-8088.vxb        the simulated IBM PC (8088), as voxbeep calibrates it
#   hello-dosbox3000.vxb  DOSBox 0.74 at cycles=fixed 3000 (or its defaults), played at 71
# The speech is espeak-ng's reading of the sentences below; voxmake's
# optimiser turns it into the bytes that sound best there, in the LIST form.
# Usage: samples/make-samples.sh [BUILD_DIR]   (default: build/ beside samples/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sentences=("Hello. This is voxbeep." "I am speaking through the PC speaker, and nothing else.")
for i in "${!sentences[@]}"; do
  espeak-ng -s 150 -w "$work/$i.wav" "${sentences[$i]}"
  sox "$work/$i.wav" "$work/$i-paused.wav" pad 0 0.3
done
sox "$work"/[0-9]-paused.wav "$work/hello.wav"
# Each sample and the model voxmake makes it for.
samples=(
  "hello-8088.vxb 8088"
  "hello-dosbox3000.vxb dosbox3000:71"
)
for sample in "${samples[@]}"; do
  read -r name model <<< "$sample"
  "$build/tools/voxmake" -O "$model" "$work/hello.wav" "$here/$name"
done
