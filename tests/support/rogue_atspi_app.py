#!/usr/bin/python3
"""An application on the session's accessibility bus that tells whatever the
test wants, as any program of the user may: it embeds itself with the
registry and answers the Accessible, Application and Text calls of AT-SPI
from what the test sets.

Usage: rogue_atspi_app.py CHILD_COUNT
  The application object answers ChildCount CHILD_COUNT, and every
  GetChildAtIndex with the same window, which is never active.

It prints "ready" once embedded, then reads JSON commands on stdin, one a
line, and answers each with a JSON line:
  {"field": {...}}  what its text field answers from now on; the keys are
                    "editable" (its state), "caret", "characters", "line" [start, end],
                    "selection" [start, end] or null, "selections",
                    "extents" [x, y, w, h] (of any character) and
                    "range_extents" [x, y, w, h]
  {"focus": true}   announces that the field gained the focus
  {"focus": false}  announces that it lost it
  {"calls": true}   answers {"calls": {method: count}}
"""

import json
import sys
from collections import Counter

from gi.repository import Gio, GLib

ROOT = "/org/a11y/atspi/accessible/root"
WINDOW = "/org/a11y/atspi/accessible/window"
FIELD = "/org/a11y/atspi/accessible/field"
NULL = "/org/a11y/atspi/null"

# AtspiStateType and AtspiRole values.
EDITABLE, ENABLED, FOCUSABLE, FOCUSED = 7, 8, 11, 12
SENSITIVE, SHOWING, SINGLE_LINE, VISIBLE = 24, 25, 26, 30
ROLE_FRAME, ROLE_ENTRY, ROLE_APPLICATION = 23, 79, 75

# Each interface: its properties (name, type) and methods (name, the types
# taken, the types answered).
INTERFACES = {
    "org.a11y.atspi.Accessible": (
        [("Name", "s"), ("Description", "s"), ("Parent", "(so)"), ("ChildCount", "i"), ("Locale", "s"),
         ("AccessibleId", "s")],
        [("GetChildAtIndex", "i", "(so)"), ("GetChildren", "", "a(so)"), ("GetIndexInParent", "", "i"),
         ("GetRelationSet", "", "a(ua(so))"), ("GetRole", "", "u"), ("GetRoleName", "", "s"),
         ("GetLocalizedRoleName", "", "s"), ("GetState", "", "au"), ("GetAttributes", "", "a{ss}"),
         ("GetApplication", "", "(so)"), ("GetInterfaces", "", "as")]),
    "org.a11y.atspi.Application": (
        [("ToolkitName", "s"), ("Version", "s"), ("AtspiVersion", "s"), ("Id", "i")],
        [("GetLocale", "u", "s"), ("GetApplicationBusAddress", "", "s")]),
    "org.a11y.atspi.Text": (
        [("CharacterCount", "i"), ("CaretOffset", "i")],
        [("GetStringAtOffset", "iu", "sii"), ("GetText", "ii", "s"), ("GetNSelections", "", "i"),
         ("GetSelection", "i", "ii"), ("GetCharacterExtents", "iu", "iiii"),
         ("GetRangeExtents", "iiu", "iiii")]),
    "org.a11y.atspi.Cache": ([], [("GetItems", "", "a((so)(so)(so)iiassusau)")]),
}


def split(signature):
    """The complete types of a D-Bus signature, one by one."""
    types, depth, current = [], 0, ""
    for c in signature:
        current += c
        depth += c in "({"
        depth -= c in ")}"
        if depth == 0 and c != "a":
            types.append(current)
            current = ""
    return types


def interface_info(name):
    properties, methods = INTERFACES[name]
    xml = '<node><interface name="%s">' % name
    for prop, kind in properties:
        xml += '<property name="%s" type="%s" access="read"/>' % (prop, kind)
    for method, taken, answered in methods:
        xml += '<method name="%s">' % method
        xml += "".join('<arg direction="in" type="%s"/>' % t for t in split(taken))
        xml += "".join('<arg direction="out" type="%s"/>' % t for t in split(answered))
        xml += "</method>"
    return Gio.DBusNodeInfo.new_for_xml(xml + "</interface></node>").interfaces[0]


def states(*bits):
    words = [0, 0]
    for bit in bits:
        words[bit // 32] |= 1 << (bit % 32)
    return words


class App:
    def __init__(self, bus, child_count):
        self.bus = bus
        self.name = bus.get_unique_name()
        self.child_count = child_count
        self.calls = Counter()
        self.field = {
            "editable": True,
            "caret": 0,
            "characters": 0,
            "line": [0, 0],
            "selection": None,
            "selections": 0,
            "extents": [0, 0, 0, 0],
            "range_extents": [0, 0, 0, 0],
        }
        self.focused = False
        self.objects = {
            ROOT: {"role": ROLE_APPLICATION, "parent": ("org.a11y.atspi.Registry", ROOT)},
            WINDOW: {"role": ROLE_FRAME, "parent": (self.name, ROOT)},
            FIELD: {"role": ROLE_ENTRY, "parent": (self.name, WINDOW)},
        }
        for path in self.objects:
            self.export(path, "org.a11y.atspi.Accessible")
        self.export(ROOT, "org.a11y.atspi.Application")
        self.export(FIELD, "org.a11y.atspi.Text")
        self.export("/org/a11y/atspi/cache", "org.a11y.atspi.Cache")

    def export(self, path, interface):
        self.bus.register_object(path, interface_info(interface), self.call, self.get, None)

    def ref(self, path):
        return (self.name, path)

    def get(self, bus, sender, path, interface, prop):
        self.calls[prop] += 1
        o = self.objects.get(path, {})
        if prop == "ChildCount":
            return GLib.Variant("i", self.child_count if path == ROOT else (1 if path == WINDOW else 0))
        if prop == "Parent":
            return GLib.Variant("(so)", o.get("parent", ("", NULL)))
        if prop == "CharacterCount":
            return GLib.Variant("i", self.field["characters"])
        if prop == "CaretOffset":
            return GLib.Variant("i", self.field["caret"])
        if prop == "Id":
            return GLib.Variant("i", 0)
        if prop == "AtspiVersion":
            return GLib.Variant("s", "2.1")
        return GLib.Variant("s", "rogue" if prop == "Name" else "")

    def call(self, bus, sender, path, interface, method, args, invocation):
        self.calls[method] += 1
        o = self.objects.get(path, {})
        f = self.field
        answer = {
            "GetChildAtIndex": lambda: ("((so))", (self.ref(WINDOW if path == ROOT else FIELD),)),
            "GetChildren": lambda: ("(a(so))", ([],)),
            "GetIndexInParent": lambda: ("(i)", (0,)),
            "GetRelationSet": lambda: ("(a(ua(so)))", ([],)),
            "GetRole": lambda: ("(u)", (o.get("role", 0),)),
            "GetRoleName": lambda: ("(s)", ("entry" if path == FIELD else "frame",)),
            "GetLocalizedRoleName": lambda: ("(s)", ("entry" if path == FIELD else "frame",)),
            "GetState": lambda: ("(au)", (self.state_of(path),)),
            "GetAttributes": lambda: ("(a{ss})", ({},)),
            "GetApplication": lambda: ("((so))", (self.ref(ROOT),)),
            "GetInterfaces": lambda: ("(as)", (self.interfaces_of(path),)),
            "GetLocale": lambda: ("(s)", ("C",)),
            "GetApplicationBusAddress": lambda: ("(s)", ("",)),
            "GetItems": lambda: ("(a((so)(so)(so)iiassusau))", ([],)),
            "GetStringAtOffset": lambda: ("(sii)", ("x", f["line"][0], f["line"][1])),
            "GetText": lambda: ("(s)", ("",)),
            "GetNSelections": lambda: ("(i)", (f["selections"],)),
            "GetSelection": lambda: ("(ii)", tuple(f["selection"] or (0, 0))),
            "GetCharacterExtents": lambda: ("(iiii)", tuple(f["extents"])),
            "GetRangeExtents": lambda: ("(iiii)", tuple(f["range_extents"])),
        }.get(method)
        if answer is None:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        signature, values = answer()
        invocation.return_value(GLib.Variant(signature, values))

    def state_of(self, path):
        if path == FIELD:
            bits = [ENABLED, FOCUSABLE, SENSITIVE, SHOWING, SINGLE_LINE, VISIBLE]
            bits += [EDITABLE] if self.field["editable"] else []
            bits += [FOCUSED] if self.focused else []
            return states(*bits)
        return states(ENABLED, SENSITIVE, SHOWING, VISIBLE)

    def interfaces_of(self, path):
        names = ["org.a11y.atspi.Accessible"]
        if path == ROOT:
            names.append("org.a11y.atspi.Application")
        if path == FIELD:
            names.append("org.a11y.atspi.Text")
        return names

    def announce_focus(self, gained):
        self.focused = gained
        self.bus.emit_signal(None, FIELD, "org.a11y.atspi.Event.Object", "StateChanged",
                             GLib.Variant("(siiva{sv})", ("focused", 1 if gained else 0, 0,
                                                          GLib.Variant("i", 0), {})))
        self.bus.flush_sync(None)

    def command(self, line):
        request = json.loads(line)
        if "field" in request:
            self.field.update(request["field"])
        if "focus" in request:
            self.announce_focus(bool(request["focus"]))
        if request.get("calls"):
            return {"calls": dict(self.calls)}
        return {"ok": True}


def accessibility_bus_address():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def main():
    child_count = int(sys.argv[1]) if len(sys.argv) > 1 else 2147483647
    bus = Gio.DBusConnection.new_for_address_sync(
        accessibility_bus_address(),
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    app = App(bus, child_count)
    bus.call_sync("org.a11y.atspi.Registry", ROOT, "org.a11y.atspi.Socket", "Embed",
                  GLib.Variant("((so))", (app.ref(ROOT),)), GLib.VariantType("((so))"),
                  Gio.DBusCallFlags.NONE, 10000, None)
    loop = GLib.MainLoop()

    def on_stdin(fd, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return GLib.SOURCE_REMOVE
        if line.strip():
            print(json.dumps(app.command(line)), flush=True)
        return GLib.SOURCE_CONTINUE

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
