#!/usr/bin/python3
"""A scripted control port for pictures of the GUI: products in chosen download states.

Usage: peer.py PORTFILE EVENTDIR

Answers the GUI's XML-RPC calls on 127.0.0.1 (a free port, written to PORTFILE) with a fixed
product list and fixed download states, offers a licence text when the GUI asks for one, and
sets the heartbeat event in EVENTDIR every second so that the GUI takes it for a live service.
Ends on SIGTERM.
"""
import os
import signal
import sys
import threading
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer


def version(text):
    return {"Version": text, "isOfficial": True, "isDev": False}


# Name, shown name, installed version, offered versions.
PRODUCTS = [
    ("BetaMonitor", "Beta Monitor", "3.0.0.0", ["3.0.0.0", "3.1.0.0"]),
    ("Viewer", "Veskaro Viewer", "0.0.0.0", ["1.2.0.3"]),
    ("Studio", "Veskaro Studio", "0.0.0.0", ["2.4.0.0"]),
    ("Tool", "Service Tool", "2.0.0.0", ["2.0.0.0"]),
    ("Drivers", "Device Drivers", "1.0.0.0", ["1.0.0.0", "1.1.0.0"]),
]

# Queued, downloading with progress, being installed.
STATES = [
    {"Name": "Viewer", "ID": 11, "Pos": 0, "State": 16, "Speed": 0, "Size": 0, "ErrorCode": 0},
    {"Name": "Studio", "ID": 12, "Pos": 31457280, "State": 17, "Speed": 2097152,
     "Size": 73400320, "ErrorCode": 0},
]

EULA_TITLE = "Veskaro Studio"
EULA_TEXT = "<h3>Licence agreement</h3>" + "".join(
    "<p>%d. The software is licensed, not sold. You may install and use it on the computers "
    "of your organisation. You may not rent, lease or lend it, nor take it apart except as "
    "the law allows.</p>" % (i + 1) for i in range(12))


def software_list():
    return [{"OsteroName": n, "DisplayName": d, "InstalledVersion": version(i),
             "Versions": [version(v) for v in vs], "AutoUpdateEnabled": False,
             "isInternal": False} for n, d, i, vs in PRODUCTS]


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)

    def log_message(self, *args):  # the GUI polls often; keep stderr for faults
        pass


def main():
    portfile, eventdir = sys.argv[1:3]
    server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, allow_none=False,
                                logRequests=False)
    calls = {
        "XmlRpc_GetSoftwareList": lambda: software_list(),
        "XmlRpc_GetDownloadStates": lambda: STATES,
        "XmlRpc_GetDownloadState": lambda i: [s for s in STATES if s["ID"] == i][:1] or "",
        "XmlRpc_GetNotifications": lambda: "",
        "XmlRpc_GetFinishedDownloads": lambda: "",
        "XmlRpc_GuiOpened": lambda *a: True,
        "XmlRpc_GuiClosed": lambda *a: True,
        "XmlRpc_SetDeveloperMode": lambda *a: {"success": True, "changed": False},
        "XmlRpc_GetDeveloperMode": lambda *a: {"DeveloperMode": False, "IsInternal": False},
        "XmlRpc_setGUILanguageIso": lambda *a: "",
        "XmlRpc_SetProxy": lambda *a: "",
        "XmlRpc_getEulaShowRequest": lambda *a: {"Title": EULA_TITLE, "Text": EULA_TEXT},
        "XmlRpc_setEulaAccepted": lambda *a: "",
        "XmlRpc_GetLastError": lambda *a: "",
    }
    for name, fn in calls.items():
        server.register_function(fn, name)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, portfile)

    stop = threading.Event()

    def heartbeat():
        path = os.path.join(eventdir, "VKUS_event_Heartbeat")
        while not stop.wait(1.0):
            try:
                fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            except OSError:
                continue  # the GUI has not made its events yet
            try:
                os.write(fd, b"\x01")
            except BlockingIOError:
                pass
            finally:
                os.close(fd)

    threading.Thread(target=heartbeat, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=server.shutdown).start())
    server.serve_forever()
    stop.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
