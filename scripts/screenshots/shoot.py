#!/usr/bin/python3
"""Drives the GUI through the accessibility bus and takes pictures of its windows.

Usage:
  shoot.py table APP MIN_BUTTONS        wait until the software table shows MIN_BUTTONS buttons
  shoot.py tab APP NAME                 select the tab named NAME (not the first one)
  shoot.py press APP NAME               press the button named NAME
  shoot.py window APP NAME OUT.png      wait for the window or dialog whose name starts with NAME,
                                        write its picture
  shoot.py signal EVENTDIR EVENT        set a named event (a FIFO in EVENTDIR)
  shoot.py text APP TEXT                wait until a label whose text starts with TEXT shows

Every wait gives up after 60 s with exit status 1. VKS_SHOT_SCALE: the scale factor the GUI runs
with (QT_SCALE_FACTOR), for the picture's extent. A picture is written once two grabs a
moment apart agree, so that it shows the window after it has been painted.
"""
import os
import sys
import time

import pyatspi
from PIL import ImageChops, ImageGrab

TIMEOUT = 60.0


def wait_for(what, probe):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            found = probe()
        except Exception:  # a node that went away while walking
            found = None
        if found:
            return found
        time.sleep(0.1)
    sys.stderr.write("shoot: timed out waiting for %s\n" % what)
    sys.exit(1)


def app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == name:
            return a
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def find(root, roles, name=None, prefix=False):
    for node in walk(root):
        named = name is None or node.name == name or (prefix and node.name.startswith(name))
        if node.getRole() in roles and named:
            if node.getState().contains(pyatspi.STATE_SHOWING) or node.getRole() in (
                    pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_WINDOW):
                return node
    return None


def table(app_name, minimum):
    a = app(app_name)
    t = find(a, (pyatspi.ROLE_TABLE,)) if a else None
    if t is None:
        return None
    buttons = sum(1 for i in range(t.childCount)
                  if t.getChildAtIndex(i).getRole() in (pyatspi.ROLE_PUSH_BUTTON,
                                                        pyatspi.ROLE_TOGGLE_BUTTON))
    return t if buttons >= minimum else None


def grab(node, out):
    x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    # Qt reports device-independent pixels; the picture is taken in the screen's.
    scale = float(os.environ.get("VKS_SHOT_SCALE", "1"))
    x, y, w, h = (int(round(v * scale)) for v in (x, y, w, h))
    if w <= 0 or h <= 0:
        return False
    box = (x, y, x + w, y + h)
    display = os.environ["DISPLAY"]
    previous = None
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        picture = ImageGrab.grab(bbox=box, xdisplay=display)
        if previous is not None and ImageChops.difference(picture, previous).getbbox() is None:
            picture.save(out)
            return True
        previous = picture
        time.sleep(0.3)
    return False


def signal_event(folder, event):
    fd = os.open(os.path.join(folder, event), os.O_RDWR | os.O_NONBLOCK)
    try:
        os.write(fd, b"\x01")
    except BlockingIOError:
        pass  # full: the event is set already
    finally:
        os.close(fd)


def main(argv):
    command = argv[1]
    if command == "table":
        wait_for("the software table", lambda: table(argv[2], int(argv[3])))
    elif command == "tab":
        tab = wait_for("tab " + argv[3],
                       lambda: find(app(argv[2]), (pyatspi.ROLE_PAGE_TAB,), argv[3]))
        try:
            tab.queryAction().doAction(0)
        except NotImplementedError:
            tab.parent.querySelection().selectChild(tab.getIndexInParent())
        # Every tab but the first hides the software table.
        wait_for("tab %s shown" % argv[3],
                 lambda: find(app(argv[2]), (pyatspi.ROLE_TABLE,)) is None)
    elif command == "press":
        button = wait_for("button " + argv[3], lambda: find(
            app(argv[2]), (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX),
            argv[3]))
        button.queryAction().doAction(0)
    elif command == "window":
        window = wait_for("window " + argv[3], lambda: find(
            app(argv[2]), (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_WINDOW),
            argv[3], prefix=True))
        if not grab(window, argv[4]):
            sys.stderr.write("shoot: no steady picture of %s\n" % argv[3])
            return 1
    elif command == "text":
        wait_for("text " + argv[3],
                 lambda: find(app(argv[2]), (pyatspi.ROLE_LABEL,), argv[3], prefix=True))
    elif command == "signal":
        signal_event(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
