#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program against a virtual instrument: the
# demo (the program's window) when there is a display, otherwise the terminal front end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/app/ostrel3-update-demo "$@"
fi
if [ -x build/cli/ostrel3-update-cli ]; then
  exec build/cli/ostrel3-update-cli --virtual --yes
fi
exec build/tools/ostrel3-cab inspect build/resources/firmware.cab
