#!/bin/sh
# Runs a program in an X server of its own: a fresh Xvfb on a display number it picks itself,
# so that GUI tests need no display and can run side by side. The system and session buses
# point nowhere, so that nothing reaches the machine's real login manager; a test that wants
# one starts its own. -noreset: the server stays up between clients (a reset refuses
# connections for a moment).
set -u

tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tries=0
while [ ! -s "$tmp/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "run-in-xvfb: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done

rc=0
DISPLAY=":$(head -n 1 "$tmp/display")" NO_AT_BRIDGE=1 GIO_USE_VFS=local \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-system-bus" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-session-bus" \
  "$@" || rc=$?
exit "$rc"
