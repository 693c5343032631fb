#!/usr/bin/python3
"""The simulated Tavolet phone of the road test, a GATT peripheral served through bluetoothd.

It registers on one adapter the phone's signing service (a request characteristic written
with or without response, a response characteristic that notifies) and advertises that
service. Each request {"deviceId":..,"hash":"<Base64>","type":"qes"} is answered with a
notification {"signature":"<Base64 DER>"}: the hash signed with the phone's P-256 key as a
pre-hashed digest. btvirt hands an advertising report to the other controller only when
advertising is switched on, so two identical advertisements take turns every 2 s.
"""
import argparse
import base64
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

SERVICE_UUID = "3f8c2d50-0001-4b6e-a000-7d04c5e8b913"
REQUEST_UUID = "3f8c2d50-0050-4b6e-a000-7d04c5e8b913"
RESPONSE_UUID = "3f8c2d50-0060-4b6e-a000-7d04c5e8b913"

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
GATT_MANAGER = "org.bluez.GattManager1"
ADVERTISING_MANAGER = "org.bluez.LEAdvertisingManager1"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"
APP_PATH = "/tavolet/phone"

DIGESTS = {32: hashes.SHA256(), 48: hashes.SHA384(), 64: hashes.SHA512()}


def log(*parts):
    print(*parts, flush=True)


class Exported(dbus.service.Object):
    """An object whose properties bluetoothd reads with GetAll."""

    def __init__(self, bus, path, interface):
        super().__init__(bus, path)
        self.path = path
        self.interface = interface

    def properties(self):
        raise NotImplementedError

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.InvalidArgs", "No such interface")
        return self.properties()

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Service(Exported):
    def __init__(self, bus, path):
        super().__init__(bus, path, GATT_SERVICE)

    def properties(self):
        return {"UUID": SERVICE_UUID, "Primary": dbus.Boolean(True)}


class Characteristic(Exported):
    def __init__(self, bus, path, service, uuid, flags):
        super().__init__(bus, path, GATT_CHARACTERISTIC)
        self.service = service
        self.uuid = uuid
        self.flags = flags
        self.notifying = False
        self.on_write = None

    def properties(self):
        return {
            "UUID": self.uuid,
            "Service": dbus.ObjectPath(self.service.path),
            "Flags": dbus.Array(self.flags, signature="s"),
        }

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        raise dbus.exceptions.DBusException("org.bluez.Error.NotPermitted", "Read not permitted")

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if self.on_write is None:
            raise dbus.exceptions.DBusException("org.bluez.Error.NotPermitted", "Write not permitted")
        data = bytes(value)
        log(f"write of {len(data)} bytes")
        GLib.idle_add(self.on_write, data)

    @dbus.service.method(GATT_CHARACTERISTIC)
    def StartNotify(self):
        log(f"notifications on for {self.uuid}")
        self.notifying = True

    @dbus.service.method(GATT_CHARACTERISTIC)
    def StopNotify(self):
        log(f"notifications off for {self.uuid}")
        self.notifying = False

    def notify(self, data):
        if not self.notifying:
            log("reply dropped: notifications are off")
            return
        value = dbus.Array([dbus.Byte(b) for b in data], signature="y")
        self.PropertiesChanged(GATT_CHARACTERISTIC, {"Value": value}, [])
        log(f"notified {len(data)} bytes")


class Application(dbus.service.Object):
    def __init__(self, bus, key):
        super().__init__(bus, APP_PATH)
        self.key = key
        self.service = Service(bus, APP_PATH + "/service0")
        self.request = Characteristic(bus, APP_PATH + "/service0/char0", self.service, REQUEST_UUID,
                                      ["write-without-response", "write"])
        self.response = Characteristic(bus, APP_PATH + "/service0/char1", self.service, RESPONSE_UUID, ["notify"])
        self.request.on_write = self.sign

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {o.path: {o.interface: o.properties()} for o in (self.service, self.request, self.response)}

    def sign(self, data):
        try:
            request = json.loads(data)
            digest = base64.b64decode(request["hash"], validate=True)
            algorithm = utils.Prehashed(DIGESTS[len(digest)])
            signature = self.key.sign(digest, ec.ECDSA(algorithm))
            reply = {"signature": base64.b64encode(signature).decode()}
            log(f"signed the hash for {request.get('deviceId')!r}")
        except (ValueError, KeyError, TypeError) as e:
            log(f"cannot sign {data!r}: {e}")
            reply = {"status": "rejected"}
        self.response.notify(json.dumps(reply, separators=(",", ":")).encode())
        return False


class Advertisement(Exported):
    def __init__(self, bus, path):
        super().__init__(bus, path, ADVERTISEMENT)

    def properties(self):
        return {
            "Type": "peripheral",
            "ServiceUUIDs": dbus.Array([SERVICE_UUID], signature="s"),
            "Discoverable": dbus.Boolean(True),
        }

    @dbus.service.method(ADVERTISEMENT)
    def Release(self):
        log(f"advertisement {self.path} released")


class Advertiser:
    """Keeps the service advertised by two identical advertisements that take turns."""

    def __init__(self, bus, adapter, on_first):
        self.manager = dbus.Interface(bus.get_object(BLUEZ, adapter), ADVERTISING_MANAGER)
        self.adverts = [Advertisement(bus, f"{APP_PATH}/advert{i}") for i in range(2)]
        self.active = None
        self.busy = False
        self.on_first = on_first

    def start(self):
        self.turn()
        GLib.timeout_add_seconds(2, self.turn)

    def turn(self):
        if self.busy:
            return True
        self.busy = True
        previous = self.active
        following = self.adverts[1] if previous is self.adverts[0] else self.adverts[0]

        def idle(*_):
            self.busy = False

        def failed(error):
            log(f"advertising turn failed: {error}")
            self.busy = False

        def registered():
            self.active = following
            if self.on_first:
                self.on_first()
                self.on_first = None
            if previous is None:
                self.busy = False
            else:
                self.manager.UnregisterAdvertisement(dbus.ObjectPath(previous.path), reply_handler=idle,
                                                     error_handler=failed)

        self.manager.RegisterAdvertisement(dbus.ObjectPath(following.path), {}, reply_handler=registered,
                                           error_handler=failed)
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adapter", required=True, help="object path of the phone's adapter, e.g. /org/bluez/hci1")
    parser.add_argument("--key", required=True, help="the phone's P-256 private key (PEM)")
    parser.add_argument("--ready", required=True, help="file created once the service is served and advertised")
    args = parser.parse_args()

    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    app = Application(bus, key)
    gatt = dbus.Interface(bus.get_object(BLUEZ, args.adapter), GATT_MANAGER)
    steps = {"served": False, "advertised": False}

    def done(step):
        steps[step] = True
        log(f"{step} on {args.adapter}")
        if all(steps.values()):
            open(args.ready, "w").close()

    failed = []

    def fatal(what):
        def handler(error):
            log(f"{what} failed: {error}")
            failed.append(what)
            loop.quit()
        return handler

    gatt.RegisterApplication(dbus.ObjectPath(APP_PATH), {}, reply_handler=lambda: done("served"),
                             error_handler=fatal("RegisterApplication"))
    Advertiser(bus, args.adapter, lambda: done("advertised")).start()
    loop.run()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
