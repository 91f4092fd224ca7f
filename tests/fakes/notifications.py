#!/usr/bin/python3
"""The desktop's notification service, org.freedesktop.Notifications, on the
session bus it was started in (dbus-run-session gives it one of its own):

    dbus-run-session -- /usr/bin/python3 tests/fakes/notifications.py [--log FILE]

Once it owns the name it prints one JSON line {"name", "address"} (the bus's
address, for the program under test); then one JSON line per call, on standard
output and to the log file: {"t", "method", "appName", "replacesId", "icon",
"summary", "body", "actions", "hints", "timeout"} for Notify, {"t", "method",
"id"} for CloseNotification. It ends when its standard input closes.
Needs Debian's python3-gi (GLib's GIO through introspection).
"""
import argparse
import json
import os
import sys
import time

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    args = parser.parse_args()
    log = open(args.log, "a", encoding="utf-8") if args.log else None
    loop = GLib.MainLoop()
    counter = [0]

    def record(entry):
        line = json.dumps({"t": time.time(), **entry}, ensure_ascii=False, default=str)
        print(line, flush=True)
        if log:
            log.write(line + "\n")
            log.flush()

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "Notify":
            app_name, replaces_id, icon, summary, body, actions, hints, timeout = params.unpack()
            counter[0] += 1
            record({"method": method, "appName": app_name, "replacesId": replaces_id, "icon": icon,
                    "summary": summary, "body": body, "actions": actions, "hints": hints, "timeout": timeout})
            invocation.return_value(GLib.Variant("(u)", (replaces_id or counter[0],)))
        elif method == "CloseNotification":
            record({"method": method, "id": params.unpack()[0]})
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake-notifications", "vorelin-tests", "1", "1.2")))

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def acquired(_conn, name):
        print(json.dumps({"name": "notifications", "address": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")}),
              flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: (loop.quit(), False)[1])
    loop.run()


if __name__ == "__main__":
    main()
