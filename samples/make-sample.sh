#!/usr/bin/env bash
# Remakes hello.vxb: speech from espeak-ng, turned by voxmake's optimiser into
# the bytes that sound best on the default simulated PC (the IBM PC's 8088)
# at the step count its calibration finds, in the LIST form.
# Usage: samples/make-sample.sh [BUILD_DIR]   (default: build/ beside samples/)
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
"$build/tools/voxmake" -O 8088 "$work/hello.wav" "$here/hello.vxb"
