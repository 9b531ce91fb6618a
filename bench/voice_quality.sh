#!/usr/bin/env bash
# Sound quality of voxbeep on the simulated PC, for speech nobody here
# recorded (alsa-utils' spoken channel names and espeak-ng sentences):
# SNR of the 300-3400 Hz band and of the 100-3900 Hz band against the
# recording resampled the same way, for voxmake's default file, -p and -O,
# beside the ideal for the same file and step count; the -O file of the
# calibrated count played at the counts beside it; what a listener hears of
# the -O file (the whole band A-weighted, STOI, the pauses); then voxmake's
# speed.
# Usage: bench/voice_quality.sh [BUILD_DIR]
#   CPUS=all|model,...  (default all)   BITS=cal[,20,40,...] (default cal)   JOBS=4
#   SPEED=no: the quality part alone
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cpus=${CPUS:-all}
bits=${BITS:-cal}
jobs=${JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=()
for f in /usr/share/sounds/alsa/*.wav; do
  [ "$(basename "$f")" = Noise.wav ] || inputs+=("$f")
done
# espeak-ng in many voices, rates (-s, words a minute), pitches (-p, 0-99)
# and languages, so that the figures are not those of the few recordings
# the optimiser's weights were chosen on: name|voice|rate|pitch|text.
while IFS='|' read -r name voice rate pitch text; do
  espeak-ng -v "$voice" -s "$rate" -p "$pitch" -w "$work/espeak-$name.wav" "$text"
done <<'SENTENCES'
sentence|en|175|50|The quick brown fox jumps over the lazy dog, then sleeps in the sun.
numbers|en-us|140|50|Seven thousand, eight hundred and twelve samples per second.
german|de|175|50|Guten Morgen, wie geht es Ihnen heute?
shells|en+f3|160|70|She sells sea shells by the sea shore, and the shells she sells are surely seashells.
diskette|en-gb+m3|120|30|Please insert the second diskette into drive A and press any key to continue.
square|en-us+f2|200|50|Twelve thousand people gathered in the square to watch the fireworks at midnight.
woodchuck|en+klatt|150|50|How much wood would a woodchuck chuck if a woodchuck could chuck wood?
weather|en-us+m7|180|60|The weather tomorrow will be cloudy, with a chance of rain in the afternoon.
news|en+f4|110|85|Good evening, and welcome to the nine o'clock news.
french|fr|150|50|Bonjour, je voudrais un café et un croissant, s'il vous plaît.
spanish|es+f3|170|50|El perro de San Roque no tiene rabo porque Ramón Ramírez se lo ha cortado.
italian|it+m2|140|40|Buongiorno a tutti, oggi parliamo di musica e di computer.
dutch|nl+f5|160|50|Het regent pijpenstelen, dus ik blijf vandaag lekker binnen.
grandpa|en-us+grandpa|130|50|Back in my day, computers had a speaker that could only beep.
portuguese|pt+f1|190|65|O rato roeu a roupa do rei de Roma.
SENTENCES
inputs+=("$work"/espeak-*.wav)

i=0
for input in "${inputs[@]}"; do
  i=$((i + 1))
  mkdir -p "$work/run$i"
  "$build/bench/voice_quality" "$build/tools/voxmake" "$build/voxbeep" "$work/run$i" "$cpus" "$bits" "$input" \
    > "$work/run$i.out" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait
results=$work/results
cat "$work"/run?.out "$work"/run??.out 2>/dev/null > "$results"
grep ' s  converted' "$results"
echo
grep -v -e ' s  converted' -e '^DATA' -e '^SPREAD' -e '^LISTEN' "$results"
echo
echo "Mean SNR in dB over the ${#inputs[@]} files, each as narrow / wide: 300-3400 Hz, and 100-3900 Hz against"
echo "the recording through the speaker's 120 Hz high-pass (- : no figure):"
echo "  default: voxmake -P's file (the plain levels) as voxbeep plays it (WAV of the simulated speaker)"
echo "  ideal:   the same file at the n + 1 levels of floor(n*v/255), each held one sample period"
echo "  -p:      the file made with voxmake -p CPU[:BITS] (nearest real level), played"
echo "  -O:      the file made with voxmake -O CPU[:BITS] (the optimiser), played"
echo "  -O:n:    for cal, the file made with voxmake -O CPU:n, for the calibrated count n alone"
printf '%-5s %4s %5s %9s %13s %13s %13s %13s %13s\n' cpu bits n samples/s default ideal -p -O -O:n
awk '$1 == "DATA" {
       k = $2 " " $3; n[k] = $4; rate[k] += $5; count[k]++
       for (f = 6; f <= 15; f++) if ($f != "-") { sum[k, f] += $f; have[k, f]++ } }
     END { for (k in count) {
             split(k, p, " "); printf "%-5s %4s %5d %9.0f", p[1], p[2], n[k], rate[k] / count[k]
             for (f = 6; f <= 15; f += 2) {
               a = have[k, f] ? sprintf("%.1f", sum[k, f] / have[k, f]) : "-"
               b = have[k, f + 1] ? sprintf("%.1f", sum[k, f + 1] / have[k, f + 1]) : "-"
               printf " %13s", a " / " b }
             printf "\n" } }' "$results" | sort -k1,1 -k2,2n
echo
echo "What a listener hears of the -O file (voice_quality --listen, on the recording's time scale): the whole"
echo "band's A-weighted SNR up to the rendering's rate (mean, dB), STOI (mean), and where a file has pauses (its"
echo "leading and trailing quiet of 0.3 s or more) the loudest tone and the A-weighted level against the speech (max);"
echo "where the speech's A-weighted error lies (mean shares): in 300-3400 Hz, and at the sample rate and its multiples:"
printf '%-5s %4s %5s %8s %6s %6s %6s %7s %6s %6s\n' cpu bits n whole STOI pauses tone level band rate
awk '$1 == "LISTEN" {
       k = $2 " " $3; n[k] = $4; whole[k] += $5; stoi[k] += $6; band[k] += $10; rate[k] += $11; count[k]++
       if ($7 > 0) { paused[k]++; if (!(k in tone) || $8 > tone[k]) tone[k] = $8
                     if (!(k in level) || $9 > level[k]) level[k] = $9 } }
     END { for (k in count) {
             split(k, p, " "); printf "%-5s %4s %5d %8.1f %6.3f %6d", p[1], p[2], n[k], whole[k] / count[k], stoi[k] / count[k], paused[k]
             printf " %6s %7s", (k in tone) ? sprintf("%.1f", tone[k]) : "-", (k in level) ? sprintf("%.1f", level[k]) : "-"
             printf " %6.2f %6.2f\n", band[k] / count[k], rate[k] / count[k] } }' \
  "$results" | sort -k1,1 -k2,2n
echo
echo "The files made for the calibrated count n, played at n-2 .. n+2 (-p, -O and -O:n, narrow / wide):"
printf '%-5s %6s %5s %13s %13s %13s\n' cpu offset bits -p -O -O:n
awk '$1 == "SPREAD" {
       k = $2 " " $3; bits[k] = $4; count[k]++
       for (f = 5; f <= 10; f++) if ($f != "-") { sum[k, f] += $f; have[k, f]++ } }
     END { for (k in count) {
             split(k, p, " "); printf "%-5s %6s %5d", p[1], p[2], bits[k]
             for (f = 5; f <= 10; f += 2)
               printf " %13s", have[k, f] ? sprintf("%.1f / %.1f", sum[k, f] / have[k, f], sum[k, f + 1] / have[k, f + 1]) : "-"
             printf "\n" } }' "$results" | sort -k1,1 -k2,2n
echo

[ "${SPEED:-yes}" = no ] && exit 0
# voxmake's speed on ten minutes of 44.1 kHz stereo speech.
parts=()
for input in "${inputs[@]}"; do
  part=$work/part$((${#parts[@]} + 1)).wav
  sox "$input" -r 44100 -c 2 -b 16 "$part"
  parts+=("$part")
done
sox "${parts[@]}" "$work/once.wav"
seconds=$(soxi -D "$work/once.wav")
repeats=$(awk -v s="$seconds" 'BEGIN { print int(600 / s) }')
sox "$work/once.wav" "$work/long.wav" repeat "$repeats"
length=$(soxi -D "$work/long.wav")
# One thread, so that the figures are one core's (bench/voxmake_threads.sh
# has the scaling over threads).
for form in -P "-P --raw" "-p 286" "-O 8088:23" "-O 8088" "-O 386:161"; do
  start=$(date +%s.%N)
  "$build/tools/voxmake" -j 1 $form "$work/long.wav" "$work/long.vxb" > /dev/null
  end=$(date +%s.%N)
  awk -v l="$length" -v a="$start" -v b="$end" -v f="$form" \
    'BEGIN { printf "voxmake %-10s: %.0f s of 44.1 kHz stereo in %.2f s: %.0f s of audio per second\n", f, l, b - a, l / (b - a) }'
done
