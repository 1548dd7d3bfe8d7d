#!/usr/bin/env python3
"""Every window as assistive technology reaches it over AT-SPI. Every control of each window has a
spoken name a person understands and a role, and buttons, tabs, links, combo boxes and the rows of
their lists offer the action that works them. In the menu-bar window the Translate tab and the
translation box are worked by their actions, Start Recording by its Press action; the first caption
and its translation can be read back as text in the caption panel, the caption in the menu-bar
window, where it is announced by a name change; Stop Recording works the same way. The other
windows are opened by their buttons, and in History a saved transcript opens by its row and reads
as text.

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

from atspi_tree import application, button, control, walk

FIRST_CAPTION = "Good morning everyone"
# The demo's scripted translation of it: the target language's code in brackets, then the caption.
FIRST_TRANSLATION = re.compile(r"\[[a-zA-Z-]+\] " + FIRST_CAPTION)
TRANSLATION_METHOD = "Local Translation"
BOUND = float(os.environ.get("PARLUNE_A11Y_SECONDS", "60"))
# Control names that are internal identifiers rather than words: "speech.engine", "apple-speech.status".
IDENTIFIER = re.compile(r"^[a-z][a-zA-Z-]*(\.[a-zA-Z-]+)+$")
NAMED_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_CHECK_BOX,
               pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT,
               pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_LINK, pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_MENU_ITEM,
               pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_SPIN_BUTTON}
# The roles a person works by one action, and the actions that work them.
PRESSED_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_CHECK_BOX,
                 pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_LINK, pyatspi.ROLE_LIST_ITEM,
                 pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_RADIO_BUTTON}
WORKING_ACTIONS = {"Press", "Toggle"}
# The windows the menu-bar window's buttons open, by button and title.
WINDOWS = [("History", "Transcript History"), ("Settings", "Parlune Settings"),
           ("Meeting Notes", "Conversation Intelligence"), ("Quick Start Guide", "Welcome to Parlune")]

announced = []


def fail(message):
    raise SystemExit("accessibility: " + message)


def wait_for(what, find, shown=None):
    """Polls `find` until it returns something, dispatching AT-SPI events meanwhile. On a timeout
    the shown objects of the window `shown` are printed, to say what it showed instead."""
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
    if shown is not None:
        print(describe(shown), file=sys.stderr)
    fail("timed out waiting for " + what)


def describe(window):
    """The shown objects of `window`, one a line: role, name and the start of their text."""
    lines = []
    try:
        window.clear_cache()
        for node in walk(window):
            if node.getState().contains(pyatspi.STATE_SHOWING):
                lines.append("%s %r %r" % (node.getRoleName(), node.name[:60], text_of(node)[:200]))
    except Exception as error:  # the window went away while it was read
        lines.append("(%s)" % error)
    return "\n".join(lines)




def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return ""




def frame(app, title):
    app.clear_cache()
    for i in range(app.childCount):
        found = app.getChildAtIndex(i)
        if found is not None and found.getRole() == pyatspi.ROLE_FRAME and found.name == title and \
                found.getState().contains(pyatspi.STATE_SHOWING):
            return found
    return None


def menu_bar_window(app):
    return frame(app, "Parlune")






def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def press(node):
    names = actions(node)
    if "Press" not in names:
        fail("%r offers no Press action, only %s" % (node.name, names))
    node.queryAction().doAction(names.index("Press"))


def unworkable(window):
    """What a person could not hear or work in `window`: a control without a name in words, or one
    worked by a press that offers no action to do it. None when all is well."""
    window.clear_cache()
    for node in walk(window):
        state = node.getState()
        if not state.contains(pyatspi.STATE_SHOWING):
            continue
        role = node.getRole()
        if role == pyatspi.ROLE_UNKNOWN:
            return "an object of no role in %r" % window.name
        if role not in NAMED_ROLES:
            continue
        # A combo box's own text shows its choice; the box carries the name.
        if role == pyatspi.ROLE_TEXT and node.parent is not None and node.parent.getRole() == pyatspi.ROLE_COMBO_BOX:
            continue
        if not node.name or IDENTIFIER.match(node.name):
            return "a %s in %r is named %r" % (node.getRoleName(), window.name, node.name)
        if role in PRESSED_ROLES and state.contains(pyatspi.STATE_SENSITIVE) and \
                not WORKING_ACTIONS & set(actions(node)):
            return "the %s %r in %r offers only %s" % (node.getRoleName(), node.name, window.name, actions(node))
    return None


def check_window(window):
    """Every control of `window` is named and workable; controls connect their actions once a reader
    first sees them, so this asks again until they have."""
    problem = [None]

    def settled():
        problem[0] = unworkable(window)
        return problem[0] is None
    deadline = time.monotonic() + BOUND
    while not settled():
        if time.monotonic() > deadline:
            fail(problem[0])
        GLib.MainContext.default().iteration(False)
        time.sleep(0.1)


def reading(window, words, roles=(pyatspi.ROLE_LABEL,)):
    """The shown objects of `window` whose text (as a reader reads text) holds `words`, a string or
    a pattern."""
    window.clear_cache()
    holds = words.search if isinstance(words, re.Pattern) else lambda text: words in text
    return [node for node in walk(window) if node.getRole() in roles and holds(text_of(node))
            and node.getState().contains(pyatspi.STATE_SHOWING)]


def captions(window):
    """The labels of `window` that read the first caption: its row and the element announcing it."""
    window.clear_cache()
    return [node for node in walk(window)
            if node.getRole() == pyatspi.ROLE_LABEL and FIRST_CAPTION in (node.name or "") + text_of(node)]


def choose(window, box, row):
    """Chooses `row` of the combo box named `box` by pressing the box, then the row of its list."""
    press(wait_for("the %r box" % box, lambda: control(window, pyatspi.ROLE_COMBO_BOX, box)))
    press(wait_for("the %r row of %r" % (row, box), lambda: control(window, pyatspi.ROLE_MENU_ITEM, row)))
    wait_for("%r chosen in %r" % (row, box),
             lambda: any(row in text_of(node) for node in walk(control(window, pyatspi.ROLE_COMBO_BOX, box))))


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
        check_window(window)

        press(wait_for("the Translate tab", lambda: control(window, pyatspi.ROLE_PAGE_TAB, "Translate")))
        choose(window, "Translation", TRANSLATION_METHOD)
        check_window(window)

        press(start)
        stop = wait_for("the Stop Recording button", lambda: button(window, "Stop Recording"))
        wait_for("the first caption's row and announcement in the window", lambda: len(captions(window)) >= 2)
        wait_for("the first caption's announcement", lambda: any(FIRST_CAPTION in name for name in announced))
        panel = wait_for("the caption panel", lambda: frame(app, "Live captions"))
        wait_for("the first caption as text in the caption panel", lambda: reading(panel, FIRST_CAPTION))
        wait_for("its translation as text in the caption panel", lambda: reading(panel, FIRST_TRANSLATION))
        check_window(panel)

        press(stop)
        wait_for("Start Recording after the stop", lambda: button(window, "Start Recording"))

        for name, title in WINDOWS:
            press(wait_for("the %s button" % name, lambda: button(window, name)))
            check_window(wait_for("the %s window" % title, lambda: frame(app, title)))

        # The recording was saved: its row in History opens it, and its text reads.
        history = frame(app, "Transcript History")
        press(wait_for("the Saved tab", lambda: control(history, pyatspi.ROLE_PAGE_TAB, "Saved")))
        def saved_row():
            history.clear_cache()
            return next((node for node in walk(history) if node.getRole() == pyatspi.ROLE_LIST_ITEM
                         and node.getState().contains(pyatspi.STATE_SHOWING)), None)
        wait_for("the saved transcript's row", saved_row)
        check_window(history)
        if reading(history, FIRST_CAPTION):
            fail("the caption reads in History before its transcript was opened")
        # The folder is listed off the main thread: a listing that lands after the row was found
        # replaces its object, and a press of the old one goes nowhere. Press the row as it is now,
        # again every few seconds, until the transcript reads.
        pressed = [0.0]

        def opened():
            found = reading(history, FIRST_CAPTION)
            if not found and time.monotonic() - pressed[0] > 3:
                row = saved_row()
                if row is not None:
                    press(row)
                    pressed[0] = time.monotonic()
            return found
        wait_for("the opened transcript as text", opened, shown=history)
        check_window(history)
    finally:
        demo.terminate()
        try:
            demo.wait(BOUND)
        except subprocess.TimeoutExpired:
            demo.kill()
            demo.wait()
    print("accessibility: every window's controls named and workable; chose %r, pressed Start Recording, "
          "read %r and its translation back, pressed Stop Recording, opened the saved transcript"
          % (TRANSLATION_METHOD, FIRST_CAPTION))


if __name__ == "__main__":
    main()
