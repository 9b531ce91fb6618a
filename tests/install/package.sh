#!/usr/bin/env bash
# The Debian package end to end: cpack builds it, dpkg -x unpacks it into a
# scratch root, and the unpacked programs play the unpacked sample to a WAV
# file, copy a disk image and make a voice file, with nothing of the build
# tree. Skips (status 77) where the Debian tools are missing.
# Usage: package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps file readelf; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (the Debian package needs dpkg-dev, file and binutils)"
        exit 77
    fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Made in the scratch folder, so that a run leaves nothing in the build tree.
cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 \
    || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
debs=("$scratch"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "made $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = voxbeep-trackcopy ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libsdl2 libsndfile libsoxr; do
    grep -q "\\b$library" <<<"$depends" || fail "Depends does not name $library"
done

# The same files as cmake --install, under /usr, the licence named as
# Debian names it.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./usr/\(.*[^/]\)$|\1|p' | LC_ALL=C sort >"$scratch/found"
sed 's|doc/voxbeep-trackcopy/LICENSE$|doc/voxbeep-trackcopy/copyright|' "$here/installed_files.txt" \
    | LC_ALL=C sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/found" || fail "the package's files differ (- expected, + packaged)"

root=$scratch/root
dpkg -x "$deb" "$root"
usr=$root/usr
cd "$scratch"

# The sample at 23 steps a sample: the 8088's count for 8000 samples a
# second, so no calibration, and a WAV about as long as the sample.
status=0
PC_SPEAKER=$scratch/hello.wav "$usr/bin/voxbeep" "$usr/share/voxbeep-trackcopy/hello-8088.vxb" 23 </dev/null \
    >voxbeep.out 2>&1 || status=$?
cat voxbeep.out
[ "$status" -eq 0 ] || fail "installed voxbeep on the installed sample: status $status"
samples=$("$usr/bin/voxinfo" "$usr/share/voxbeep-trackcopy/hello-8088.vxb" | sed -n 's/^player: plays \([0-9]*\) samples.*/\1/p')
[ -n "$samples" ] && [ "$samples" -gt 0 ] || fail "installed voxinfo found no samples in the installed sample"
[ "$(head -c 4 hello.wav)" = RIFF ] || fail "hello.wav is not a WAV file"
# 48000 frames of 2 bytes a second; at least half the sample's 8000/s length.
wav_bytes=$(stat -c %s hello.wav)
[ "$wav_bytes" -gt $((samples * 6)) ] || fail "hello.wav has $wav_bytes bytes for $samples samples"
echo "voxbeep rendered $wav_bytes bytes of WAV for $samples samples"

"$usr/bin/voxmake" --help >voxmake.out || fail "installed voxmake --help: status $?"
grep -q '^usage: voxmake' voxmake.out || fail "installed voxmake --help printed no usage line"
# -p times voxbeep on voxmake's own simulated PC: nothing to find on disk.
"$usr/bin/voxmake" -p 8088:23 hello.wav remade.vxb || fail "installed voxmake -p 8088:23"
"$usr/bin/voxinfo" remade.vxb >/dev/null || fail "installed voxinfo on voxmake's file"

# trackcopy copies one image onto another. In a session of its own it has no
# controlling terminal, so each Return comes from standard input, its end
# counting as one.
head -c 1228800 /dev/urandom >old.img
truncate -s 1228800 new.img
status=0
PC_DRIVE_A=old.img,new.img PC_DRIVE_C=$scratch PC_SPEAKER=none setsid -w "$usr/bin/trackcopy" </dev/null >trackcopy.out 2>&1 \
    || status=$?
[ "$status" -eq 0 ] || { cat trackcopy.out; fail "installed trackcopy: status $status"; }
cmp old.img new.img || fail "installed trackcopy: the new image differs from the old"
grep -q 'ALL DONE!' trackcopy.out || fail "installed trackcopy did not report ***ALL DONE!"
echo "the unpacked package plays, converts, describes and copies"
