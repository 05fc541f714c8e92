#!/usr/bin/env bash
# The Windows terminal program in German and Japanese under Wine: the language comes from the
# user's locale as Windows reports it (Wine takes it from LC_ALL), the texts from the catalogs
# beside the program (share/locale, read by the toolkit's translations), and what it writes to
# a pipe is UTF-8. A whole update on the virtual instrument, and a refused one, in each.
#
#   windows-cli-language.sh PROGRAM.exe EMULATOR...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: windows-cli-language.sh PROGRAM.exe EMULATOR..." >&2; exit 2; }
program=$1
shift
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# run LOCALE ARGS...: stdout and stderr in $work/out and $work/err, the status in $status.
run() {
  local locale=$1
  shift
  status=0
  env -u LANGUAGE -u LANG -u LC_MESSAGES LC_ALL="$locale" "${emulator[@]}" "$program" "$@" \
    </dev/null >"$work/out" 2>"$work/err" || status=$?
  # The progress percentages read the same in every language.
  tr -d '\r' <"$work/out" | grep -v '%$' >"$work/words" || true
  # The runner's shell warns that this machine's C library has no such locale: Wine needs none.
  tr -d '\r' <"$work/err" | grep -v '^bash: warning: setlocale' >"$work/errwords" || true
}

expect_utf8() {
  iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1 || fail "$2: not UTF-8: $(od -c "$1" | head -3)"
}

check() {
  local locale=$1 expected=$2 refused=$3
  run "$locale" --virtual --instant --yes
  [ "$status" -eq 0 ] || fail "$locale: the update ended with $status"
  expect_utf8 "$work/out" "$locale"
  if ! diff -u <(printf '%s\n' "$expected") "$work/words"; then
    fail "$locale: the update's lines"
  fi
  run "$locale" --virtual=refuses-data --instant --yes
  [ "$status" -eq 1 ] || fail "$locale: the refused update ended with $status"
  expect_utf8 "$work/err" "$locale"
  [ "$(head -n 1 "$work/errwords")" = "$refused" ] ||
    fail "$locale: the refusal reads '$(head -n 1 "$work/errwords")'"
}

check de_DE.UTF-8 "Virtueller Vorla Ostrel 3 wird verwendet (Szenario normal, ohne Wartezeiten).
OS in diesem Programm: v3.14
Ihr aktuelles OS ist v3.12.
Neustart in den Update-Modus …
Speicher für das Update wird freigegeben …
Update wird gesendet …
Neustart …
Warten, bis der Neustart abgeschlossen ist …
Das Update wurde erfolgreich abgeschlossen." \
  "FEHLER: Der Synthesizer hat Datenblock 5 von 152 des Updates abgelehnt (Ergebnis 10)."

check ja_JP.UTF-8 "仮想 Vorla Ostrel 3 を使用します（シナリオ normal、待ち時間なし）。
このプログラムの OS: v3.14
現在の OS は v3.12 です。
アップデートモードで再起動しています…
アップデート用の領域を空けています…
アップデートを送信しています…
再起動しています…
再起動の完了を待っています…
アップデートが正常に完了しました。" \
  "エラー: シンセがアップデートのデータブロック 5 / 152 を拒否しました（結果 10）。"

# A language without a catalog keeps English.
run en_US.UTF-8 --virtual --instant --yes
[ "$status" -eq 0 ] && [ "$(tail -n 1 "$work/words")" = "Update completed successfully." ] ||
  fail "en_US: $(tail -n 1 "$work/words") ($status)"

[ "$failures" -eq 0 ] || exit 1
echo "PASSED"
