#!/usr/bin/env bash
# Rendering speed and peak memory of voxbeep rendering to a WAV file on the
# simulated PC: seconds of sound per second of CPU time, for several bits per
# sample and CPU models.
# Usage: bench/render_bench.sh [BUILD_DIR] [REPEATS_OF_THE_SAMPLE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
repeats=${2:-12}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A long raw voice file: the bundled speech sample's samples over and over.
samples=$work/samples
tail -c +11 "$root/tests/fixtures/hello-plain.vxb" > "$samples"
{ printf 'RAW '; for _ in $(seq "$repeats"); do cat "$samples"; done; } > "$work/long.vxb"
sampleCount=$(( $(stat -c %s "$work/long.vxb") - 4 ))

printf '%-6s %5s %12s %10s %12s %14s %10s\n' cpu bits samples/s sound-s cpu-s sound-s/cpu-s peak-MiB
for cpu in ${CPUS:-8088}; do
  for bits in ${BITS:-40 120 400}; do
    /usr/bin/time -f '%U %S %M' -o "$work/time" env PC_CPU="$cpu" PC_SPEAKER="$work/out.wav" \
      "$build/voxbeep" "$work/long.vxb" "$bits" > /dev/null
    read -r user sys peakKiB < "$work/time"
    frames=$(soxi -s "$work/out.wav" 2>/dev/null || echo 0)
    rate=$(soxi -r "$work/out.wav" 2>/dev/null || echo 1)
    awk -v cpu="$cpu" -v bits="$bits" -v n="$sampleCount" -v f="$frames" -v r="$rate" -v u="$user" -v s="$sys" \
        -v m="$peakKiB" 'BEGIN { sound = f / r; t = u + s; if (t <= 0) t = 0.01;
          printf "%-6s %5d %12.0f %10.1f %12.2f %14.1f %10.1f\n", cpu, bits, (sound > 0 ? n / sound : 0), sound, t,
                 sound / t, m / 1024 }'
  done
done
