#!/bin/sh
# Runs a test program under umockdev's preload, so that libusb's system calls reach the
# emulated devices. AddressSanitizer wants to come first among the loaded libraries; with the
# preload in front it only needs to be told that this is fine.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
