#!/usr/bin/env bash
# Draws docs/spectrogram.png: one sentence as the simulated IBM PC (8088, at
# the 18 steps a sample its calibration finds as voxbeep starts) plays it,
# made four ways, side by side in time: the recording itself, voxmake -P (the
# plain levels), voxmake -p 8088 (each byte at its nearest real level) and
# voxmake -O 8088 (the optimiser, as the 8088's sample is made). The three
# files are made at the rate 18 steps play (-p and -O take it from the model,
# -P is told it), so that each sentence takes the same time in the picture.
# Usage: docs/spectrogram.sh [BUILD_DIR]   (needs espeak-ng and sox)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
espeak-ng -w "$work/sentence.wav" "The quick brown fox jumps over the lazy dog."
gap=(pad 0 0.4)
sox "$work/sentence.wav" -r 8000 "$work/0.wav" norm -1 "${gap[@]}"
i=1
bits=18
for option in "-P -r 8286" "-p 8088" "-O 8088"; do
  "$build/tools/voxmake" $option "$work/sentence.wav" "$work/$i.vxb" > /dev/null
  PC_CPU=8088 PC_SPEAKER="$work/$i-played.wav" "$build/voxbeep" "$work/$i.vxb" "$bits" > /dev/null
  sox "$work/$i-played.wav" -r 8000 "$work/$i.wav" norm -1 "${gap[@]}"
  i=$((i + 1))
done
sox "$work"/[0-3].wav "$work/all.wav"
sox "$work/all.wav" -n spectrogram -x 640 -Y 200 -z 70 -m -l \
  -t "recording | voxmake -P | voxmake -p 8088 | voxmake -O 8088, played on the 8088 at its calibrated $bits steps" \
  -c "docs/spectrogram.sh" -o "$root/docs/spectrogram.png"
