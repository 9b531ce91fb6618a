#!/usr/bin/env bash
# Wall time of a full 1.2 MB image-to-image copy by trackcopy on the
# simulated PC, beside dd copying the same image twice over (old image to a
# file on drive C:, that file to the new image: the two passes) with the same
# durability: every 7680-byte record on the medium before the next, in both
# passes (trackcopy's DOS writes and BIOS writes each return once synced; dd
# with oflag=dsync). In the same run, in the same directory.
# Usage: bench/trackcopy_bench.sh [BUILD_DIR] (RUNS=20 by default; the files
# go under TMPDIR: TMPDIR=/dev/shm for tmpfs, a directory on disk for a disk).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/c"
head -c 1228800 /dev/urandom > "$work/old.img"
truncate -s 1228800 "$work/new.img" "$work/dd-new.img"

now() { date +%s%N; }
trackcopy_ns=() dd_ns=() startup_ns=()
for ((i = 0; i < runs; i++)); do
  : > "$work/new.img"; truncate -s 1228800 "$work/new.img"
  start=$(now)
  # No controlling terminal: the keys come from the pipe, the screen goes
  # to standard output.
  printf '\r\r' | PC_DRIVE_A="$work/old.img,$work/new.img" PC_DRIVE_C="$work/c" \
    setsid -w "$build/trackcopy" > /dev/null
  trackcopy_ns+=($(( $(now) - start )))
  cmp -s "$work/old.img" "$work/new.img" || { echo "trackcopy: the copy differs" >&2; exit 1; }

  # The same new image as trackcopy writes: no blocks yet (on a disk, each
  # record's blocks are allocated by its write, as trackcopy's are).
  : > "$work/dd-new.img"; truncate -s 1228800 "$work/dd-new.img"
  start=$(now)
  dd if="$work/old.img" of="$work/c/DD.TMP" bs=7680 oflag=dsync status=none
  dd if="$work/c/DD.TMP" of="$work/dd-new.img" bs=7680 oflag=dsync conv=notrunc status=none
  rm "$work/c/DD.TMP"
  dd_ns+=($(( $(now) - start )))

  # The simulated PC's start and end alone: the file cannot be created.
  start=$(now)
  printf '\r' | PC_DRIVE_A=none PC_DRIVE_C="$work/missing" setsid -w "$build/trackcopy" > /dev/null 2>&1 || true
  startup_ns+=($(( $(now) - start )))
done

summary() {  # min median max, in milliseconds
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    printf "min %.1f ms  median %.1f ms  max %.1f ms", v[1] / 1e6, v[int((NR + 1) / 2)] / 1e6, v[NR] / 1e6 }'
}
echo "1.2 MB image copied in $(df --output=fstype "$work" | tail -1) ($work), $runs runs each:"
echo "  trackcopy (160 track reads + 160 track writes through C:TRANSFER.\$\$\$): $(summary "${trackcopy_ns[@]}")"
echo "  dd twice (image -> file -> image, bs=7680, oflag=dsync):               $(summary "${dd_ns[@]}")"
echo "  trackcopy start-up and end alone (no copy):                            $(summary "${startup_ns[@]}")"
if command -v /usr/bin/time > /dev/null; then
  printf '\r\r' | PC_DRIVE_A="$work/old.img,$work/new.img" PC_DRIVE_C="$work/c" \
    /usr/bin/time -f "  trackcopy peak resident set: %M KiB" setsid -w "$build/trackcopy" > /dev/null
fi
