#!/usr/bin/python3
"""Reads the GUI's accessibility tree from outside, the way a screen reader does.

Usage: atspi_tree.py APP_NAME TABLE_NAME EXPECTED_BUTTONS OUTFILE [TIMEOUT_S]

Waits until the application APP_NAME shows a table named TABLE_NAME with at least
EXPECTED_BUTTONS push buttons, then writes one line per control inside the table to OUTFILE:
ROLE<TAB>NAME. Exit status 0 when found, 1 on time-out.
"""
import sys
import time

import pyatspi

INTERESTING = {
    pyatspi.ROLE_PUSH_BUTTON: "button",
    pyatspi.ROLE_COMBO_BOX: "combo",
    pyatspi.ROLE_CHECK_BOX: "checkbox",
    pyatspi.ROLE_LABEL: "label",
    pyatspi.ROLE_PROGRESS_BAR: "progress",
    pyatspi.ROLE_TABLE_CELL: "cell",
}


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def find_table(node, name, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.getRole() == pyatspi.ROLE_TABLE and node.name == name:
            return node
        for i in range(node.childCount):
            found = find_table(node.getChildAtIndex(i), name, depth + 1)
            if found is not None:
                return found
    except Exception:  # a node that went away while walking
        return None
    return None


def controls(table):
    rows = []
    for i in range(table.childCount):
        child = table.getChildAtIndex(i)
        if child is None:
            continue
        role = INTERESTING.get(child.getRole(), child.getRoleName())
        rows.append((role, child.name or ""))
    return rows


def main():
    app_name, table_name, expected, outfile = sys.argv[1:5]
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
    deadline = time.monotonic() + timeout
    rows = []
    while time.monotonic() < deadline:
        app = find_app(app_name)
        table = find_table(app, table_name) if app is not None else None
        if table is not None:
            rows = controls(table)
            if sum(1 for r in rows if r[0] == "button") >= int(expected):
                break
        time.sleep(0.2)
    with open(outfile, "w", encoding="utf-8") as out:
        for role, name in rows:
            out.write("%s\t%s\n" % (role, name.replace("\t", " ").replace("\n", " ")))
    return 0 if sum(1 for r in rows if r[0] == "button") >= int(expected) else 1


if __name__ == "__main__":
    sys.exit(main())
