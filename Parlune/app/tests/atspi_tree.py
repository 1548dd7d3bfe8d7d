"""The accessibility tree as the AT-SPI tests read it: its objects depth first, an application's
objects by process, and a shown, enabled control by its role and name."""

import pyatspi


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


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid and app.childCount > 0:
            return app
    return None


def control(window, role, name):
    """The shown, enabled control of that role and name."""
    window.clear_cache()  # names change as the recording starts and stops
    for node in walk(window):
        if node.getRole() == role and node.name == name and \
                node.getState().contains(pyatspi.STATE_SENSITIVE) and node.getState().contains(pyatspi.STATE_SHOWING):
            return node
    return None


def button(window, name):
    return control(window, pyatspi.ROLE_PUSH_BUTTON, name)
