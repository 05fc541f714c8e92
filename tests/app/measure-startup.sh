#!/bin/sh
# Start-up time of a dialog program to its shown window, and its peak memory, measured from
# outside: the program runs unchanged in its own Xvfb; the window counts as shown when the X
# server reports it viewable (xwininfo, package x11-utils). Peak memory is VmHWM once the
# window is up and the program has settled. Not a test: it prints figures.
#
#   tests/app/measure-startup.sh build/app/ostrel3-update [runs]
set -eu
program=$1
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
title="Vorla Ostrel 3 OS Update"

if [ "${OSTREL_IN_XVFB:-}" != 1 ]; then
  OSTREL_IN_XVFB=1 exec "$here/run-in-xvfb.sh" "$0" "$@"
fi
command -v xwininfo >/dev/null || { echo "needs xwininfo (apt-get install x11-utils)" >&2; exit 2; }

i=0
while [ "$i" -lt "$runs" ]; do
  start=$(date +%s%N)
  "$program" &
  pid=$!
  until xwininfo -name "$title" 2>/dev/null | grep -q "IsViewable"; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before showing its window" >&2; exit 1; }
    sleep 0.005
  done
  shown=$(date +%s%N)
  sleep 1
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "run $((i + 1)): shown after $(( (shown - start) / 1000000 )) ms, peak memory ${peak} kB"
  i=$((i + 1))
done
