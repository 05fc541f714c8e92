#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program. For now: the firmware container
# tool on the container built into every program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/tools/ostrel3-cab inspect build/resources/firmware.cab
