#!/usr/bin/env bash
# Makes the Windows setup from a Windows build: the programs stripped (their symbols kept aside
# for crash reports, not installed), then makensis.
#
#   make-setup.sh BUILD
#
# BUILD is the Windows build folder (scripts/windows.sh: build-windows). It leaves there:
#   ostrel3-update-setup-<version>.exe   the setup
#   setup/programs/                      the programs the setup installs (stripped)
#   symbols/<program>.exe.debug          what stripping took out of each program (the symbol
#                                        table, and the debugging information of what has
#                                        some): give it to gdb with a crash's addresses
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: make-setup.sh BUILD" >&2; exit 2; }
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
host=x86_64-w64-mingw32
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-setup.sh: $build/CMakeCache.txt names no project version" >&2; exit 1; }
programs=(app/ostrel3-update.exe cli/ostrel3-update-cli.exe tools/ostrel3-cab.exe)

stage=$build/setup
rm -rf "$stage"
mkdir -p "$stage/programs" "$build/symbols"

# --- the programs: stripped, their symbols aside ------------------------------------------
for program in "${programs[@]}"; do
  name=$(basename "$program")
  "$host-objcopy" --only-keep-debug "$build/$program" "$build/symbols/$name.debug"
  "$host-objcopy" --strip-all --add-gnu-debuglink="$build/symbols/$name.debug" \
    "$build/$program" "$stage/programs/$name"
  printf '   %-24s %9d bytes, stripped %9d\n' "$name" "$(stat -c %s "$build/$program")" \
    "$(stat -c %s "$stage/programs/$name")"
done

# --- the setup -----------------------------------------------------------------------------
rm -f "$build/ostrel3-update-setup-$version.exe"
makensis -V2 -DOSTREL_VERSION="$version" -DOSTREL_SOURCE_DIR="$tree" -DOSTREL_BUILD_DIR="$build" \
         -DOSTREL_PROGRAM_DIR="$stage/programs" -DOSTREL_OUTPUT_DIR="$build" "$here/ostrel3-update.nsi"
setup=$build/ostrel3-update-setup-$version.exe
[ -f "$setup" ] || { echo "make-setup.sh: makensis made no $setup" >&2; exit 1; }
echo "   $(basename "$setup"): $(stat -c %s "$setup") bytes"
