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


def outline(node, depth=0, limit=6, lines=None):
    """The top of a tree as indented "role 'name' (children)" lines."""
    if lines is None:
        lines = []
    if node is None or depth > limit or len(lines) > 80:
        return lines
    try:
        lines.append("%s%s '%s' (%d)" % ("  " * depth, node.getRoleName(), node.name,
                                         node.childCount))
        for i in range(min(node.childCount, 12)):
            outline(node.getChildAtIndex(i), depth + 1, limit, lines)
    except Exception as e:  # a node that went away while walking
        lines.append("%s<gone: %s>" % ("  " * depth, e))
    return lines


def last_view(app_name, table_name, app, table, rows):
    """What the reader saw last, for the failure message."""
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
        names = [a.name if a is not None else "?" for a in apps]
    except Exception as e:
        names = ["<desktop unreadable: %s>" % e]
    out = ["atspi: applications on the bus: %s" % names]
    if app is None:
        out.append("atspi: no application named '%s'" % app_name)
    elif table is None:
        out.append("atspi: '%s' shows no table named '%s'; its tree:" % (app_name, table_name))
        out.extend(outline(app))
    else:
        out.append("atspi: the table holds %d controls: %s" % (len(rows), rows[:40]))
    return "\n".join(out)


def main():
    app_name, table_name, expected, outfile = sys.argv[1:5]
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
    deadline = time.monotonic() + timeout
    rows = []
    app = table = None
    while time.monotonic() < deadline:
        app = find_app(app_name)
        table = find_table(app, table_name) if app is not None else None
        if table is not None:
            rows = controls(table)
            if sum(1 for r in rows if r[0] == "button") >= int(expected):
                break
        time.sleep(0.2)
    if sum(1 for r in rows if r[0] == "button") < int(expected):
        sys.stderr.write(last_view(app_name, table_name, app, table, rows) + "\n")
    with open(outfile, "w", encoding="utf-8") as out:
        for role, name in rows:
            out.write("%s\t%s\n" % (role, name.replace("\t", " ").replace("\n", " ")))
    return 0 if sum(1 for r in rows if r[0] == "button") >= int(expected) else 1


if __name__ == "__main__":
    sys.exit(main())
