#!/usr/bin/env bash
# Rendering speed and peak memory of voxbeep rendering to a WAV file on the
# simulated PC: seconds of sound per second of CPU time, for several bits per
# sample and CPU models.
# Usage: bench/render_bench.sh [BUILD_DIR] [REPEATS_OF_THE_SAMPLE]
#   CPUS="8088 286 386 486" (default 8088); BITS="40 120 400" (the default),
#   or BITS=calibrated for the count each model's calibration finds; RUNS=5
#   for the median of five runs' CPU time; CHECK=1 renders each once more
#   with every far call interpreted (PC_CALL_REPLAY=off) and compares the WAV
#   files sample for sample ("same": at most one step of 16 bits apart, where
#   rounding falls the other way; the count of such samples). STAGES=1 also splits the CPU time into stages, in ms
#   per second of sound, each the least of RUNS runs (noise only adds): the
#   start-up (an empty file), the machine (PC_SPEAKER=none, less the start-up)
#   and the renderer (the rest: the edges and the output chain, which
#   build/bench/speaker_bench shows alone).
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
# The least CPU time (user + system, ms) of RUNS runs of voxbeep with the
# environment given.
leastMs() {
  local voice=$1 bits=$2 best= t; shift 2
  for ((run = 0; run < ${RUNS:-1}; run++)); do
    t=$( { TIMEFORMAT='%3U %3S'; time env "$@" "$build/voxbeep" "$voice" "$bits" > /dev/null 2>&1; } 2>&1 |
         awk '{ printf "%.3f", ($1 + $2) * 1000 }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
# Renders compared need the same refresh phase (otherwise each run's own).
[ -n "${CHECK:-}" ] && export PC_REFRESH_PHASE=${PC_REFRESH_PHASE:-17}
printf 'RAW ' > "$work/empty.vxb"
calibrated() {  # the count voxbeep's calibration finds on model $1
  PC_CPU="$1" PC_SPEAKER=none "$build/voxbeep" "$work/empty.vxb" | sed -n 's/^generating code for \([0-9]*\) bits.*/\1/p'
}
for cpu in ${CPUS:-8088}; do
  counts=${BITS:-40 120 400}
  [ "$counts" = calibrated ] && counts=$(calibrated "$cpu")
  for bits in $counts; do
    # The median CPU time of RUNS runs (default 1), the largest peak.
    : > "$work/times"
    for ((run = 0; run < ${RUNS:-1}; run++)); do
      /usr/bin/time -f '%U %S %M' -o "$work/time" env PC_CPU="$cpu" PC_SPEAKER="$work/out.wav" \
        "$build/voxbeep" "$work/long.vxb" "$bits" > /dev/null
      cat "$work/time" >> "$work/times"
    done
    read -r user sys peakKiB < <(awk '{ print $1 + $2, $3 }' "$work/times" | sort -n | awk '
        { t[NR] = $1; if ($2 > m) m = $2 } END { print t[int((NR + 1) / 2)], 0, m }')
    same=
    if [ -n "${CHECK:-}" ]; then
      PC_CALL_REPLAY=off PC_CPU="$cpu" PC_SPEAKER="$work/plain.wav" "$build/voxbeep" "$work/long.vxb" "$bits" > /dev/null
      same=$(python3 - "$work/out.wav" "$work/plain.wav" <<'PY'
import sys, wave
a, b = (wave.open(p).readframes(1 << 30) for p in sys.argv[1:3])
if len(a) != len(b):
    print(" DIFFERENT lengths"); sys.exit()
x, y = memoryview(a).cast("h"), memoryview(b).cast("h")
apart = [abs(p - q) for p, q in zip(x, y) if p != q]
print(" same, %d of %d samples a step apart" % (len(apart), len(x)) if max(apart, default=0) <= 1
      else " DIFFERENT by up to %d" % max(apart))
PY
)
    fi
    frames=$(soxi -s "$work/out.wav" 2>/dev/null || echo 0)
    rate=$(soxi -r "$work/out.wav" 2>/dev/null || echo 1)
    awk -v cpu="$cpu" -v bits="$bits" -v n="$sampleCount" -v f="$frames" -v r="$rate" -v u="$user" -v s="$sys" \
        -v m="$peakKiB" -v same="$same" 'BEGIN { sound = f / r; t = u + s; if (t <= 0) t = 0.01;
          printf "%-6s %5d %12.0f %10.1f %12.2f %14.1f %10.1f%s\n", cpu, bits, (sound > 0 ? n / sound : 0), sound, t,
                 sound / t, m / 1024, same }'
    if [ -n "${STAGES:-}" ]; then
      start=$(leastMs "$work/empty.vxb" "$bits" PC_CPU="$cpu" PC_SPEAKER="$work/stage.wav")
      machine=$(leastMs "$work/long.vxb" "$bits" PC_CPU="$cpu" PC_SPEAKER=none)
      whole=$(leastMs "$work/long.vxb" "$bits" PC_CPU="$cpu" PC_SPEAKER="$work/stage.wav")
      awk -v f="$frames" -v r="$rate" -v s="$start" -v m="$machine" -v w="$whole" 'BEGIN {
          sound = f / r; if (sound <= 0) sound = 1
          printf "       ms per s of sound, least of the runs: start-up %.3f, machine %.3f, renderer %.3f; whole %.3f (%.0f times real time)\n",
                 s / sound, (m - s) / sound, (w - m) / sound, w / sound, sound * 1000 / w }'
    fi
  done
done
