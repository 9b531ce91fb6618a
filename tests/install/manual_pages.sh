#!/usr/bin/env bash
# Every manual page formats with no warning from groff's man macros (all
# warnings on) nor from man itself.
# Usage: manual_pages.sh MAN_DIR
set -uo pipefail
if ! command -v groff >/dev/null; then
    echo "SKIP: groff is not installed"
    exit 77
fi
failed=0
for page in "$1"/*.[1-9]; do
    warnings=$(
        groff -man -ww -z "$page" 2>&1
        if command -v man >/dev/null; then MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null; fi
    )
    if [ -n "$warnings" ]; then
        echo "FAIL: $(basename "$page"):"
        echo "$warnings"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "every page formats cleanly"
exit "$failed"
