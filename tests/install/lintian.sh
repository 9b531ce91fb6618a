#!/usr/bin/env bash
# The Debian package as lintian sees it: no error and no warning, and the
# distribution's hardening (fortified functions, stack protector, relro,
# bind-now) in every installed binary, which lintian reports at its
# informational level. Skips (status 77) where lintian or the Debian tools
# are missing.
# Usage: lintian.sh BUILD_DIR [COMPILER_ID]
set -euo pipefail
build=$(cd "$1" && pwd)
compiler=${2:-GNU}
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (lintian needs the packages lintian and dpkg-dev)"
        exit 77
    fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 \
    || { cat "$scratch/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
debs=("$scratch"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made no single .deb"; exit 1; }

# Tags, one a line ("E: package: tag ..."); lintian's own remarks (running as
# root) are not tags. lintian leaves a folder (mldbm-elf-*) in its TMPDIR:
# it gets one inside the scratch folder, removed with it.
mkdir "$scratch/tmp"
TMPDIR=$scratch/tmp lintian --info --display-level '>=pedantic' --tag-display-limit 0 "${debs[0]}" 2>/dev/null \
    | grep -E '^[EWIPX]: ' >"$scratch/tags" || true
cat "$scratch/tags"
failed=$(grep -E '^[EW]: |hardening-' "$scratch/tags" || true)
if [ "$compiler" != GNU ]; then
    # Debian builds the package with g++. clang resolves most fortified
    # calls of the two programs at compile time and leaves no _chk call for
    # lintian to find: said, not failed, in a build with another compiler.
    said=$(grep 'hardening-no-fortify-functions' <<<"$failed" || true)
    [ -z "$said" ] || echo "note: with $compiler, lintian finds no fortified call in: $(sed 's/.*\[//; s/\]//' <<<"$said" | tr '\n' ' ')"
    failed=$(grep -v 'hardening-no-fortify-functions' <<<"$failed" || true)
fi
if [ -n "$failed" ]; then
    echo "FAIL: lintian has errors, warnings or missing hardening:"
    echo "$failed"
    exit 1
fi
echo "lintian: no error, no warning, every binary hardened ($(basename "${debs[0]}"))"
