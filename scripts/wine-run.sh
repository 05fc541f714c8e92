#!/usr/bin/env bash
# Runs a Windows program under wine64: the emulator the Windows build gives CMake (ctest and
# the test discovery run every .exe through it).
#
#   wine-run.sh DEFAULT_WINEPREFIX PROGRAM.exe [ARGS...]
#   wine-run.sh DEFAULT_WINEPREFIX --init          (only makes the prefix)
#   wine-run.sh PREFIX --session COMMAND [ARGS...]
#
# WINEPREFIX, when set, wins over DEFAULT_WINEPREFIX (scripts/windows.sh gives each run a
# fresh one). The prefix is created on first use, once, even when many tests start at the
# same time. Wine's own diagnostics stay off unless WINEDEBUG is set.
#
# --session runs COMMAND (ctest, say) the way the Windows stage runs its suites
# (scripts/wine-session.sh): in PREFIX made afresh, with an X server of its own and one Wine
# server kept for the whole of COMMAND; both are stopped at the end, and COMMAND's exit status
# is the script's.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: wine-run.sh DEFAULT_WINEPREFIX PROGRAM [ARGS...]" >&2; exit 2; }
export WINEPREFIX
WINEPREFIX=$(realpath -m "${WINEPREFIX:-$1}")
[ "$2" = --session ] && WINEPREFIX=$(realpath -m "$1")
shift
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration, no Mono or Gecko download prompts when the prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
wine=${OSTREL_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")

if [ "$1" = --session ]; then
  shift
  [ $# -ge 1 ] || { echo "usage: wine-run.sh PREFIX --session COMMAND [ARGS...]" >&2; exit 2; }
  # shellcheck source=scripts/wine-session.sh
  . "$(dirname "$(realpath "$0")")/wine-session.sh"
  trap wine_session_stop EXIT
  wine_session_start "$WINEPREFIX"
  rc=0
  "$@" || rc=$?
  exit "$rc"
fi

# wine-run.sh PREFIX --init only makes the prefix (scripts/windows.sh does so before it
# starts the Wine server that it keeps for the whole run).
if [ ! -e "$WINEPREFIX/.ostrel-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -e "$WINEPREFIX/.ostrel-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    # wineboot returns before the registry is written out: wait for this prefix's server
    # (unless a kept one serves it: then it holds the registry).
    timeout 60 "$wineserver" -w || true
    touch "$WINEPREFIX/.ostrel-ready"
  fi
  flock -u 8
  exec 8>&-
fi
[ "$1" = --init ] && exit 0

# The first program of a Wine server starts Wine's services, which live as long as the server
# and hold that program's stdout open: whoever reads it (ctest, the test discovery) would wait
# for the server to end. So the server is started here, kept 30 s after its last program, and
# its services are started on /dev/null, once (scripts/windows.sh keeps one for its whole run).
exec 8>"$WINEPREFIX.lock"
flock 8
if "$wineserver" -p30 2>/dev/null; then
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
flock -u 8
exec 8>&-
# A program's text-mode stdout ends lines with CR LF; the test discovery reads the list of
# cases line by line and wants them bare.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    set -o pipefail
    "$wine" "$@" | tr -d '\r'
    exit
  fi
done
# Now and then, on a heavily loaded machine, Wine ends a program with status 1 within a few
# hundredths of a second and without a word: the program never ran (its tests print before
# anything else, and take several times as long). The cause is not found yet; such a start
# is said and made once more, and any other failure stands as it is.
now_ms() { date +%s%3N; }
rc=0
started=$(now_ms)
"$wine" "$@" || rc=$?
if [ "$rc" -eq 1 ] && [ $(($(now_ms) - started)) -lt 40 ]; then
  echo "wine-run.sh: $(basename "$1") ended with status 1 at once, without running; starting it again" >&2
  rc=0
  "$wine" "$@" || rc=$?
fi
[ "$rc" -eq 0 ] || echo "wine-run.sh: $(basename "$1") ended with status $rc" >&2
exit "$rc"
