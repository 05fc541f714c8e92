#!/usr/bin/env bash
# The Windows window program (the demo: the same dialog over the virtual instrument) in German
# under Wine, in an X server of its own: its title, status line and button come from the
# catalogs in the language of the user's locale. The probe reads the window through the
# system's 8-bit window calls, which carry German but not Japanese; the terminal program's
# test covers Japanese.
#
#   windows-window-language.sh DEMO.exe PROBE.exe EMULATOR...
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: windows-window-language.sh DEMO.exe PROBE.exe EMULATOR..." >&2; exit 2; }
if [ -z "${OSTREL_LANGUAGE_IN_X:-}" ]; then
  export OSTREL_LANGUAGE_IN_X=1
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$@"
fi
demo=$1 probe=$2
shift 2
emulator=("$@")
failures=0

# check LOCALE TITLE STATUS BUTTON
check() {
  local locale=$1 title=$2 status=$3 button=$4
  export LC_ALL=$locale
  unset LANGUAGE LANG LC_MESSAGES
  "${emulator[@]}" "$demo" 2>/dev/null &
  local pid=$! ok=1
  # The first start of a Wine prefix takes a while: the ceilings are generous.
  "${emulator[@]}" "$probe" wait-enabled "$title" "$button" 240 || ok=0
  [ "$ok" -eq 0 ] || "${emulator[@]}" "$probe" wait "$title" "$status" 30 || ok=0
  "${emulator[@]}" "$probe" close "$title" 2>/dev/null || true
  # Closed while idle, the demo ends at once; one that does not is a failure of its own.
  local ended=0
  for _ in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || { ended=1; break; }
    sleep 1
  done
  if [ "$ended" -eq 0 ]; then
    kill "$pid" 2>/dev/null || true
    echo "FAILED: $locale: the window did not end when closed"
    ok=0
  fi
  wait "$pid" 2>/dev/null || true
  if [ "$ok" -eq 1 ]; then echo "$locale: the window speaks it"; else echo "FAILED: $locale"; failures=$((failures + 1)); fi
}

check de_DE.UTF-8 "Vorla Ostrel 3 OS-Update" "Ihr aktuelles OS ist v3.12." "Update"
[ "$failures" -eq 0 ] || exit 1
echo "PASSED"
