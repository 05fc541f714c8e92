#!/bin/sh
# Start-up time of a dialog program to its shown window, and its peak memory, measured from
# outside: the program runs unchanged in its own Xvfb; the window counts as shown when the X
# server reports it viewable (xwininfo, package x11-utils). Peak memory is VmHWM once the
# window is up and the program has settled (SETTLE seconds, default 3: long enough for the
# demo's instrument to arrive and be read). Not a test: it prints figures, then a summary.
# With AGAINST=PROGRAM (or, when not set, the empty dialog built beside the tests,
# build/tests/app/ostrel-empty-dialog, if it is there) the same is measured for that program,
# run after run in turn, and the differences of the medians are printed last. AGAINST_ARGS
# are its arguments: AGAINST_ARGS=--text makes the empty dialog show one line of text, the
# floor for any window with words in it (fonts and text layout loaded).
#
#   tests/app/measure-startup.sh build/app/ostrel3-update [runs] [-- program arguments]
#   tests/app/measure-startup.sh build/app/ostrel3-update-demo 5
#   AGAINST=none tests/app/measure-startup.sh build/app/ostrel3-update 7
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

against=${AGAINST:-}
if [ -z "$against" ]; then
  for candidate in "$(dirname "$program")/../tests/app/ostrel-empty-dialog" \
                   "$(dirname "$program")/ostrel-empty-dialog"; do
    [ -x "$candidate" ] && against=$candidate && break
  done
fi
[ "$against" = none ] && against=""

# One start of a program: prints "<ms to shown> <peak kB> <ms on a CPU until shown>".
measure() {
  start=$(date +%s%N)
  "$@" &
  pid=$!
  until xwininfo -name "$title" 2>/dev/null | grep -q "IsViewable"; do
    kill -0 "$pid" 2>/dev/null || { echo "$1 ended before showing its window" >&2; exit 1; }
    sleep 0.005
  done
  shown=$(( ($(date +%s%N) - start) / 1000000 ))
  # The main thread's time on a CPU until then (schedstat, in ns): the work the window waited
  # for, much less disturbed than the clock by whatever else the machine is doing.
  cpu=$(awk '{ printf "%d", $1 / 1000000 }' "/proc/$pid/schedstat")
  sleep "$settle"
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$shown $peak $cpu"
}

# The first client of a fresh X server pays one-off costs that are not the program's (some
# 50 MB more and hundreds of ms later, whichever program it is): one start first, not counted.
if [ -n "$against" ]; then
  # shellcheck disable=SC2086 # the yardstick's arguments are words
  measure "$against" ${AGAINST_ARGS:-} >/dev/null
else
  measure "$program" "$@" >/dev/null
fi

times=""
peaks=""
cpus=""
otherTimes=""
otherPeaks=""
otherCpus=""
i=0
while [ "$i" -lt "$runs" ]; do
  set -- $(measure "$program" "$@") "$@"
  shown=$1
  peak=$2
  cpu=$3
  shift 3
  echo "run $((i + 1)): shown after ${shown} ms (main thread on a CPU ${cpu} ms), peak memory ${peak} kB"
  times="$times $shown"
  peaks="$peaks $peak"
  cpus="$cpus $cpu"
  if [ -n "$against" ]; then
    # shellcheck disable=SC2086 # the yardstick's arguments are words
    result=$(measure "$against" ${AGAINST_ARGS:-})
    oShown=${result%% *}
    rest=${result#* }
    oPeak=${rest%% *}
    oCpu=${rest#* }
    echo "run $((i + 1)) of $(basename "$against"): shown after ${oShown} ms (main thread on a CPU ${oCpu} ms), peak memory ${oPeak} kB"
    otherTimes="$otherTimes $oShown"
    otherPeaks="$otherPeaks $oPeak"
    otherCpus="$otherCpus $oCpu"
  fi
  i=$((i + 1))
done

median() {
  printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
summary() {
  printf '%s\n' $2 | sort -n | awk -v what="$1" -v unit="$3" '
    { v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s: median %s %s (min %s, max %s, %d runs)\n", what, m, unit, v[1], v[NR], NR }'
}
summary "shown after" "$times" ms
summary "main thread on a CPU until shown" "$cpus" ms
summary "peak memory" "$peaks" kB
if [ -n "$against" ]; then
  name=$(basename "$against")${AGAINST_ARGS:+ $AGAINST_ARGS}
  summary "$name shown after" "$otherTimes" ms
  summary "$name main thread on a CPU until shown" "$otherCpus" ms
  summary "$name peak memory" "$otherPeaks" kB
  awk -v a="$(median "$times")" -v b="$(median "$otherTimes")" -v pa="$(median "$peaks")" -v pb="$(median "$otherPeaks")" \
      -v ca="$(median "$cpus")" -v cb="$(median "$otherCpus")" -v name="$name" \
      'BEGIN { printf "beside %s: %+d ms later (main thread %+d ms more on a CPU), %+.1f MB more peak memory (medians)\n",
               name, a - b, ca - cb, (pa - pb) / 1024 }'
fi
