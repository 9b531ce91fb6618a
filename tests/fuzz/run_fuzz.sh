#!/usr/bin/env bash
# Runs the voice file fuzzer over the committed seeds and the large seeds that
# make_seeds.py writes (near and past the 65000-byte block and the 199-entry
# list), in a working corpus of its own that is deleted at the end. Crashes
# are kept in the current directory (libFuzzer's crash-* files).
# Usage: run_fuzz.sh FUZZER [libFuzzer options...], for example
#   run_fuzz.sh build/fuzz/tests/fuzz/voice_file_fuzz -max_total_time=30
#   run_fuzz.sh build/fuzz/tests/fuzz/voice_file_fuzz -runs=10000000 -print_final_stats=1
set -euo pipefail
fuzzer=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/voice_file_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/seeds"
cp "$here"/corpus/* "$work/seeds/"
python3 "$here/make_seeds.py" "$work/seeds"
# A LIST entry may be 65535 bytes: room for one such block and its table.
"$fuzzer" -max_len=66000 -timeout=20 "$@" "$work/corpus" "$work/seeds"
