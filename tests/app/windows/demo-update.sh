#!/usr/bin/env bash
# The Windows demo program through a whole update, under Wine in an X server of its own: the
# dialog waits for the virtual instrument and has its icon, the Update button is pressed, the status line must
# reach "Update completed successfully." with the OS line and the button as they should be,
# and "Done" ends the program with status 0. Pictures of the window at idle, while sending
# and at the end go to SHOTS (when ImageMagick's import is there). Needs xvfb-run, xdotool and
# xprop.
#
#   demo-update.sh SHOTS DEMO.exe PROBE.exe EMULATOR...
#
# EMULATOR: how a Windows program is run (the build's scripts/wine-run.sh and its prefix).
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: demo-update.sh SHOTS DEMO.exe PROBE.exe EMULATOR..." >&2; exit 2; }
shots=$1 demo=$2 probe=$3
shift 3
emulator=("$@")

# Without a window manager Wine draws no title bar; the dialog is all the same.
if [ -z "${OSTREL_DEMO_IN_X:-}" ]; then
  export OSTREL_DEMO_IN_X=1
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$shots" "$demo" "$probe" "${emulator[@]}"
fi

title="Vorla Ostrel 3 OS Update"
mkdir -p "$shots"
probe() { "${emulator[@]}" "$probe" "$@"; }
shot() {
  if command -v import >/dev/null; then
    import -window root "$shots/$1.png"
    echo "picture: $shots/$1.png"
  fi
}

"${emulator[@]}" "$demo" &
demo_pid=$!
# shellcheck disable=SC2317 # run by the trap
stop() { kill "$demo_pid" 2>/dev/null || true; }
trap stop EXIT

# The first start of a Wine prefix takes a while: the ceilings are generous.
probe wait-enabled "$title" Update 240
probe wait "$title" "Your current OS is v3.12." 10
probe wait "$title" "v3.14" 10
# The window's icon, as Wine hands it to the X server (another program's WM_GETICON is not
# answered under Wine).
xprop -id "$(xdotool search --name "^$title\$" | head -n 1)" _NET_WM_ICON | head -n 1 | grep "Icon (32 x 32)"
shot windows-demo-idle

probe press "$title" Update
probe wait "$title" "Sending update..." 120
shot windows-demo-sending
probe wait "$title" "Update completed successfully." 300
probe wait-enabled "$title" Done 30
probe list "$title"
shot windows-demo-done

probe press "$title" Done
trap - EXIT
status=0
wait "$demo_pid" || status=$?
echo "demo ended with status $status"
exit "$status"
