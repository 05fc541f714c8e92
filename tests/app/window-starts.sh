#!/bin/sh
# Starts a window program with DISPLAY unset (its arguments name the display to use), waits
# until a window with the given title is viewable on $DISPLAY, then ends the program. Exit
# status 0 when the window came up; otherwise the program's own status (1 when it was 0), with
# its error output. Needs xwininfo (package x11-utils).
#
#   DISPLAY=:5 tests/app/window-starts.sh PROGRAM TITLE [ARGUMENTS...]
set -u
display=$DISPLAY
program=$1
title=$2
shift 2
err=$(mktemp)
env -u DISPLAY "$program" "$@" 2>"$err" &
pid=$!
tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 1200 ]; do
  if xwininfo -display "$display" -name "$title" 2>/dev/null | grep -q IsViewable; then
    kill "$pid"
    wait "$pid" 2>/dev/null
    rm -f "$err"
    exit 0
  fi
  tries=$((tries + 1))
  sleep 0.1
done
kill "$pid" 2>/dev/null
wait "$pid"
rc=$?
cat "$err" >&2
rm -f "$err"
[ "$rc" -eq 0 ] && rc=1
exit "$rc"
