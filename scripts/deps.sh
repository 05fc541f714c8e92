#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libwxgtk3.2-dev libusb-1.0-0-dev libglib2.0-dev
  nlohmann-json3-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils dbus python3 python3-dbusmock umockdev libumockdev-dev
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  clang libclang-rt-14-dev llvm-14
  libpng-dev librsvg2-bin
  debhelper dpkg-dev fakeroot lintian appstream desktop-file-utils man-db
  ccache stress-ng gettext fonts-ipafont-gothic
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
# Another first run on this machine may hold the package manager's locks: they are waited for.
$sudo "$(dirname "$0")/apt-get.sh" update -qq
DEBIAN_FRONTEND=noninteractive $sudo "$(dirname "$0")/apt-get.sh" install -y -qq --no-install-recommends "${missing[@]}"
