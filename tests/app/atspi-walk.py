#!/usr/bin/env python3
"""The demo program as a screen reader meets it: its accessible tree read through AT-SPI, and
a whole update on the virtual instrument followed by where the keyboard is, done with key
presses alone (Return on Update, Return on Done).

Runs in an X server and a session bus of its own, with the accessibility bridge on:
    run-in-xvfb.sh env -u NO_AT_BRIDGE dbus-run-session -- python3 atspi-walk.py DEMO
Each wait ends when what it waits for is seen; the bound only ends a run that hangs.
Exit status 0 when everything was as expected, 1 otherwise (what differed is printed)."""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

TITLE = "Vorla Ostrel 3 OS Update"
HANG = 120.0  # seconds: only a run that hangs gets this far
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, condition):
    end = time.monotonic() + HANG
    while time.monotonic() < end:
        pump()
        try:
            result = condition()
        except GLib.Error:
            result = None  # the object went away while it was read: look again
        if result:
            return result
        time.sleep(0.05)
    check(False, "never saw: " + what)
    return None


def states(node):
    s = node.get_state_set()
    names = []
    for state, name in ((Atspi.StateType.FOCUSED, "focused"), (Atspi.StateType.FOCUSABLE, "focusable"),
                        (Atspi.StateType.ENABLED, "enabled"), (Atspi.StateType.IS_DEFAULT, "default")):
        if s.contains(state):
            names.append(name)
    return names


def describe(node):
    return '%s "%s" [%s]' % (node.get_role_name(), node.get_name(), " ".join(states(node)))


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    out.append((depth, node))
    for k in range(node.get_child_count()):
        child = node.get_child_at_index(k)
        if child is not None:
            walk(child, depth + 1, out)
    return out


def find_window():
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            if window is not None and window.get_name() == TITLE:
                return window
    return None


def by_role(window, role):
    return [node for _, node in walk(window) if node.get_role_name() == role]


def focused(window):
    return [node for _, node in walk(window) if Atspi.StateType.FOCUSED in states_of(node)]


def states_of(node):
    s = node.get_state_set()
    return [t for t in (Atspi.StateType.FOCUSED, Atspi.StateType.ENABLED) if s.contains(t)]


def press(keysym, name):
    print("press " + name, flush=True)
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.KEYSYM if hasattr(Atspi.KeySynthType, "KEYSYM") else Atspi.KeySynthType.SYM)


def main():
    demo = sys.argv[1]
    announced = []  # the status line's texts, as its name changed
    shown = []  # the status line shown anew: screen readers speak a notification that shows

    def on_event(event):
        if event.source is None or event.source.get_role_name() != "notification":
            return
        if event.type.startswith("object:property-change:accessible-name"):
            announced.append(event.any_data)
        elif event.detail1:
            shown.append(event.type)

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:state-changed:showing")
    listener.register("object:property-change:accessible-name")

    program = subprocess.Popen([demo, "--instant"])
    try:
        window = wait_for("the window " + TITLE, find_window)
        if window is None:
            return 1

        # The tree once Update can be pressed.
        buttons = wait_for("an enabled Update button",
                           lambda: [b for b in by_role(window, "push button")
                                    if b.get_name() == "Update" and Atspi.StateType.ENABLED in states_of(b)])
        if not buttons:
            return 1
        button = buttons[0]
        print("accessible tree:")
        for depth, node in walk(window):
            print("  " * (depth + 1) + describe(node))
        names = {node.get_role_name() + ":" + node.get_name() for _, node in walk(window)}
        for expected in ("icon:Vorla Ostrel 3", "label:OS in this program: v3.14",
                         "progress bar:Update progress", "notification:Your current OS is v3.12.",
                         "push button:Update"):
            check(expected in names, "the tree holds " + expected)
        gauge = by_role(window, "progress bar")
        check(bool(gauge) and Atspi.Value.get_current_value(gauge[0]) == 0.0, "the gauge tells its value (0)")
        check(all("\n" not in node.get_name() for _, node in walk(window)), "no name holds a line break")
        check(button.get_state_set().contains(Atspi.StateType.IS_DEFAULT), "Update is the default button")
        check(wait_for("the keyboard on Update",
                       lambda: Atspi.StateType.FOCUSED in states_of(button)) is not None,
              "the keyboard is on Update once it can be pressed")

        # Return presses Update; the keyboard stays in the window while the update runs.
        press(0xFF0D, "Return")
        check(wait_for("Update pressed", lambda: Atspi.StateType.ENABLED not in states_of(button)) is not None,
              "Return pressed Update")
        during = wait_for("the keyboard in the window during the update",
                          lambda: [describe(n) for n in focused(window)])
        print("keyboard during the update: %s" % during)
        check(wait_for("the gauge full", lambda: Atspi.Value.get_current_value(gauge[0])
                       == Atspi.Value.get_maximum_value(gauge[0])) is not None, "the gauge tells when it is full")
        done = wait_for("Done", lambda: button.get_name() == "Done"
                        and Atspi.StateType.FOCUSED in states_of(button))
        check(done is not None, "the keyboard is on Done at the end")
        pump()
        print("announced: %s" % announced)
        print("shown as notification: %d times" % len(shown))
        steps = ["Rebooting to update mode...", "Freeing space for update...", "Sending update...",
                 "Restarting...", "Waiting for reboot to complete...", "Update completed successfully."]
        rest = iter(announced)
        check(all(step in rest for step in steps), "every step was announced, in order")
        check(all(a != b for a, b in zip(announced, announced[1:])), "no text was announced twice in a row")
        check(len(shown) == len(announced), "each new text was shown as a notification")

        # Return on Done ends the program.
        press(0xFF0D, "Return")
        end = time.monotonic() + HANG
        while program.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
        check(program.poll() == 0, "Return on Done ended the program (status %s)" % program.poll())
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
