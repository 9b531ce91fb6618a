#!/usr/bin/env bash
# voxmake -O's search: its processor time for a minute of speech and the
# sound it makes, together, on every model. The speech is held out: thirteen
# espeak-ng sentences in voices and languages no other benchmark here uses,
# each followed by 0.6 s of silence, 44.1 kHz mono, cut to 60 s. Each model's
# file is made on one thread (user + system time, the least of RUNS runs:
# other work on the machine only adds to it) and on four (compared with the
# one thread's), then played by voxbeep on the simulated PC at the count the
# file was made for, and measured against the speech (`voice_quality
# --compare`: 300-3400 / 100-3900 Hz, dB). With BASE set to another voxmake,
# its runs alternate with this build's and its figures stand beside them,
# with whether the two files are the same byte for byte.
# Usage: bench/voxmake_search.sh [BUILD_DIR]
#   MODELS="8088 286 386 486 dosbox3000 dosbox6000"   RUNS=3   BASE=path/to/voxmake
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
models=${MODELS:-8088 286 386 486 dosbox3000 dosbox6000}
runs=${RUNS:-3}
base=${BASE:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

parts=()
while IFS='|' read -r voice rate pitch text; do
  n=${#parts[@]}
  espeak-ng -v "$voice" -s "$rate" -p "$pitch" -w "$work/s$n.wav" "$text"
  sox -V1 "$work/s$n.wav" -r 44100 -c 1 -b 16 "$work/p$n.wav" pad 0 0.6
  parts+=("$work/p$n.wav")
done <<'SENTENCES'
sv|160|50|Det var en gang en liten katt som bodde i ett gammalt hus vid sjon.
pl+m6|150|45|Dzien dobry, prosze zamknac drzwi i usiasc przy oknie.
en-us+f1|170|60|The library opens at nine, but the reading room stays closed until noon.
en-gb+f5|145|55|Turn left at the bakery, then walk straight on past the old church.
cs|160|50|Vcera vecer jsme sli do divadla a pak na vecere.
en+m6|135|35|Seventeen boxes of apples arrived on the morning ferry from the island.
fi+f2|155|60|Huomenna sataa lunta, joten ota lampimat vaatteet mukaan.
en-us+m3|185|45|Please remember to save your work before you switch off the computer.
ro|160|50|Astazi este o zi frumoasa, soarele straluceste peste oras.
en+f5|160|70|My grandmother kept a tin of buttons on the shelf above the stove.
hu|150|50|A vonat pontosan hat orakor indul a keleti palyaudvarrol.
en-gb+m1|165|40|We packed the tent, two lanterns and a map of the northern hills.
da+f3|150|55|Vi spiser morgenmad klokken syv og gaar saa en tur i parken.
SENTENCES
sox -V1 "${parts[@]}" "$work/all.wav"
sox -V1 "$work/all.wav" "$work/speech.wav" trim 0 60

cpu() {  # VOXMAKE MODEL OUT: the user + system seconds of one run (what it says in OUT.said)
  /usr/bin/time -f '%U %S' -o "$work/time" "$1" -j 1 -O "$2" "$work/speech.wav" "$3" > "$3.said"
  awk '{ printf "%.2f\n", $1 + $2 }' "$work/time"
}
quality() {  # MODEL FILE: narrow and wide dB of the file played at its count, into FILE.dB
  local count
  count=$(grep -o 'at [0-9]* bits' "$2.said" | grep -o '[0-9]*')
  PC_CPU=$1 PC_SPEAKER="$2.wav" "$build/voxbeep" "$2" "$count" > /dev/null
  "$build/bench/voice_quality" --compare "$work/speech.wav" "$2.wav" > "$2.dB"
}

printf 'voxmake -O on 60 s of held-out speech (%s processors here, load %s); CPU: least of %s runs\n' \
  "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)" "$runs"
# The times first, one run at a time; the files' sound measured meanwhile
# (a comparison takes about a minute), the table at the end.
for model in $models; do
  best= baseBest=
  for ((r = 0; r < runs; r++)); do
    if [ -n "$base" ]; then
      t=$(cpu "$base" "$model" "$work/$model-base.vxb")
      baseBest=$(awk -v a="$t" -v b="${baseBest:-$t}" 'BEGIN { print (a < b ? a : b) }')
    fi
    t=$(cpu "$build/tools/voxmake" "$model" "$work/$model.vxb")
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$baseBest $best" > "$work/$model.cpu"
  "$build/tools/voxmake" -j 4 -O "$model" "$work/speech.wav" "$work/$model-four.vxb" > /dev/null
  quality "$model" "$work/$model.vxb" &
  [ -z "$base" ] || quality "$model" "$work/$model-base.vxb" &
done
wait
if [ -n "$base" ]; then
  printf '%-11s %9s %9s %7s %15s %15s %6s %8s\n' model 'base cpu' cpu less 'base dB n / w' 'dB n / w' '-j 4' 'as base'
else
  printf '%-11s %9s %15s %6s\n' model cpu 'dB n / w' '-j 4'
fi
for model in $models; do
  read -r baseBest best < <(awk '{ if (NF == 1) print "-", $1; else print }' "$work/$model.cpu")
  read -r narrow wide < "$work/$model.vxb.dB"
  same=$(cmp -s "$work/$model.vxb" "$work/$model-four.vxb" && echo same || echo DIFFERS)
  if [ -n "$base" ]; then
    read -r baseNarrow baseWide < "$work/$model-base.vxb.dB"
    asBase=$(cmp -s "$work/$model.vxb" "$work/$model-base.vxb" && echo same || echo differs)
    printf '%-11s %8.2fs %8.2fs %6.2fx %15s %15s %6s %8s\n' "$model" "$baseBest" "$best" \
      "$(awk -v a="$baseBest" -v b="$best" 'BEGIN { print a / b }')" \
      "$(printf '%.2f / %.2f' "$baseNarrow" "$baseWide")" "$(printf '%.2f / %.2f' "$narrow" "$wide")" "$same" "$asBase"
  else
    printf '%-11s %8.2fs %15s %6s\n' "$model" "$best" "$(printf '%.2f / %.2f' "$narrow" "$wide")" "$same"
  fi
done
