#!/usr/bin/env bash
# Makes the Windows setup from a Windows build: the programs stripped (their symbols kept aside
# for crash reports, not installed) and signed, the setup's languages and texts from the
# catalogs, then makensis, which signs the uninstaller and the setup as it writes them.
#
#   make-setup.sh BUILD
#
# BUILD is the Windows build folder (scripts/windows.sh: build-windows). It leaves there:
#   ostrel3-update-setup-<version>.exe   the setup
#   setup/programs/                      the programs the setup installs (stripped, signed)
#   symbols/<program>.exe.debug          what stripping took out of each program (the symbol
#                                        table, and the debugging information of what has
#                                        some): give it to gdb with a crash's addresses
#   setup/signing/certificate.pem        the certificate that signed, and signing/ca.pem what
#                                        verifies it (test-setup.sh --signed-by ... --cafile ...)
#
# Signing: OSTREL_SIGN_PKCS12 names a PKCS#12 file with the release's certificate and key and
# OSTREL_SIGN_PASSWORD_FILE a file whose first line is its password (neither is ever put on a
# command line or in a log); OSTREL_SIGN_CAFILE, optional, the certificates that verify it
# (default: the ones in the PKCS#12 file). Without them, a throwaway test certificate is
# made for this build, and the setup is signed with it: fine for tests, not for release.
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

# --- signing settings ---------------------------------------------------------------------
signing=$stage/signing
(umask 077 && mkdir -p "$signing")
if [ -n "${OSTREL_SIGN_PKCS12:-}" ] || [ -n "${OSTREL_SIGN_PASSWORD_FILE:-}" ]; then
  : "${OSTREL_SIGN_PKCS12:?make-setup.sh: OSTREL_SIGN_PASSWORD_FILE is set, OSTREL_SIGN_PKCS12 is not}"
  : "${OSTREL_SIGN_PASSWORD_FILE:?make-setup.sh: OSTREL_SIGN_PKCS12 is set, OSTREL_SIGN_PASSWORD_FILE is not}"
  OSTREL_SIGN_PKCS12=$(realpath "$OSTREL_SIGN_PKCS12")
  OSTREL_SIGN_PASSWORD_FILE=$(realpath "$OSTREL_SIGN_PASSWORD_FILE")
  signer="the certificate in $OSTREL_SIGN_PKCS12"
else
  # A throwaway certificate: its key exists only in this build folder, unencrypted only for
  # the moment it takes to put it in the PKCS#12 file.
  (umask 077
   openssl rand -hex 24 >"$signing/test-password"
   cat >"$signing/test.cnf" <<'EOT'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = Tavrin test signing (not for release)
O = Tavrin
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
EOT
   openssl req -x509 -newkey rsa:3072 -sha256 -days 30 -config "$signing/test.cnf" -noenc \
     -keyout "$signing/test-key.pem" -out "$signing/test-certificate.pem" 2>/dev/null
   openssl pkcs12 -export -inkey "$signing/test-key.pem" -in "$signing/test-certificate.pem" \
     -name "Tavrin test signing" -out "$signing/test.p12" -passout "file:$signing/test-password"
   rm -f "$signing/test-key.pem")
  OSTREL_SIGN_PKCS12=$signing/test.p12
  OSTREL_SIGN_PASSWORD_FILE=$signing/test-password
  signer="a THROWAWAY TEST CERTIFICATE made for this build (set OSTREL_SIGN_PKCS12 and OSTREL_SIGN_PASSWORD_FILE to sign a release)"
fi
export OSTREL_SIGN_PKCS12 OSTREL_SIGN_PASSWORD_FILE
# p12 ARGS...: openssl pkcs12 on the signing file with its password (a file in the older
# encryption is read by OpenSSL 3 only with -legacy).
p12() {
  openssl pkcs12 -in "$OSTREL_SIGN_PKCS12" -passin "file:$OSTREL_SIGN_PASSWORD_FILE" "$@" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$OSTREL_SIGN_PKCS12" -passin "file:$OSTREL_SIGN_PASSWORD_FILE" "$@" 2>/dev/null
}
# What verifies the signatures: the signing certificate itself (the one beside the key), and
# what it chains to.
if ! p12 -nokeys -clcerts -out "$signing/signer.pem" ||
   ! openssl x509 -in "$signing/signer.pem" -out "$signing/certificate.pem" 2>/dev/null; then
  echo "make-setup.sh: no certificate could be read from $OSTREL_SIGN_PKCS12 with the password in $OSTREL_SIGN_PASSWORD_FILE" >&2
  exit 1
fi
rm -f "$signing/signer.pem"
if [ -n "${OSTREL_SIGN_CAFILE:-}" ]; then
  cp "$OSTREL_SIGN_CAFILE" "$signing/ca.pem"
else
  p12 -nokeys -out "$signing/ca.pem"
fi
echo "signing with $signer: $(openssl x509 -in "$signing/certificate.pem" -noout -subject)"

# --- the programs: stripped, their symbols aside, signed -----------------------------------
for program in "${programs[@]}"; do
  name=$(basename "$program")
  "$host-objcopy" --only-keep-debug "$build/$program" "$build/symbols/$name.debug"
  "$host-objcopy" --strip-all --add-gnu-debuglink="$build/symbols/$name.debug" \
    "$build/$program" "$stage/programs/$name"
  "$here/sign.sh" "$stage/programs/$name"
  printf '   %-24s %9d bytes, stripped and signed %9d\n' "$name" "$(stat -c %s "$build/$program")" \
    "$(stat -c %s "$stage/programs/$name")"
done

# --- the languages, then the setup ---------------------------------------------------------
python3 "$here/setup-texts.py" "$tree" "$stage/texts.nsh"
rm -f "$build/ostrel3-update-setup-$version.exe"
makensis -V2 -DOSTREL_VERSION="$version" -DOSTREL_SOURCE_DIR="$tree" -DOSTREL_BUILD_DIR="$build" \
         -DOSTREL_PROGRAM_DIR="$stage/programs" -DOSTREL_TEXTS="$stage/texts.nsh" \
         -DOSTREL_OUTPUT_DIR="$build" -DOSTREL_SIGN="$here/sign.sh" "$here/ostrel3-update.nsi"
setup=$build/ostrel3-update-setup-$version.exe
[ -f "$setup" ] || { echo "make-setup.sh: makensis made no $setup" >&2; exit 1; }
echo "   $(basename "$setup"): $(stat -c %s "$setup") bytes, signed with $signer"
