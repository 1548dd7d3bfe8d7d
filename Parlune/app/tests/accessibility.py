#!/usr/bin/env python3
"""The menu-bar window as assistive technology reaches it over AT-SPI: every button and menu has a
spoken name a person understands, Start Recording works by its Press action, the first caption can
be read back from the accessibility tree and is announced by a name change, and Stop Recording
works the same way.

Usage: accessibility.py <parlune-demo binary>. Run on an X display with a private session bus
(accessibility-test.sh); the demo's scripted captions need no sound server or model weights.
Every wait is bounded by PARLUNE_A11Y_SECONDS (60) and polls: the machine may be busy."""

import os
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

FIRST_CAPTION = "Good morning everyone"
BOUND = float(os.environ.get("PARLUNE_A11Y_SECONDS", "60"))
# Control names that are internal identifiers rather than words: "speech.engine", "apple-speech.status".
IDENTIFIER = re.compile(r"^[a-z][a-zA-Z-]*(\.[a-zA-Z-]+)+$")
NAMED_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_CHECK_BOX,
               pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_ENTRY}

announced = []


def fail(message):
    raise SystemExit("accessibility: " + message)


def wait_for(what, find):
    """Polls `find` until it returns something, dispatching AT-SPI events meanwhile."""
    deadline = time.monotonic() + BOUND
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        try:
            found = find()
        except Exception:  # an object that went away while it was read
            found = None
        if found:
            return found
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def walk(node):
    """Every accessible below `node`, depth first; objects that vanish on the way are skipped."""
    stack = [node]
    while stack:
        current = stack.pop()
        yield current
        try:
            children = [current.getChildAtIndex(i) for i in range(current.childCount)]
        except Exception:
            continue
        stack.extend(child for child in reversed(children) if child is not None)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return ""


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid and app.childCount > 0:
            return app
    return None


def menu_bar_window(app):
    app.clear_cache()
    for i in range(app.childCount):
        frame = app.getChildAtIndex(i)
        if frame is not None and frame.getRole() == pyatspi.ROLE_FRAME and frame.name == "Parlune":
            return frame
    return None


def button(window, name):
    window.clear_cache()  # names change as the recording starts and stops
    for node in walk(window):
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == name and \
                node.getState().contains(pyatspi.STATE_SENSITIVE) and node.getState().contains(pyatspi.STATE_SHOWING):
            return node
    return None


def press(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        fail("%r offers no Press action, only %s" % (node.name, names))
    action.doAction(names.index("Press"))


def captions(window):
    """The labels of `window` that read the first caption: its row and the element announcing it."""
    window.clear_cache()
    return [node for node in walk(window)
            if node.getRole() == pyatspi.ROLE_LABEL and FIRST_CAPTION in (node.name or "") + text_of(node)]


def on_name_change(event):
    name = event.source.name if event.source is not None else ""
    if name:
        announced.append(name)


def main():
    demo = subprocess.Popen([sys.argv[1]], stdout=subprocess.DEVNULL)
    try:
        pyatspi.Registry.registerEventListener(on_name_change, "object:property-change:accessible-name")
        app = wait_for("the application on the accessibility bus", lambda: application(demo.pid))
        window = wait_for("the menu-bar window", lambda: menu_bar_window(app))
        start = wait_for("the Start Recording button", lambda: button(window, "Start Recording"))

        # Every control of the window has a spoken name, and none is an identifier.
        for node in walk(window):
            if node.getRole() in NAMED_ROLES and node.getState().contains(pyatspi.STATE_SHOWING):
                if not node.name or IDENTIFIER.match(node.name):
                    fail("a %s is named %r" % (node.getRoleName(), node.name))

        press(start)
        stop = wait_for("the Stop Recording button", lambda: button(window, "Stop Recording"))
        wait_for("the first caption's row and announcement in the window", lambda: len(captions(window)) >= 2)
        wait_for("the first caption's announcement", lambda: any(FIRST_CAPTION in name for name in announced))

        press(stop)
        wait_for("Start Recording after the stop", lambda: button(window, "Start Recording"))
    finally:
        demo.terminate()
        try:
            demo.wait(BOUND)
        except subprocess.TimeoutExpired:
            demo.kill()
            demo.wait()
    print("accessibility: pressed Start Recording, read %r back, pressed Stop Recording" % FIRST_CAPTION)


if __name__ == "__main__":
    main()
