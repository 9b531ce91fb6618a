#!/usr/bin/env bash
# Which count to make DOSBox (or DOSBox Staging) files for: sixteen files of speech that neither
# bench/dosbox_quality.py nor bench/voice_quality.sh uses (twelve espeak-ng
# sentences, four of them again with a bass shelf and reverberation, as a
# room and a near microphone colour a recording), each made with
# `voxmake -O dosboxC:N` for every count N, played by voxbeep on the
# simulated PC's dosboxC (MODEL=staging: stagingC) and measured against its
# source with `voice_quality --listen`: the speech band's and the wide band's
# SNR (300-3400 / 100-3900 Hz), the whole band's A-weighted SNR (the sound up
# to the speaker model's 48 kHz, as a listener hears it) and STOI; the mean
# per count. The count to choose is the whole band's best, where the speech
# band and STOI hold up.
# Usage: bench/dosbox_counts.sh [BUILD_DIR]
#   CYCLES=3000 (or 6000)   COUNTS="70 71 93" (default 56 to 100 at 3000,
#   80 to 130 at 6000)   JOBS=nproc   MODEL=dosbox (or staging)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cycles=${CYCLES:-3000}
model=${MODEL:-dosbox}$cycles
if [ "$cycles" = 3000 ]; then counts=${COUNTS:-$(seq 56 100)}; else counts=${COUNTS:-$(seq 80 130)}; fi
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/speech" "$work/played"

while IFS='|' read -r name voice rate pitch text; do
  espeak-ng -v "$voice" -s "$rate" -p "$pitch" -w "$work/speech/t-$name.wav" "$text"
done <<'SENTENCES'
lamp|en|165|45|The lamp in the window burned all night long, and nobody came home.
market|en-us+f3|150|60|On Saturday mornings the market smells of fresh bread and oranges.
engine|en-gb+m2|140|35|The engine coughed twice, then settled into a steady, patient hum.
letter|en+f2|180|55|I wrote you a letter last winter, but I never found a stamp.
train|en-us+m4|160|50|The last train leaves the station at a quarter past eleven.
garden|de+f2|160|50|Im Garten blühen die Rosen, und die Bienen summen leise.
ville|fr+m3|150|45|La ville était calme ce matin, sous un ciel gris et doux.
cielo|es|165|55|Mañana saldremos temprano para ver el mar desde la colina.
boat|en+m5|130|40|A small boat drifted slowly across the lake toward the island.
pilot|en-us+f4|190|65|Attention passengers, the captain has switched on the seat belt sign.
count|en+m1|150|50|One, two, three, four, five, six, seven, eight, nine, ten.
casa|it+f3|150|60|La casa sulla collina ha una vista bellissima sul fiume.
SENTENCES
for name in lamp market engine boat; do
  sox -V1 "$work/speech/t-$name.wav" "$work/speech/r-$name.wav" bass +8 150 reverb 30 50 60 gain -n -1
done

one() {  # FILE COUNT: one file's narrow, wide, whole A-weighted and STOI figures
  local out=$work/played/$(basename "$1" .wav)-$2 rate
  rate=$("$build/tools/voxmake" -O "$model:$2" "$1" "$out.vxb" | sed -n 's/.* at \([0-9]*\) samples\/s.*/\1/p')
  PC_CPU=$model PC_SPEAKER=$out.wav "$build/voxbeep" "$out.vxb" "$2" >/dev/null
  "$build/bench/voice_quality" --listen "$1" "$out.wav" "$rate" | cut -d' ' -f1-4
}
export -f one
export work build cycles model
echo "$model: steps, means over 16 files: narrow / wide / whole A-weighted dB, STOI"
for count in $counts; do
  printf '%s\n' "$work"/speech/*.wav | xargs -P "$jobs" -I{} bash -c "one {} $count" |
    awk -v n="$count" '{a += $1; b += $2; c += $3; d += $4; k++}
      END {printf "%4d  %5.2f / %5.2f / %5.2f  %.3f\n", n, a / k, b / k, c / k, d / k}'
done
