#!/usr/bin/env bash
# Makes the Windows setup from a Windows build with makensis.
#
#   make-setup.sh BUILD
#
# BUILD is the Windows build folder (scripts/windows.sh: build-windows). It leaves
# ostrel3-update-setup-<version>.exe there.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: make-setup.sh BUILD" >&2; exit 2; }
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-setup.sh: $build/CMakeCache.txt names no project version" >&2; exit 1; }

rm -f "$build/ostrel3-update-setup-$version.exe"
makensis -V2 -DOSTREL_VERSION="$version" -DOSTREL_SOURCE_DIR="$tree" -DOSTREL_BUILD_DIR="$build" \
         -DOSTREL_OUTPUT_DIR="$build" "$here/ostrel3-update.nsi"
setup=$build/ostrel3-update-setup-$version.exe
[ -f "$setup" ] || { echo "make-setup.sh: makensis made no $setup" >&2; exit 1; }
echo "   $(basename "$setup"): $(stat -c %s "$setup") bytes"
