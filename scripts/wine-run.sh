#!/usr/bin/env bash
# Runs a Windows program under wine64: the emulator the Windows build gives CMake (ctest and
# the test discovery run every .exe through it).
#
#   wine-run.sh DEFAULT_WINEPREFIX PROGRAM.exe [ARGS...]
#
# WINEPREFIX, when set, wins over DEFAULT_WINEPREFIX (scripts/windows.sh gives each run a
# fresh one). The prefix is created on first use, once, even when many tests start at the
# same time. Wine's own diagnostics stay off unless WINEDEBUG is set.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: wine-run.sh DEFAULT_WINEPREFIX PROGRAM [ARGS...]" >&2; exit 2; }
export WINEPREFIX
WINEPREFIX=$(realpath -m "${WINEPREFIX:-$1}")
shift
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration, no Mono or Gecko download prompts when the prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
wine=${OSTREL_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}

if [ ! -e "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    # wineboot returns before the registry is written out: wait for this prefix's server.
    WINEPREFIX=$WINEPREFIX "$(dirname "$wine")/wineserver" -w || true
  fi
  flock -u 8
  exec 8>&-
fi
# A program's text-mode stdout ends lines with CR LF; the test discovery reads the list of
# cases line by line and wants them bare.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    set -o pipefail
    "$wine" "$@" | tr -d '\r'
    exit
  fi
done
exec "$wine" "$@"
