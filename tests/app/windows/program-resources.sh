#!/usr/bin/env bash
# What a Windows program carries as resources (read with icoutils' wrestool, on the build
# machine): the firmware container as "BIN" 101 of its exact size, and for a window program
# the icon "APPICON" first among its icons (Explorer shows the first) and the toolkit's
# manifest.
#
#   program-resources.sh CONTAINER PROGRAM.exe [--window]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: program-resources.sh CONTAINER PROGRAM.exe [--window]" >&2; exit 2; }
container=$1 program=$2 window=${3:-}
list=$(wrestool -l "$program")
fail() { echo "$program: $1" >&2; grep -E "BIN|APPICON|type=24" <<<"$list" >&2 || true; exit 1; }

size=$(stat -c %s "$container")
grep -q "^--type='BIN' --name=101 .*size=$size\]" <<<"$list" || fail "no BIN 101 of $size bytes"
# The container inside is the file, byte for byte.
wrestool -x --raw --type=BIN --name=101 "$program" | cmp - "$container" || fail "BIN 101 is not $container"
if [ "$window" = --window ]; then
  first=$(grep -m1 "type=group_icon" <<<"$list" || true)
  grep -q "^--type=14 --name='APPICON' " <<<"$first" || fail "APPICON is not the first icon"
  grep -q "^--type=24 " <<<"$list" || fail "no manifest"
  # The icon in every size it is drawn in: 16, 24, 32, 48, 64, 128 and 256 pixels.
  ico=$(mktemp --suffix=.ico)
  trap 'rm -f "$ico"' EXIT
  wrestool -x --type=14 --name=APPICON -o "$ico" "$program"
  sizes=$(icotool -l "$ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | xargs)
  [ "$sizes" = "16 24 32 48 64 128 256" ] || fail "APPICON holds the sizes '$sizes'"
  echo "APPICON: $sizes"
fi
echo "$program: resources as expected"
