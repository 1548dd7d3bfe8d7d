#!/usr/bin/env python3
"""Parlune in a Wayland session with a tray host, as wayland-desktop.sh sets it up: presents the
StatusNotifierWatcher, clicks the tray icon, presses Start Recording in the popup over AT-SPI, plays
speech into the default output, and checks what a person sees: Parlune said that it runs on X11
through Xwayland, the popup is still shown after Start Recording, the caption panel shows the speech,
never becomes the active window and stays above the History window opened over it, Stop Recording
works from the popup and the transcript is saved with the speech in it.

Usage: wayland-desktop.py <parlune binary> <work folder>. Every wait is bounded by
PARLUNE_DESKTOP_SECONDS (60) and polls: the machine may be busy."""

import glob
import os
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import Gio, GLib

from atspi_tree import application, button, walk

BOUND = float(os.environ.get("PARLUNE_DESKTOP_SECONDS", "60"))
PANEL = "Live captions"
WATCHER = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

items = []  # (bus name, object path) of the registered tray icons
panel_was_active = []


def fail(message):
    screenshot("failure")
    raise SystemExit("wayland-desktop: " + message)


def pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, find, bound=BOUND):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        pump()
        try:
            found = find()
        except Exception:  # an accessible that went away while it was read
            found = None
        if found:
            return found
        watch_panel()
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def present_watcher(bus):
    def call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            # An item names its bus name, or its object path on the caller's connection.
            items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def get(connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[0] for i in items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None, 0, -1, None)
    if reply.unpack()[0] != 1:
        fail("the StatusNotifierWatcher name is taken")






def frame(app, name):
    app.clear_cache()
    for i in range(app.childCount):
        child = app.getChildAtIndex(i)
        if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == name:
            return child
    return None


def has(node, state):
    return node is not None and node.getState().contains(state)




def press(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press"))


def caption_words(window):
    """The words of the captions `window` shows: its labels of three words and more."""
    window.clear_cache()
    words = set()
    for node in walk(window):
        found = re.findall(r"[a-z]+", (node.name or "").lower()) if node.getRole() == pyatspi.ROLE_LABEL else []
        if len(found) >= 3:
            words.update(found)
    return words


def screen():
    """The screen as the compositor drew it: (width, RGB bytes)."""
    shot = subprocess.run(["import", "-display", os.environ["PARLUNE_SCREEN"], "-window", "root", "-depth", "8", "ppm:-"],
                          capture_output=True, check=True).stdout
    header = shot.split(maxsplit=4)  # P6, width, height, maximum, pixels
    return int(header[1]), header[4]


def dark(shot, region):
    """The pixels of region that are dark in every channel (the captions' text), as a set."""
    width, data = shot
    x, y, w, h = region
    return {(column, row) for row in range(y, y + h) for column in range(x, x + w)
            if max(data[3 * (row * width + column) + c] for c in range(3)) < 100}


def changed(before, after):
    """The share of the screen's pixels (every fourth of every fourth row) that differ between two shots."""
    width, first = before
    second = after[1]
    points = [3 * (row * width + column) for row in range(0, len(first) // (3 * width), 4)
              for column in range(0, width, 4)]
    return sum(1 for at in points if first[at:at + 3] != second[at:at + 3]) / len(points)


app_node = None


def watch_panel():
    if app_node is None:
        return
    try:
        panel = frame(app_node, PANEL)
        if has(panel, pyatspi.STATE_ACTIVE):
            panel_was_active.append(time.monotonic())
    except Exception:
        pass


def screenshot(name):
    folder = os.environ.get("PARLUNE_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["import", "-display", os.environ["PARLUNE_SCREEN"], "-window", "root",
                        os.path.join(folder, name + ".png")], check=False)


def main():
    global app_node
    binary, work = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    present_watcher(bus)
    out = open(os.path.join(work, "parlune.out.log"), "w")
    err = open(os.path.join(work, "parlune.err.log"), "w")
    parlune = subprocess.Popen([binary], stdout=out, stderr=err)
    try:
        wait_for("the tray icon's registration", lambda: items)
        wait_for("the line saying Parlune runs on X11",
                 lambda: "Parlune runs on X11" in open(os.path.join(work, "parlune.out.log")).read())

        # A click on the tray icon opens the popup.
        service, path = items[0]
        bus.call_sync(service, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)),
                      None, 0, -1, None)
        app_node = wait_for("Parlune's windows on the accessibility bus", lambda: application(parlune.pid))
        popup = wait_for("the tray popup", lambda: has(frame(app_node, "Parlune"), pyatspi.STATE_SHOWING) and
                         frame(app_node, "Parlune"))
        start = wait_for("Start Recording", lambda: button(popup, "Start Recording"))
        press(start)
        wait_for("the caption panel", lambda: has(frame(app_node, PANEL), pyatspi.STATE_SHOWING))
        subprocess.run(["paplay", "--device=parlune_speakers", os.path.join(work, "speech.wav")], check=True)
        # What the recognizer makes of synthetic speech varies; that it is captioned and saved does not.
        wait_for("captions in the caption panel", lambda: caption_words(frame(app_node, PANEL)))
        time.sleep(1)  # past the popup's check on the next turn of the event loop
        pump()
        if not has(frame(app_node, "Parlune"), pyatspi.STATE_SHOWING):
            fail("the tray popup went away after Start Recording")
        screenshot("recording")

        # The History window, opened from the popup, is active and opens centred, under part of the panel.
        # X11 positions under weston's window manager are not the screen's, so the panel is looked for
        # where it was placed (20 px from the right, 80 px above the bottom), and the text of its
        # captions must stay on the screen. The compositor draws a little after the windows change.
        panel = (1280 - 20 - 480 + 40, 800 - 80 - 360 + 40, 480 - 80, 360 - 80)  # inside the panel
        shots = []

        def settled():
            shots.append(screen())
            text = dark(shots[-1], panel)
            return len(shots) > 1 and len(text) >= 200 and text == dark(shots[-2], panel) and shots[-1]
        before = wait_for("the captions drawn and settled", settled)
        text = dark(before, panel)
        heard = caption_words(frame(app_node, PANEL))  # the settled captions, which the transcript keeps
        press(wait_for("the History button", lambda: button(frame(app_node, "Parlune"), "History")))
        wait_for("the active History window",
                 lambda: has(frame(app_node, "Transcript History"), pyatspi.STATE_ACTIVE))
        after = wait_for("the History window drawn",
                         lambda: (lambda shot: changed(before, shot) > 0.05 and shot)(screen()))
        kept = len(text & dark(after, panel)) / len(text)
        print("wayland-desktop: %.0f %% of the %d pixels of caption text stayed in view over History"
              % (100 * kept, len(text)))
        if kept < 0.85:  # History over the panel would hide a quarter of it
            fail("the caption panel is not above the History window")
        screenshot("history")

        popup = frame(app_node, "Parlune")
        press(wait_for("Stop Recording in the popup", lambda: button(popup, "Stop Recording")))
        wait_for("Start Recording after the stop", lambda: button(popup, "Start Recording"))
        if panel_was_active:
            fail("the caption panel became the active window")

        def saved():
            for name in glob.glob(os.path.join(work, "documents", "**", "*.md"), recursive=True):
                saved_words = heard & set(re.findall(r"[a-z]+", open(name).read().lower()))
                if len(saved_words) >= 3:
                    return name, saved_words
            return None
        name, saved_words = wait_for("the saved transcript with the captions' words", saved)
    finally:
        parlune.terminate()
        try:
            status = parlune.wait(BOUND)
        except subprocess.TimeoutExpired:
            parlune.kill()
            status = parlune.wait()
    if status != 0:
        fail("Parlune exited with %d after SIGTERM" % status)
    print("wayland-desktop: captioned and saved in %s: %s; the popup stayed, the panel stayed above History "
          "and was never active" % (os.path.basename(name), " ".join(sorted(saved_words))))


if __name__ == "__main__":
    main()
