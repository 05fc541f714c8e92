#!/usr/bin/env bash
# The Windows build of the same tree: cross-compiled with MinGW-w64 (posix threads) and
# tested under Wine.
#
#   1. packages   the cross compiler, Wine, NSIS, Xvfb... from apt, those that are missing
#   2. deps       wxMSW 3.2 (static), zlib, libpng, expat from Debian's own source packages,
#                 googletest from /usr/src/googletest, nlohmann-json's headers; built static
#                 for x86_64-w64-mingw32 into a prefix outside the tree, reused while the
#                 pinned versions, the compiler and this stage's text stay the same
#   3. build      the tree in build-windows/ with cmake/toolchains/mingw-w64-x86_64.cmake
#   4. tests      ctest under wine64, in a Wine prefix of its own
#   5. installer  the setup (installer/windows/make-setup.sh), then its test under Wine
#                 (installer/windows/test-setup.sh: installed, run, uninstalled)
#
# Environment: OSTREL_WINDOWS_CACHE (default ~/.cache/ostrel3-update/windows) holds the
# dependency prefixes (deps-<key>, deps-current is the last one built); OSTREL_WINDOWS_JOBS
# (default: nproc) the parallel jobs; OSTREL_SIGN_PKCS12 and OSTREL_SIGN_PASSWORD_FILE the
# release's signing certificate (installer/windows/make-setup.sh). Options: --deps-only stops
# after the dependency stage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

deps_only=0
for arg in "$@"; do
  case "$arg" in
    --deps-only) deps_only=1 ;;
    -h|--help) sed -n "2,/^set -euo/{/^#/p}" "$0" | sed "s/^# \{0,1\}//"; exit 0 ;;
    *) echo "windows.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

jobs=${OSTREL_WINDOWS_JOBS:-$(nproc)}
cache=${OSTREL_WINDOWS_CACHE:-$HOME/.cache/ostrel3-update/windows}
host=x86_64-w64-mingw32
run_start=$SECONDS

# stage_begin NAME / stage_end: prints how long each stage took; the summary lists them all.
stage_times=()
stage_begin() { stage_name=$1; stage_start=$SECONDS; echo "== windows: $1"; }
stage_end() {
  local took=$((SECONDS - stage_start))
  stage_times+=("$(printf '%-10s %4d s' "$stage_name" "$took")")
  echo "== windows: $stage_name done in $took s"
}

# ---------------------------------------------------------------------------------------
# 1. packages
# ---------------------------------------------------------------------------------------
stage_begin packages
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools wine64 nsis xvfb xauth icoutils
  cmake ninja-build make pkg-config ccache
  dpkg-dev patch xz-utils bzip2 gzip
  googletest nlohmann-json3-dev
  g++ libpng-dev librsvg2-bin
  xdotool x11-utils imagemagick
  osslsigncode openssl python3
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  # Another first run on this machine may hold the package manager's locks: they are waited for.
  $sudo "$root/scripts/apt-get.sh" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo "$root/scripts/apt-get.sh" install -y -qq --no-install-recommends "${missing[@]}"
fi
stage_end

# ---------------------------------------------------------------------------------------
# 2. deps: everything below is hashed into the prefix's key (declare -f), so a change to
#    any of these functions or pins builds a new prefix.
# ---------------------------------------------------------------------------------------
# Debian's source packages, pinned (the main archive's versions: some security-archive
# source files are not downloadable).
deps_pins=(
  wxwidgets3.2=3.2.2+dfsg-2
  zlib=1:1.2.13.dfsg-1
  expat=2.5.0-1+deb12u2
  libpng1.6=1.6.39-2+deb12u5
)

# deps_run LOG COMMAND...: runs a build step with its output in LOG; on failure, shows the
# end of LOG.
deps_run() {
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    echo "windows.sh: failed: $*" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# A deb-src list of our own, beside the machine's: apt reads it through its options only.
deps_fetch() {
  local dir=$1
  mkdir -p "$dir/apt/sources.list.d" "$dir/apt/lists/partial" "$dir/src"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$dir/apt/sources.list.d/$(basename "$f")"
  done
  if [ -s /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$dir/apt/sources.list.d/system.list"
  fi
  local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d"
                  -o "Dir::State::Lists=$dir/apt/lists" -o Debug::NoLocking=1
                  -o "APT::Sandbox::User=$(id -un)")
  deps_run "$dir/fetch.log" apt-get "${apt_opts[@]}" update
  # The mirror keeps only the newest version of each suite: when a pin is gone, say which
  # versions it has (then pin one of them).
  if ! (cd "$dir/src" && deps_run "$dir/fetch.log" apt-get "${apt_opts[@]}" source --download-only "${deps_pins[@]}"); then
    local pin
    for pin in "${deps_pins[@]}"; do
      echo "   ${pin%%=*}: the mirrors have $(apt-cache "${apt_opts[@]}" showsrc "${pin%%=*}" |
                                             sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')" >&2
    done
    return 1
  fi
  local dsc
  for dsc in "$dir"/src/*.dsc; do
    (cd "$dir/src" && deps_run "$dir/fetch.log" dpkg-source --no-check -x "$(basename "$dsc")")
  done
}

# A toolchain file for the dependencies' own CMake builds (the tree has its own).
deps_toolchain() {
  local file=$1 prefix=$2
  cat >"$file" <<EOT
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOT
}

deps_zlib() {
  local src=$1 prefix=$2 log=$3
  (cd "$src" &&
   deps_run "$log" env CHOST=$host CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib CFLAGS=-O2 \
     ./configure --static --prefix="$prefix" &&
   deps_run "$log" make -j"$jobs" libz.a &&
   deps_run "$log" make install)
}

# Debian's security patches test "XML_DTD == 1" (its autotools build defines it so); the
# CMake build's config header defines it empty.
deps_expat() {
  local src=$1 prefix=$2 build=$3 log=$3.log
  deps_run "$log" cmake -S "$src/expat" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$build.toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
        -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/; s/^#define XML_GE$/#define XML_GE 1/' \
      "$build/expat_config.h"
  deps_run "$log" cmake --build "$build" -j "$jobs"
  deps_run "$log" cmake --install "$build"
}

deps_png() {
  local src=$1 prefix=$2 build=$3 log=$3.log
  mkdir -p "$build"
  (cd "$build" &&
   deps_run "$log" "$src/configure" --host=$host --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
     --prefix="$prefix" --disable-shared --enable-static --disable-tests --disable-tools \
     CC=$host-gcc-posix CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS=-O2 \
     PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" &&
   deps_run "$log" make -j"$jobs" &&
   deps_run "$log" make install)
}

deps_gtest() {
  local prefix=$1 build=$2 log=$2.log
  deps_run "$log" cmake -S /usr/src/googletest -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$build.toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF
  deps_run "$log" cmake --build "$build" -j "$jobs"
  deps_run "$log" cmake --install "$build"
}

deps_json() {
  local prefix=$1
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# wxMSW, static and Unicode, with the libraries the tree uses (base, core, adv, xml, xrc,
# html; net comes along) on the prefix's zlib, libpng and expat; no JPEG, TIFF, regex,
# web view, media, OpenGL or the big optional libraries.
deps_wx() {
  local src=$1 prefix=$2 build=$3 log=$3.log
  mkdir -p "$build"
  (cd "$build" &&
   deps_run "$log" "$src/configure" --host=$host --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
     --prefix="$prefix" --with-msw --disable-shared --enable-unicode \
     --disable-debug_info --disable-tests --without-subdirs \
     --with-zlib=sys --with-libpng=sys --with-expat=sys \
     --without-libjpeg --without-libtiff --without-liblzma --without-regex \
     --without-opengl --without-libcurl --without-libmspack --without-nanosvg \
     --disable-webview --disable-mediactrl --disable-webrequest --disable-stc \
     --disable-richtext --disable-aui --disable-propgrid --disable-ribbon \
     CC=$host-gcc-posix CXX=$host-g++-posix RANLIB=$host-ranlib AR=$host-ar \
     WINDRES=$host-windres NM=$host-nm STRIP=$host-strip \
     CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS=-O2 CXXFLAGS=-O2 \
     PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" &&
   deps_run "$log" make -j"$jobs" &&
   deps_run "$log" make install)
}

deps_build() {
  local prefix=$1 work=$2
  local t
  rm -rf "$prefix" "$work"
  mkdir -p "$prefix" "$work"
  t=$SECONDS; deps_fetch "$work"; echo "   sources      $((SECONDS - t)) s"
  for b in expat gtest; do deps_toolchain "$work/$b.toolchain.cmake" "$prefix"; done
  t=$SECONDS; deps_zlib "$(echo "$work"/src/zlib-*/)" "$prefix" "$work/zlib.log"; echo "   zlib         $((SECONDS - t)) s"
  t=$SECONDS; deps_expat "$(echo "$work"/src/expat-*/)" "$prefix" "$work/expat"; echo "   expat        $((SECONDS - t)) s"
  t=$SECONDS; deps_png "$(echo "$work"/src/libpng1.6-*/)" "$prefix" "$work/png"; echo "   libpng       $((SECONDS - t)) s"
  t=$SECONDS; deps_gtest "$prefix" "$work/gtest"; echo "   googletest   $((SECONDS - t)) s"
  t=$SECONDS; deps_json "$prefix"; echo "   nlohmann     $((SECONDS - t)) s"
  t=$SECONDS; deps_wx "$(echo "$work"/src/wxwidgets3.2-*/)" "$prefix" "$work/wx"; echo "   wxMSW        $((SECONDS - t)) s"
  "$prefix/bin/wx-config" --libs xrc html xml adv core base >/dev/null
  printf '%s\n' "${deps_pins[@]}" >"$prefix/VERSIONS"
  touch "$prefix/.complete"
  rm -rf "$work"
}

# ---------------------------------------------------------------------------------------
stage_begin deps
compiler_version=$($host-g++-posix --version | head -n 1)
deps_key=$( { printf '%s\n' "${deps_pins[@]}" "$compiler_version" "$host";
              declare -f deps_run deps_fetch deps_toolchain deps_zlib deps_expat deps_png deps_gtest \
                         deps_json deps_wx deps_build; } | sha256sum | cut -c1-12)
prefix=$cache/deps-$deps_key
mkdir -p "$cache"
# One builder per prefix: a second run waits for the first and then finds it complete.
exec 9>"$cache/deps-$deps_key.lock"
flock 9
if [ -e "$prefix/.complete" ]; then
  echo "   reusing $prefix"
else
  echo "   building $prefix"
  deps_build "$prefix" "$cache/work-$deps_key"
fi
flock -u 9
ln -sfn "deps-$deps_key" "$cache/deps-current"
stage_end
echo "   prefix: $prefix"
[ "$deps_only" -eq 1 ] && exit 0

# ---------------------------------------------------------------------------------------
# 3. build: the tree for Windows, warnings as errors, in build-windows/
# ---------------------------------------------------------------------------------------
stage_begin build
build=$root/build-windows
export CCACHE_BASEDIR=$root
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# A build folder configured on another prefix keeps that prefix's finds: start it afresh.
if [ -e "$build/CMakeCache.txt" ] &&
   ! grep -qxF "OSTREL_WINDOWS_PREFIX:PATH=$prefix" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
      -DOSTREL_WINDOWS_PREFIX="$prefix" >"$cache/configure.log" 2>&1 ||
  { cat "$cache/configure.log"; exit 1; }
grep 'Windows: .* left out' "$cache/configure.log" | sed 's/^-- /   /' || true
cmake --build "$build" -j "$jobs"
stage_end

# ---------------------------------------------------------------------------------------
# 4. tests: ctest under wine64, in a Wine prefix made fresh for this run, with one Wine
#    server kept for the whole run (each test then starts in a fraction of a second) and an
#    X server for the windows; both stopped at the end.
# ---------------------------------------------------------------------------------------
stage_begin tests
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"
trap wine_session_stop EXIT
wine_session_start "$build/wine-run"
echo "   Wine prefix ready in $((SECONDS - stage_start)) s (display ${DISPLAY:-none})"
tests_rc=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure || tests_rc=$?
stage_end

# ---------------------------------------------------------------------------------------
# 5. installer: installer/windows/make-setup.sh makes ostrel3-update-setup-<version>.exe from
#    the build (programs stripped, everything signed: with the release's certificate from
#    OSTREL_SIGN_PKCS12 and OSTREL_SIGN_PASSWORD_FILE, else with a throwaway one, which it
#    says); installer/windows/test-setup.sh verifies every signature against that
#    certificate, installs it silently under Wine in a prefix of its own, checks the Start
#    menu entry and the Add/Remove Programs entry, runs the installed terminal program against
#    the virtual instrument and uninstalls it, leaving nothing behind. Only after the tests
#    have passed.
# ---------------------------------------------------------------------------------------
setup_result="not run (the tests failed)"
setup_rc=1
if [ "$tests_rc" -eq 0 ]; then
  stage_begin installer
  setup_rc=0
  setup_result=passed
  if [ -z "${OSTREL_SIGN_PKCS12:-}" ]; then
    setup_result="passed (signed with a throwaway test certificate: not for release)"
  fi
  version=$(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  if ! "$root/installer/windows/make-setup.sh" "$build"; then
    setup_result="FAILED (the setup could not be made)"
    setup_rc=1
  elif ! "$root/installer/windows/test-setup.sh" --signed-by "$build/setup/signing/certificate.pem" \
         --cafile "$build/setup/signing/ca.pem" "$build/ostrel3-update-setup-$version.exe"; then
    setup_result="FAILED (installer/windows/test-setup.sh)"
    setup_rc=1
  fi
  stage_end
fi

echo "== windows: summary"
printf '   %s\n' "${stage_times[@]}"
echo "   total      $((SECONDS - run_start)) s"
echo "   prefix     $prefix"
[ "$tests_rc" -eq 0 ] && echo "   tests      passed" || echo "   tests      FAILED (ctest exit $tests_rc)"
echo "   installer  $setup_result"
[ "$tests_rc" -eq 0 ] && [ "$setup_rc" -eq 0 ] || exit 1
