"""Stand-ins for the network and power services on a bus: org.freedesktop.NetworkManager with
its Metered property and org.freedesktop.UPower with OnBattery, on the bus named by
DBUS_SYSTEM_BUS_ADDRESS. Prints "ready" once both names are owned; then reads commands from
standard input, one a line, and answers each with "ok":
    metered N     sets Metered (NetworkManager's values: 0 unknown, 1 yes, 2 no, 3 guessed
                  yes, 4 guessed no) and signals PropertiesChanged
    battery 0|1   sets OnBattery and signals PropertiesChanged
Ends at the end of its input.
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"
NM = ("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager")
UPOWER = ("org.freedesktop.UPower", "/org/freedesktop/UPower")


class Service(dbus.service.Object):
    def __init__(self, bus, name, path, props):
        self.iface = name
        self.props = props
        self.bus_name = dbus.service.BusName(name, bus, do_not_queue=True)
        super().__init__(self.bus_name, path)

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface != self.iface or prop not in self.props:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return self.props[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props if iface == self.iface else {}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def set(self, prop, value):
        self.props[prop] = value
        self.PropertiesChanged(self.iface, {prop: value}, [])


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    nm = Service(bus, *NM, {"Metered": dbus.UInt32(int(os.environ.get("STANDIN_METERED", "0")))})
    up = Service(bus, *UPOWER,
                 {"OnBattery": dbus.Boolean(os.environ.get("STANDIN_BATTERY", "0") == "1")})
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[:1] == ["metered"]:
            nm.set("Metered", dbus.UInt32(int(words[1])))
        elif words[:1] == ["battery"]:
            up.set("OnBattery", dbus.Boolean(words[1] == "1"))
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
