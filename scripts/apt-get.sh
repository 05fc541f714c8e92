#!/usr/bin/env bash
# apt-get that waits for the package manager's locks instead of failing at once when another
# run holds them ("Could not get lock ... held by process ..."): two first runs of the
# project's scripts on one machine, or the system's own updates.
#
#   scripts/apt-get.sh update -qq
#   DEBIAN_FRONTEND=noninteractive scripts/apt-get.sh install -y PACKAGE...
#
# dpkg's lock is waited for by apt itself (DPkg::Lock::Timeout); the package lists' lock,
# which update takes, is not: update is tried again while that lock is held. Up to 10 minutes.
set -euo pipefail
limit=600
if [ "${1:-}" != update ]; then
  exec apt-get -o DPkg::Lock::Timeout=$limit "$@"
fi
start=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
until apt-get -o DPkg::Lock::Timeout=$limit "$@" 2>"$log"; do
  if ! grep -q 'Could not get lock' "$log" || [ $((SECONDS - start)) -ge $limit ]; then
    cat "$log" >&2
    exit 100
  fi
  [ -n "${waiting:-}" ] || { echo "apt-get.sh: waiting for another apt-get to let go of the package lists" >&2; waiting=1; }
  sleep 2
done
cat "$log" >&2
