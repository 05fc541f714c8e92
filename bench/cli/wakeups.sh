#!/bin/sh
# Wake-ups per second of ostrel3-update-cli while it waits for an instrument: the context
# switches of all its threads (voluntary and not, /proc/PID/task/*/status) over a period,
# divided by its length. Not a test: it prints figures.
#
#   bench/cli/wakeups.sh build/cli/ostrel3-update-cli [seconds] [-- program arguments]
# Without arguments after --, the program waits for a real instrument over USB (libusb) for
# an hour; give e.g. "-- --virtual=held-by-other-program --wait 3600" to wait on the
# virtual bus instead.
set -eu
program=$1
shift
seconds=10
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  seconds=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
[ $# -eq 0 ] && set -- --wait 3600

switches() {
  total=0
  for status in /proc/"$1"/task/*/status; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$status" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}

"$program" "$@" </dev/null >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
sleep 2  # start-up and the first device scans are not waiting
kill -0 "$pid" 2>/dev/null || { echo "the program ended before the measurement" >&2; exit 1; }
before=$(switches "$pid")
threads=$(ls /proc/"$pid"/task | wc -l)
sleep "$seconds"
after=$(switches "$pid")
awk -v a="$after" -v b="$before" -v s="$seconds" -v t="$threads" -v args="$*" \
  'BEGIN { printf "waiting (%s): %.1f wake-ups/s over %d s, %d threads\n", args, (a - b) / s, s, t }'
