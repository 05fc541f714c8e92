#!/usr/bin/env bash
# The installer under Wine, as a user meets it: installed silently (/S) into Program Files,
# with its Start menu entry and its Add/Remove Programs entry; the installed terminal program
# then runs a whole update against a virtual instrument (exit status 0); the uninstaller,
# silent too, then leaves neither files, entry nor registration behind. Then once more on a
# German system: the setup speaks its language (the Start menu entry and the registration
# carry the German name), a second setup on a system in English keeps the language chosen
# before, and the uninstaller still finds the entry. Every installed program carries its
# version and is stripped, the window program is DPI-aware; with --signed-by, the setup, the
# programs and the uninstaller are all signed with that certificate (osslsigncode verify,
# against --cafile, which defaults to the certificate itself). In a Wine prefix of its own,
# made for the test and removed after it (OSTREL_SETUP_WINEPREFIX: a given one, kept).
#
#   test-setup.sh [--signed-by CERTIFICATE.pem [--cafile CA.pem]] SETUP.exe
set -euo pipefail
usage() { echo "usage: test-setup.sh [--signed-by CERTIFICATE.pem [--cafile CA.pem]] SETUP.exe" >&2; exit 2; }
signed_by="" cafile=""
while [ $# -gt 1 ]; do
  case "$1" in
    --signed-by) signed_by=$2; shift 2 ;;
    --cafile) cafile=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ $# -eq 1 ] || usage
setup=$(realpath "$1")
tree=$(cd "$(dirname "$0")/../.." && pwd)
wine=${OSTREL_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=$(dirname "$(realpath "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
version=$(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' "$tree/CMakeLists.txt")

if [ -n "${OSTREL_SETUP_WINEPREFIX:-}" ]; then
  export WINEPREFIX=$OSTREL_SETUP_WINEPREFIX
else
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ostrel3-setup-wine.XXXXXX")
  rmdir "$WINEPREFIX"  # wine-run.sh makes it
  # wine-run.sh keeps a lock beside the prefix while it makes it.
  trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"' EXIT
fi
# Wine takes the system's language from LC_ALL: English unless a step says otherwise.
export LC_ALL=C
run() { "$tree/scripts/wine-run.sh" "$WINEPREFIX" "$@"; }
# in_language LOCALE PROGRAM...: PROGRAM on a system in that language, in the prefix that run
# made (no locale of the build machine is needed; a shell would warn that it has none).
in_language() {
  local locale=$1
  shift
  env LC_ALL="$locale" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$wine" "$@"
}
fail() { echo "test-setup: $*" >&2; exit 1; }

product="Vorla Ostrel 3 OS Update"
product_de="Vorla Ostrel 3 OS-Update"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ostrel3-update'
drive=$WINEPREFIX/drive_c
folder="$drive/Program Files/Tavrin/$product"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs"
programs=(ostrel3-update.exe ostrel3-update-cli.exe ostrel3-cab.exe)

# Every signature is checked against the certificate: a file signed by anyone else fails.
verify() {
  [ -n "$signed_by" ] || return 0
  local file=$1 log
  if ! log=$(osslsigncode verify -CAfile "${cafile:-$signed_by}" -require-leaf-hash "sha256:$leaf_hash" \
               -in "$file" 2>&1); then
    echo "$log" | tail -n 20 >&2
    fail "$(basename "$file") is not signed with $signed_by"
  fi
}
if [ -n "$signed_by" ]; then
  leaf_hash=$(openssl x509 -in "$signed_by" -outform DER | sha256sum | cut -c1-64)
  verify "$setup"
  echo "the setup is signed with $(openssl x509 -in "$signed_by" -noout -subject)"
fi

registered() { run reg query "$key" /v "$1" /reg:64 </dev/null 2>/dev/null | tr -d '\r' |
               sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }

# check_installed NAME: the files, the Start menu entry NAME.lnk and the registration.
check_installed() {
  local name=$1 file
  for file in "${programs[@]}" README.txt uninstall.exe \
              share/locale/de/LC_MESSAGES/ostrel3-update.mo share/locale/fr/LC_MESSAGES/ostrel3-update.mo \
              share/locale/ja/LC_MESSAGES/ostrel3-update.mo; do
    [ -f "$folder/$file" ] || fail "no $file in $folder"
  done
  [ -f "$menu/$name.lnk" ] || fail "no Start menu entry $name.lnk: $(ls "$menu")"
  [ "$(find "$menu" -maxdepth 1 -name '*.lnk' | wc -l)" -eq 1 ] || fail "more than one Start menu entry: $(ls "$menu")"
  [ "$(registered DisplayName)" = "$name" ] || fail "registered for Add/Remove Programs as '$(registered DisplayName)', not '$name'"
  registered UninstallString | grep -q 'uninstall.exe' || fail "no UninstallString"
}

# uninstall: silent, and nothing left behind.
uninstall() {
  # The uninstaller copies itself away and runs from there: the server says when all is done.
  run "$folder/uninstall.exe" /S </dev/null
  "$wineserver" -w
  [ ! -e "$folder" ] || fail "the uninstaller left $folder: $(ls -A "$folder")"
  [ -z "$(find "$menu" -maxdepth 1 -name '*.lnk')" ] || fail "the uninstaller left the Start menu entry: $(ls "$menu")"
  if run reg query "$key" /reg:64 </dev/null >/dev/null 2>&1; then
    fail "the uninstaller left the registration $key"
  fi
}

# Wine makes windows (the installer's, the USB backend's hidden one in the terminal program)
# only with a display driver: the prefix gets Wine's null driver, and no X server is needed.
unset DISPLAY WAYLAND_DISPLAY
run reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null
"$wineserver" -w

echo "installing $(basename "$setup") ($(stat -c %s "$setup") bytes)"
# The setup has done its work when it ends, and wine waits for that (the uninstaller, below,
# does not: it goes on in a copy of itself).
run "$setup" /S </dev/null
check_installed "$product"
echo "installed: $folder, the Start menu entry and the registration are there"

for program in "${programs[@]}"; do
  expect=(--version "$version" --company Tavrin --product "$product" --stripped)
  [ "$program" = ostrel3-update.exe ] && expect+=(--dpi-aware)
  python3 "$tree/installer/windows/pe-check.py" "$folder/$program" "${expect[@]}" >/dev/null
  verify "$folder/$program"
done
verify "$folder/uninstall.exe"
echo "installed programs: version $version, stripped${signed_by:+, signed (and the uninstaller)}"

echo "the installed terminal program against a virtual instrument:"
status=0
run "$folder/ostrel3-update-cli.exe" --virtual --instant --yes </dev/null || status=$?
[ "$status" -eq 0 ] || fail "ostrel3-update-cli.exe --virtual --instant --yes ended with status $status"

echo "uninstalling"
uninstall
echo "uninstalled: nothing left behind"

echo "installing on a German system"
in_language de_DE.UTF-8 "$setup" /S </dev/null
check_installed "$product_de"
[ "$(registered 'Installer Language')" = 1031 ] || fail "the language kept is '$(registered 'Installer Language')', not German (1031)"
echo "installing again, the system now in English: the setup keeps German"
run "$setup" /S </dev/null
check_installed "$product_de"
uninstall
echo "in German, installed, kept and uninstalled"
