# shellcheck shell=bash
# The Windows suites' Wine session, sourced by scripts/windows.sh (its tests stage),
# scripts/wine-run.sh (--session) and so scripts/soak.sh (-w):
#
#   . scripts/wine-session.sh
#   wine_session_start PREFIX     # PREFIX made afresh, an X server, one kept Wine server
#   ...                           # ctest and anything else under Wine
#   wine_session_stop             # both servers stopped (also right for a trap on EXIT)
#
# wine_session_start exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES and DISPLAY (unset when
# Xvfb gave no display) and sets wine and wineserver to the programs it uses. PREFIX-nodisplay,
# the null-display sibling the driver suites run in (tests/windriver/without-display.sh), is
# made afresh too, and its own server is stopped with the session's.

wine_session_start() {
  local prefix line
  prefix=$(realpath -m "$1")
  wine=${OSTREL_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
  wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
  export WINEPREFIX=$prefix WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  rm -rf "$prefix" "$prefix.lock" "$prefix-nodisplay" "$prefix-nodisplay.lock" "$prefix-nodisplay.setup.lock"
  wine_session_xvfb=""
  # Xvfb picks a free display and writes its number to the pipe, beside its process id.
  local display=""
  exec 7< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  for _ in 1 2; do
    read -r line <&7 || break
    case "$line" in
      pid\ *) wine_session_xvfb=${line#pid } ;;
      *) display=$line ;;
    esac
  done
  exec 7<&-
  if [ -n "$display" ]; then export DISPLAY=":$display"; else unset DISPLAY; fi
  "$(dirname "${BASH_SOURCE[0]}")/wine-run.sh" "$prefix" --init
  "$wineserver" -p
  # The first program of a server starts Wine's services (and the desktop), which then live as
  # long as the server and keep that program's stdout open: start them here, on /dev/null, or
  # ctest would wait for the end of a test's output until the end of the run.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# shellcheck disable=SC2317 # often run by a trap
wine_session_stop() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX-nodisplay "$wineserver" -k 2>/dev/null || true
  if [ -n "${wine_session_xvfb:-}" ]; then kill "$wine_session_xvfb" 2>/dev/null || true; fi
  wine_session_xvfb=""
}
