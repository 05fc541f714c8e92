#!/bin/sh
# Start-up time of a dialog program to its shown window, and its peak memory, measured from
# outside: the program runs unchanged in its own Xvfb; the window counts as shown when the X
# server reports it viewable (xwininfo, package x11-utils). Peak memory is VmHWM once the
# window is up and the program has settled (SETTLE seconds, default 3: long enough for the
# demo's instrument to arrive and be read). Not a test: it prints figures, then a summary.
#
#   tests/app/measure-startup.sh build/app/ostrel3-update [runs] [-- program arguments]
#   tests/app/measure-startup.sh build/app/ostrel3-update-demo 5
set -eu
program=$1
shift
runs=5
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  runs=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
settle=${SETTLE:-3}
here=$(cd "$(dirname "$0")" && pwd)
title="Vorla Ostrel 3 OS Update"

if [ "${OSTREL_IN_XVFB:-}" != 1 ]; then
  if [ $# -gt 0 ]; then
    OSTREL_IN_XVFB=1 exec "$here/run-in-xvfb.sh" "$0" "$program" "$runs" -- "$@"
  fi
  OSTREL_IN_XVFB=1 exec "$here/run-in-xvfb.sh" "$0" "$program" "$runs"
fi
command -v xwininfo >/dev/null || { echo "needs xwininfo (apt-get install x11-utils)" >&2; exit 2; }

times=""
peaks=""
i=0
while [ "$i" -lt "$runs" ]; do
  start=$(date +%s%N)
  "$program" "$@" &
  pid=$!
  until xwininfo -name "$title" 2>/dev/null | grep -q "IsViewable"; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before showing its window" >&2; exit 1; }
    sleep 0.005
  done
  shown=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep "$settle"
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "run $((i + 1)): shown after ${shown} ms, peak memory ${peak} kB"
  times="$times $shown"
  peaks="$peaks $peak"
  i=$((i + 1))
done

summary() {
  printf '%s\n' $2 | sort -n | awk -v what="$1" -v unit="$3" '
    { v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s: median %s %s (min %s, max %s, %d runs)\n", what, m, unit, v[1], v[NR], NR }'
}
summary "shown after" "$times" ms
summary "peak memory" "$peaks" kB
