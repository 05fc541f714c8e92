#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program. By default against a virtual
# instrument: the demo (the program's window) when there is a display, otherwise the terminal
# front end. With --real as the first argument: the program itself on a real instrument.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
have_display=""
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  have_display=1
fi
if [ "${1:-}" = "--real" ]; then
  shift
  [ -n "$have_display" ] && exec build/app/ostrel3-update
  exec build/cli/ostrel3-update-cli "$@"
fi
[ -n "$have_display" ] && exec build/app/ostrel3-update-demo "$@"
exec build/cli/ostrel3-update-cli --virtual --yes "$@"
