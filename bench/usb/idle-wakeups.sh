#!/bin/sh
# How often the programs wake while they wait for an instrument on the libusb path: both run
# under umockdev on an emulated bus that holds one root hub and no instrument (the window
# program under Xvfb), and the context switches of each thread (/proc/PID/task/*/status,
# voluntary and not) are counted over a period. Not a test: it prints figures, the program's
# total first, then each thread that woke at all.
#
#   bench/usb/idle-wakeups.sh [-b build] [-s seconds] [cli|window]...
#
# Needs umockdev-run, and xvfb-run for the window program. Without a program named, both run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# thread id, name and switches, one thread a line
threads() {
  for task in /proc/"$1"/task/*; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$task/status" 2>/dev/null) || continue
    tid=${task##*/}
    name=$(tr ' ' '_' <"$task/comm" 2>/dev/null || echo '?')
    [ "$tid" = "$1" ] && name="$name(main)"
    printf '%s %s %s\n' "$tid" "$name" "$n"
  done
}

# Runs inside the testbed: starts the program given, measures it, ends it.
if [ "${1:-}" = --measure ]; then
  seconds=$2
  label=$3
  shift 3
  "$@" </dev/null >/dev/null 2>&1 &
  pid=$!
  # Killed outright: how the program ends is not measured here.
  trap 'kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
  sleep 3 # start-up and the first device scans are not waiting
  kill -0 "$pid" 2>/dev/null || { echo "$label: the program ended before the measurement" >&2; exit 1; }
  threads "$pid" >"$TMPDIR_WAKEUPS/before"
  sleep "$seconds"
  threads "$pid" >"$TMPDIR_WAKEUPS/after"
  awk -v s="$seconds" -v label="$label" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; total += d; if (d > 0) woke[$1 " " $2] = d; count++ }
    END {
      printf "%s: %.2f wake-ups/s over %d s, %d threads\n", label, total / s, s, count
      for (t in woke) printf "  thread %s: %.2f/s\n", t, woke[t] / s
    }' "$TMPDIR_WAKEUPS/before" "$TMPDIR_WAKEUPS/after"
  trap - EXIT
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  exit 0
fi

build=build
seconds=30
while getopts b:s: option; do
  case $option in
    b) build=$OPTARG ;;
    s) seconds=$OPTARG ;;
    *) echo "usage: $0 [-b build] [-s seconds] [cli|window]..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] && set -- cli window
bus=$here/one-hub.umockdev

TMPDIR_WAKEUPS=$(mktemp -d)
export TMPDIR_WAKEUPS
trap 'rm -rf "$TMPDIR_WAKEUPS"' EXIT
for which in "$@"; do
  case $which in
    cli)
      umockdev-run -d "$bus" -- "$0" --measure "$seconds" "ostrel3-update-cli --wait" \
        "$build/cli/ostrel3-update-cli" --wait 3600 ;;
    window)
      # Nothing of the window may reach the machine's login manager.
      DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/ostrel-wakeups \
        xvfb-run -a umockdev-run -d "$bus" -- "$0" --measure "$seconds" "ostrel3-update (window)" \
        "$build/app/ostrel3-update" ;;
    *) echo "$0: no program $which (cli or window)" >&2; exit 2 ;;
  esac
done
