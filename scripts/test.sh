#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build, then a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (any finding fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)

# A compiler cache keyed on paths relative to the tree: a second run, or a fresh clone in
# another folder, recompiles only what changed.
export CCACHE_BASEDIR="$PWD"
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

# Warnings are errors here (OSTREL_WERROR), not in a packager's or a user's build.
echo "== build (Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build (address,undefined sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined \
      -DOSTREL_BUILD_BENCHMARKS=OFF -DOSTREL_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under the sanitizers"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== build (thread sanitizer: the tests labelled tsan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread \
      -DOSTREL_BUILD_BENCHMARKS=OFF -DOSTREL_WERROR=ON >/dev/null
# Only the suites labelled tsan are built with ThreadSanitizer (the target tsan-suites).
cmake --build build-tsan -j "$jobs" --target tsan-suites
echo "== tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

# The fuzz targets (fuzz/, clang's libFuzzer): built in their own tree, each run for 30 s over
# its corpus; a crash, leak, sanitizer report or slow input fails CI. (Longer: scripts/fuzz.sh.)
echo "== fuzz targets (30 s each, one per core)"
scripts/fuzz.sh -t 30 -j "$jobs"

echo "== Debian package: build, lintian, install, run"
# Built from a copy of the tree in a temporary folder (dpkg-buildpackage writes the packages
# beside the source tree), from scratch: nothing of the builds above is reused. The tests
# ran above, so the package's own run of them is skipped.
pkg_start=$SECONDS
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
mkdir "$pkg/src"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - -f - | tar -x -C "$pkg/src" -f -
(cd "$pkg/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b >"$pkg/build.log" 2>&1) ||
  { tail -n 50 "$pkg/build.log"; exit 1; }
lintian --fail-on error,warning "$pkg"/*.changes
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$pkg"/ostrel3-update_*.deb "$pkg"/ostrel3-cab_*.deb
/usr/bin/ostrel3-update-cli --virtual --instant --yes
man -w ostrel3-update ostrel3-update-cli ostrel3-cab
appstreamcli validate --no-net /usr/share/metainfo/com.tavrin.ostrel3_update.metainfo.xml
desktop-file-validate /usr/share/applications/ostrel3-update.desktop
echo "== Debian package: done in $((SECONDS - pkg_start)) s"

# The Windows build of the same tree (scripts/windows.sh): its dependencies built from Debian's
# sources (cached outside the tree), the cross build, every suite that runs on Windows under
# Wine, and the installer, installed under Wine and its terminal program run once.
echo "== Windows: cross build, tests under Wine, installer"
scripts/windows.sh
