#!/usr/bin/env bash
# Signs one Windows program in place (Authenticode, SHA-256, with osslsigncode), with the
# certificate and key of a PKCS#12 file whose password is read from a file: neither the
# password nor the key ever reaches a command line or a log. make-setup.sh signs the programs
# with it, and makensis the uninstaller and the setup (!uninstfinalize, !finalize).
#
#   OSTREL_SIGN_PKCS12=FILE.p12 OSTREL_SIGN_PASSWORD_FILE=FILE sign.sh PROGRAM.exe
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: sign.sh PROGRAM.exe" >&2; exit 2; }
program=$1
: "${OSTREL_SIGN_PKCS12:?sign.sh: OSTREL_SIGN_PKCS12 names no PKCS#12 file}"
: "${OSTREL_SIGN_PASSWORD_FILE:?sign.sh: OSTREL_SIGN_PASSWORD_FILE names no password file}"
[ -r "$OSTREL_SIGN_PKCS12" ] || { echo "sign.sh: cannot read $OSTREL_SIGN_PKCS12" >&2; exit 1; }
[ -r "$OSTREL_SIGN_PASSWORD_FILE" ] || { echo "sign.sh: cannot read $OSTREL_SIGN_PASSWORD_FILE" >&2; exit 1; }

signed=$(mktemp "$program.signing.XXXXXX")
trap 'rm -f "$signed"' EXIT
# osslsigncode writes a new file; it would refuse an existing one.
rm -f "$signed"
if ! log=$(osslsigncode sign -pkcs12 "$OSTREL_SIGN_PKCS12" -readpass "$OSTREL_SIGN_PASSWORD_FILE" \
             -h sha256 -n "Vorla Ostrel 3 OS Update" -in "$program" -out "$signed" 2>&1); then
  echo "sign.sh: $program could not be signed:" >&2
  echo "$log" >&2
  exit 1
fi
chmod --reference="$program" "$signed"
mv -f "$signed" "$program"
trap - EXIT
