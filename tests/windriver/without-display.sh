#!/usr/bin/env bash
# Runs a test under Wine with Wine's null display driver: windows (the backend's hidden one)
# exist and take messages without any X server, so that many tests can run at once.
#
#   without-display.sh RUNNER DEFAULT_WINEPREFIX PROGRAM.exe [ARGS...]
#
# RUNNER is scripts/wine-run.sh. The Wine prefix is the one the runner would use, with
# "-nodisplay" appended; it is made (once, even when many tests start together) with the
# null driver set in its registry.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: without-display.sh RUNNER DEFAULT_WINEPREFIX PROGRAM [ARGS...]" >&2; exit 2; }
runner=$1
prefix=$(realpath -m "${WINEPREFIX:-$2}")-nodisplay
shift 2
export WINEPREFIX=$prefix
unset DISPLAY WAYLAND_DISPLAY

if [ ! -e "$prefix/.null-display" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.setup.lock"
  flock 9
  if [ ! -e "$prefix/.null-display" ]; then
    "$runner" "$prefix" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
    # reg returns before the registry is written out: wait for this prefix's server.
    wine=${OSTREL_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
    WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -w || true
    touch "$prefix/.null-display"
  fi
  flock -u 9
  exec 9>&-
fi
exec "$runner" "$prefix" "$@"
