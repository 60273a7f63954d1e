#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A stand-in for the desktop portal's ScreenCast interface on a private session bus, for
tests of the agent's portal back end where no real portal back end can run headless.

It speaks the interface as the portal does (requests answered by a Response signal on the
request's object path, session objects with Close/Closed, restore tokens that are single
use) and shares the PipeWire node named by --node-name on the session's pipewire, whose
socket OpenPipeWireRemote hands out. Every Start without a valid restore token counts as a
dialog shown to a person: one line "dialog" is appended to --dialog-log. --deny answers
Start as a person who refused.

Usage: fake_screencast_portal.py --pipewire SOCKET --node-name NAME --dialog-log FILE
       --size WxH [--deny]   (the bus from $DBUS_SESSION_BUS_ADDRESS)
"""
import argparse
import json
import socket
import subprocess
import sys
import uuid

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"


def node_id(name):
    out = subprocess.run(["pw-dump"], capture_output=True, text=True, timeout=10).stdout
    for obj in json.loads(out or "[]"):
        props = (obj.get("info") or {}).get("props") or {}
        if obj.get("type", "").endswith(":Node") and props.get("node.name") == name:
            return obj["id"]
    return None


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.persist = 0
        self.restore = ""

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.Closed({})
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.sessions = {}
        self.tokens = set()

    def _answer(self, sender, options, code, results):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["handle_token"])
        req = Request(self.bus, path)

        def send():
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            req.remove_from_connection()
            return False

        GLib.idle_add(send)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if iface != SCREENCAST:
            return {}
        return {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(1),
                "AvailableCursorModes": dbus.UInt32(3)}

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        self.sessions[path] = Session(self.bus, path)
        return self._answer(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, handle, options, sender=None):
        s = self.sessions[str(handle)]
        s.persist = int(options.get("persist_mode", 0))
        s.restore = str(options.get("restore_token", ""))
        return self._answer(sender, options, 0, {})

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, handle, parent, options, sender=None):
        s = self.sessions[str(handle)]
        if s.restore in self.tokens:
            self.tokens.discard(s.restore)  # single use
        else:
            with open(self.args.dialog_log, "a") as f:
                f.write("dialog\n")
            if self.args.deny:
                return self._answer(sender, options, 1, {})
        node = None
        for _ in range(100):
            node = node_id(self.args.node_name)
            if node is not None:
                break
            GLib.usleep(100000)
        w, h = (int(v) for v in self.args.size.split("x"))
        stream = dbus.Struct((dbus.UInt32(node or 0), dbus.Dictionary(
            {"position": dbus.Struct((dbus.Int32(0), dbus.Int32(0))),
             "size": dbus.Struct((dbus.Int32(w), dbus.Int32(h))),
             "source_type": dbus.UInt32(1)}, signature="sv")))
        results = {"streams": dbus.Array([stream], signature="(ua{sv})")}
        if s.persist == 2:
            token = str(uuid.uuid4())
            self.tokens.add(token)
            results["restore_token"] = dbus.String(token)
        return self._answer(sender, options, 0, results)

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, handle, options):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.args.pipewire)
        fd = dbus.types.UnixFd(sock.fileno())
        sock.close()
        return fd


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pipewire", required=True)
    p.add_argument("--node-name", required=True)
    p.add_argument("--dialog-log", required=True)
    p.add_argument("--size", default="320x240")
    p.add_argument("--deny", action="store_true")
    args = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName(BUS_NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
