#!/usr/bin/env bash
# `cmake --install` into a scratch prefix installs exactly the files of
# installed_files.txt, and the installed programs start without the build
# tree: no run path into it, and each one answers from the prefix; none
# links SDL2 (voxbeep loads it when it opens the sound device), and trackcopy
# and voxinfo no sound library.
# Usage: install_tree.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; exit 1; }

(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$scratch/found"
LC_ALL=C sort "$here/installed_files.txt" >"$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/found"; then
    echo "FAIL: the installed files differ from installed_files.txt (- expected, + installed)"
    exit 1
fi

# A run path into the build or source tree would make the installed
# programs load libraries from there.
for program in "$prefix"/bin/*; do
    if readelf -d "$program" | grep -E 'R(UN)?PATH'; then
        echo "FAIL: $program carries a run path"
        exit 1
    fi
done

# SDL and its audio stack are loaded by the player alone, when it opens the
# sound device: no program starts with them.
for program in voxbeep trackcopy voxmake voxinfo; do
    if readelf -d "$prefix/bin/$program" | grep -q 'NEEDED.*libSDL2'; then
        echo "FAIL: $program links SDL2"
        exit 1
    fi
done
# Nor do the programs that neither render nor convert sound start with the
# sound libraries (voxmake reads, resamples and weighs sound with them).
for program in trackcopy voxinfo; do
    if readelf -d "$prefix/bin/$program" | grep -E 'NEEDED.*(libsoxr|libsndfile|libfftw3|libgomp)'; then
        echo "FAIL: $program links a sound library"
        exit 1
    fi
done

# Each program runs from the prefix, in an empty directory.
cd "$scratch"
status=0; "$prefix/bin/voxbeep" >out.txt 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q '^usage: voxbeep <voicefile> \[<bits>\]' out.txt; then
    echo "FAIL: installed voxbeep without arguments: status $status, output:"; cat out.txt; exit 1
fi
"$prefix/bin/voxmake" --help | grep -q '^usage: voxmake' || { echo "FAIL: installed voxmake --help"; exit 1; }
"$prefix/bin/voxinfo" "$prefix/share/voxbeep-trackcopy/hello-8088.vxb" | grep -q '^player: plays' \
    || { echo "FAIL: installed voxinfo on the installed sample"; exit 1; }

# Uninstalled as docs/installing.md says: the manifest's files, then the
# project's folders; nothing of the project is left.
xargs -d '\n' rm -f <"$build/install_manifest.txt"
rmdir "$prefix/share/doc/voxbeep-trackcopy/docs" "$prefix/share/doc/voxbeep-trackcopy" "$prefix/share/voxbeep-trackcopy" \
    || { echo "FAIL: the project's folders are not empty once the manifest's files are removed"; exit 1; }
left=$(cd "$prefix" && find . -type f -o -type l)
[ -z "$left" ] || { echo "FAIL: uninstalling left:"; echo "$left"; exit 1; }
echo "installed $(wc -l <"$scratch/found") files into a scratch prefix; the programs run from it; uninstalled, nothing is left"
