#!/bin/sh
# How long ostrel3-update-cli takes to say that no instrument is there (--wait 0) and to list
# none (--list) on an emulated USB bus with one hub and no instrument: both wait for the USB
# manager's first device scan, 250 ms after the start. Each run's time, then the slowest; on
# an idle machine every run ends within 0.5 s of the scan. Not a test: it prints figures.
#
#   bench/cli/scan-wait.sh build/cli/ostrel3-update-cli [runs]
# Needs umockdev (umockdev-run).
set -eu
program=$1
runs=${2:-20}
command -v umockdev-run >/dev/null || { echo "umockdev-run is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A root hub as the kernel shows it in sysfs, with its descriptors.
cat >"$work/hub.umockdev" <<'HUB'
P: /devices/pci0000:00/usb1
N: bus/usb/001/001
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/001
E: BUSNUM=001
E: DEVNUM=001
E: PRODUCT=1d6b/2/606
A: busnum=1\n
A: devnum=1\n
A: dev=189:0\n
A: idVendor=1d6b\n
A: idProduct=0002\n
A: speed=480\n
A: bConfigurationValue=1\n
A: bDeviceClass=09\n
A: maxchild=4\n
H: descriptors=12010002090001400000020006060302010109021900010100E0000904000001090000000705810304000C
HUB

now() { date +%s%N; }
for arguments in "--wait 0" "--list"; do
  slowest=0
  for run in $(seq "$runs"); do
    start=$(now)
    # shellcheck disable=SC2086 # the arguments are two words
    umockdev-run -d "$work/hub.umockdev" -- "$program" $arguments </dev/null >/dev/null 2>&1 || true
    ms=$(( ($(now) - start) / 1000000 ))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
    printf '%s run %2d: %5d ms\n' "$arguments" "$run" "$ms"
  done
  printf '%s: slowest of %d runs %d ms\n' "$arguments" "$runs" "$slowest"
done
