#!/usr/bin/env bash
# The terminal program in a Wine prefix whose display driver cannot start (no X server, no
# null driver): the backend's hidden window cannot be made, and the program must say that USB
# notifications could not be started, at once, rather than wait and report no instrument.
#
#   cli-without-window.sh RUNNER DEFAULT_WINEPREFIX PROGRAM.exe
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: cli-without-window.sh RUNNER DEFAULT_WINEPREFIX PROGRAM" >&2; exit 2; }
runner=$1
prefix=$(realpath -m "${WINEPREFIX:-$2}")-nowindow
program=$3
export WINEPREFIX=$prefix
unset DISPLAY WAYLAND_DISPLAY
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
# A wait far longer than the test's time-out: only the failure to start may end this run.
"$runner" "$prefix" "$program" --wait 3600 --yes >"$out" 2>"$err" || status=$?
cat "$out" "$err"
fail() { echo "FAILED: $*"; exit 1; }
[ "$status" -eq 5 ] || fail "exit status $status, not 5 (USB not available)"
grep -q '^ERROR: USB is not available: USB notifications could not be started: ' "$err" ||
  fail "the failure to start USB notifications is not told"
! grep -q 'No Vorla Ostrel 3' "$out" "$err" || fail "told that no instrument was found"
echo "PASSED"
