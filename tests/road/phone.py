#!/usr/bin/python3
"""The simulated Tavolet phone of the road test, a GATT peripheral served through bluetoothd.

It registers on one adapter the phone's signing service (a request characteristic written
with or without response, a response characteristic that notifies) and advertises that
service. Each request {"deviceId":..,"hash":"<Base64>","type":"qes"} is answered with a
notification {"signature":"<Base64 DER>"}: the hash signed with the phone's P-256 key as a
pre-hashed digest. btvirt hands an advertising report to the other controller only when
advertising is switched on, so two identical advertisements take turns every 2 s.

With --pair-code FILE the phone pairs first, with version 2 of docs/pairing.md: it reads
the line "Code: tavolet://pair?..." that tavolet-pair prints into FILE, advertises the
service with the code's tag through the kernel's management interface (bluetoothd 5.66
cannot put Service Data in a scan response), checks the pair request (its mac among the
rest; a request that fails loses its link), notifies the wait signal, then its reply with
its certificate (--cert), the device id --device-id, the mac and the proof, cut into
numbered pieces notified back to back (again, the same pieces, after a new subscription),
checks the outcome the desktop writes back and logs it ("pair-outcome paired ok",
"pair-outcome refused ok: <error>", "pair-outcome bad: <why>", "pair-outcome none within
60 s"), and only then advertises for signing.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import urllib.parse

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from cryptography import x509
from cryptography.exceptions import InvalidSignature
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

ADVERT_LABEL = b"tavolet-pair-advert"
# A BlueZ peripheral notifies at most MTU - 5 bytes of a value; the pieces are cut for
# an MTU of at most 185, so that a reply takes several of them.
PIECE_MTU = 185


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
        self.on_subscribe = None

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
        log(f"write of {len(data)} bytes (type {options.get('type', 'not given')}, mtu {options.get('mtu', 'not given')})")
        GLib.idle_add(self.on_write, data, int(options.get("mtu", 23)), str(options.get("device", "")))

    @dbus.service.method(GATT_CHARACTERISTIC)
    def StartNotify(self):
        log(f"notifications on for {self.uuid}")
        self.notifying = True
        if self.on_subscribe is not None:
            GLib.idle_add(self.on_subscribe)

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
    def __init__(self, bus, key, pairing=None):
        super().__init__(bus, APP_PATH)
        self.key = key
        self.pairing = pairing
        self.service = Service(bus, APP_PATH + "/service0")
        self.request = Characteristic(bus, APP_PATH + "/service0/char0", self.service, REQUEST_UUID,
                                      ["write-without-response", "write"])
        self.response = Characteristic(bus, APP_PATH + "/service0/char1", self.service, RESPONSE_UUID, ["notify"])
        self.request.on_write = self.answer
        if pairing is not None:
            self.response.on_subscribe = pairing.subscribed
        self.on_sign_request = None  # returns True when the request is not to be answered

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {o.path: {o.interface: o.properties()} for o in (self.service, self.request, self.response)}

    def answer(self, data, mtu, device):
        if self.pairing is not None and self.pairing.active():
            self.pairing.written(data, mtu, device)
            return False
        try:
            kind = json.loads(data).get("type")
        except (ValueError, AttributeError):
            kind = None
        if kind == "pair":
            log("pair request ignored: this phone is not pairing")
            return False
        if self.on_sign_request and self.on_sign_request():
            return False
        return self.sign(data)

    def notify_all(self, values):
        for value in values:
            self.response.notify(value)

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


def framed(value):
    """L(x): the byte length of x as 4 bytes, unsigned big-endian, then x."""
    return len(value).to_bytes(4, "big") + value


def outside_strings(text):
    """The characters of a JSON text that are not inside a string."""
    inside = escaped = False
    for c in text:
        if inside:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                inside = False
            continue
        if c == '"':
            inside = True
        else:
            yield c


def compact_object(data, limit):
    """The members of one compact JSON object that is all of `data`; ValueError with why not."""
    if len(data) > limit:
        raise ValueError(f"longer than {limit:,} bytes")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("not UTF-8") from None
    if any(c in " \t\r\n" for c in outside_strings(text)):
        raise ValueError("not compact JSON")

    def no_repeats(pairs):
        names = [name for name, _ in pairs]
        for name in names:
            if names.count(name) > 1:
                raise ValueError(f"member {name} twice")
        return dict(pairs)

    try:
        value = json.loads(text, object_pairs_hook=no_repeats)
    except json.JSONDecodeError as e:
        raise ValueError(f"not one JSON object: {e.msg}") from None
    if not isinstance(value, dict):
        raise ValueError("not a JSON object")
    return value


def strict_b64decode(text, size):
    """Standard Base64 of exactly `size` bytes, written as the protocol writes it."""
    try:
        value = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    return value if len(value) == size and base64.b64encode(value).decode() == text else None


class Pairing:
    """The phone's side of a pairing, version 2 of docs/pairing.md: the code it scanned,
    its certificate and device id. It checks the desktop's request (a failing one loses
    its link), sends the wait signal, then its reply in pieces (again after a new
    subscription, the same bytes), and checks the outcome the desktop writes back; it
    logs "pair-outcome paired ok", "pair-outcome refused ok: <error>", "pair-outcome bad:
    <why>" or "pair-outcome none within 60 s", then calls `on_done`."""

    LABEL = "tavolet-pair-v2 "

    def __init__(self, key, certificate_der, device_id, send, disconnect, on_done):
        self.key = key
        self.certificate = certificate_der
        self.device_id = device_id
        self.send = send              # send(list of notified values)
        self.disconnect = disconnect  # disconnect(device object path)
        self.on_done = on_done
        self.secret = self.key_hash = self.pc_name = self.tag = None
        self.request = None  # the checked request's values
        self.desktop = None  # the central that sent it
        self.pieces = None   # the reply, cut once
        self.transcript = None
        self.done = False

    def hmac(self, label, *parts):
        return hmac.new(self.secret, (self.LABEL + label).encode() + b"".join(parts), hashlib.sha256).digest()

    def active(self):
        return self.secret is not None and not self.done

    def scan(self, code):
        """Reads a pairing code exactly as docs/pairing.md says; raises ValueError when it is invalid."""
        prefix = "tavolet://pair?"
        if code[:7].lower() != prefix[:7] or code[7:len(prefix)] != prefix[7:]:
            raise ValueError("not a tavolet://pair? code")
        parameters = {}
        for part in code[len(prefix):].split("&"):
            if not part:
                raise ValueError("an empty part")
            if "=" not in part:
                raise ValueError(f"a part without =: {part!r}")
            name, _, value = part.partition("=")
            if re.search(r"%(?![0-9A-Fa-f]{2})", value):
                raise ValueError(f"a malformed % escape in {name}")
            if name in parameters:
                raise ValueError(f"{name} given twice")
            parameters[name] = urllib.parse.unquote_to_bytes(value)
        for name in "vskn":
            if name not in parameters:
                raise ValueError(f"{name} is missing")
        if parameters["v"] != b"2":
            raise ValueError(f"version {parameters['v'].decode(errors='replace')!r}: update the app")

        def sixteen_bytes(name):
            text = parameters[name].decode("ascii", errors="replace")
            if not re.fullmatch(r"[A-Za-z0-9_-]{21}[AQgw]", text):
                raise ValueError(f"{name} is not 22 canonical base64url characters")
            return base64.urlsafe_b64decode(text + "==")

        self.secret = sixteen_bytes("s")
        self.key_hash = sixteen_bytes("k")
        try:
            self.pc_name = parameters["n"].decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError("n is not UTF-8") from None
        self.tag = hmac.new(self.secret, ADVERT_LABEL, hashlib.sha256).digest()[:8]
        log(f"scanned the code of {self.pc_name!r}: k {self.key_hash.hex()}, tag {self.tag.hex()}")

    def check(self, data):
        """The request's values; ValueError with the first check it fails."""
        request = compact_object(data, 1024)
        values = {}
        for name in ("desktopKey", "mac", "nonce", "pcName", "type"):
            if not isinstance(request.get(name), str):
                raise ValueError(f"{name} is missing or not a string")
            values[name] = request[name]
        if values["type"] != "pair":
            raise ValueError(f"type {values['type']!r}")
        desktop_key = values["desktopKey"].encode()
        if hashlib.sha256(desktop_key).digest()[:16] != self.key_hash:
            raise ValueError("desktopKey is not the code's k")
        nonce = strict_b64decode(values["nonce"], 16)
        if nonce is None:
            raise ValueError("nonce is not 16 bytes of standard Base64")
        if values["pcName"] != self.pc_name:
            raise ValueError("pcName is not the code's n")
        mac = strict_b64decode(values["mac"], 32)
        expected = self.hmac("request", framed(desktop_key), framed(nonce), framed(values["pcName"].encode()))
        if mac is None or not hmac.compare_digest(mac, expected):
            raise ValueError("mac does not match")
        jwk = compact_object(desktop_key, 1024)
        coordinates = [strict_b64decode(jwk[c].replace("-", "+").replace("_", "/") + "=", 32)
                       if isinstance(jwk.get(c), str) and not re.search(r"[+/=]", jwk[c]) else None for c in ("x", "y")]
        if list(jwk) != ["crv", "kty", "x", "y"] or jwk["crv"] != "P-256" or jwk["kty"] != "EC" or None in coordinates:
            raise ValueError("desktopKey is not a P-256 JWK")
        try:
            public = ec.EllipticCurvePublicNumbers(int.from_bytes(coordinates[0], "big"),
                                                   int.from_bytes(coordinates[1], "big"), ec.SECP256R1()).public_key()
        except ValueError:
            raise ValueError("desktopKey is not a point of P-256") from None
        return {"desktop_key": desktop_key, "public_key": public, "nonce": nonce, "pc_name": values["pcName"].encode()}

    def written(self, data, mtu, device):
        """A write to the request characteristic while the phone pairs (answered already)."""
        if self.pieces is not None and device == self.desktop:
            try:
                kind = compact_object(data, 1024).get("type")
            except ValueError:
                kind = None
            if kind in ("paired", "refused"):
                self.outcome(data)
                return
        if self.request is not None:
            log(f"pair request refused: another request after the desktop's, from {device}")
            self.disconnect(device)
            return
        try:
            self.request = self.check(data)
        except ValueError as e:
            log(f"pair request refused: {e}")
            self.disconnect(device)
            return
        self.desktop = device
        log(f"pair request checked: mac, k, nonce and pcName {self.request['pc_name'].decode()!r} from {device}")
        wait = self.hmac("wait", framed(self.request["nonce"]))
        self.send([bytes([0xFF, 0xFF, 0, 0]) + wait])
        log("wait signal sent")
        GLib.timeout_add(300, self.reply, mtu)

    def reply(self, mtu):
        """The user confirms: the reply, cut once, in notified values of at most min(MTU, 185) - 5 bytes."""
        r = self.request
        self.transcript = hashlib.sha256((self.LABEL + "transcript").encode() + framed(r["desktop_key"]) +
                                         framed(r["nonce"]) + framed(r["pc_name"]) + framed(self.device_id.encode()) +
                                         framed(self.certificate)).digest()
        digest = hashlib.sha256((self.LABEL + "proof").encode() + self.transcript).digest()
        proof = self.key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        reply = {
            "certificate": base64.b64encode(self.certificate).decode(),
            "deviceId": self.device_id,
            "mac": base64.b64encode(self.hmac("reply", self.transcript)).decode(),
            "proof": base64.b64encode(proof).decode(),
            "type": "pair",
        }
        text = json.dumps(reply, separators=(",", ":"), sort_keys=True).encode()
        payload = min(mtu, PIECE_MTU) - 5 - 4
        chunks = [text[i:i + payload] for i in range(0, len(text), payload)]
        self.pieces = [i.to_bytes(2, "big") + len(chunks).to_bytes(2, "big") + chunk for i, chunk in enumerate(chunks)]
        log(f"pair reply of {len(text)} bytes in {len(chunks)} pieces of at most {payload} bytes (mtu {mtu})")
        self.send(self.pieces)
        GLib.timeout_add_seconds(60, self.no_outcome)
        return False

    def subscribed(self):
        """The desktop subscribed on a new link: the same pieces again."""
        if self.active() and self.pieces is not None:
            log("pair reply sent again after a new subscription")
            self.send(self.pieces)
        return False

    def outcome(self, data):
        try:
            verdict = self.judge(compact_object(data, 1024))
        except ValueError as e:
            verdict = f"bad: {e}"
        log(f"pair-outcome {verdict}")
        self.finish()

    def judge(self, outcome):
        t = self.transcript
        mac = strict_b64decode(outcome.get("mac") if isinstance(outcome.get("mac"), str) else "", 32)
        if outcome.get("type") == "refused":
            error = outcome.get("error")
            if not isinstance(error, str) or mac is None:
                return "bad: a refused outcome without a string error and a Base64 mac"
            if not hmac.compare_digest(mac, self.hmac("refused", t, framed(error.encode()))):
                return "bad: the refused outcome's mac does not match"
            return f"refused ok: {error}"
        proof = outcome.get("proof")
        if mac is None or not isinstance(proof, str):
            return "bad: a paired outcome without a Base64 mac and proof"
        if not hmac.compare_digest(mac, self.hmac("paired", t)):
            return "bad: the paired outcome's mac does not match"
        try:
            self.request["public_key"].verify(base64.b64decode(proof, validate=True),
                                              (self.LABEL + "desktop").encode() + t, ec.ECDSA(hashes.SHA256()))
        except (ValueError, InvalidSignature):
            return "bad: the paired outcome's proof does not verify with desktopKey"
        return "paired ok"

    def no_outcome(self):
        if self.active():
            log("pair-outcome none within 60 s")
            self.finish()
        return False

    def finish(self):
        self.done = True
        self.on_done()


class PairingAdvertiser:
    """Advertises the service with the code's tag through btmgmt: the UUID list in the
    advertising data, the tag as Service Data in the scan response. Two instances take
    turns every 2 s, as the signing advertisements do."""

    def __init__(self, index, tag):
        uuid = bytes.fromhex(SERVICE_UUID.replace("-", ""))[::-1]
        self.index = index
        self.data = ("020106" + "1107" + uuid.hex())
        self.scan_response = ("1921" + uuid.hex() + tag.hex())
        self.active = None
        self.stopped = False

    def btmgmt(self, *arguments):
        command = ["btmgmt", "--index", self.index, *arguments]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            log(f"{' '.join(command)}: no answer within 20 s")
            return False
        if done.returncode != 0:
            log(f"{' '.join(command)} failed ({done.returncode}): {done.stdout.strip()} {done.stderr.strip()}")
        return done.returncode == 0

    def start(self):
        ok = self.turn()
        GLib.timeout_add_seconds(2, self.turn)
        return ok

    def turn(self):
        if self.stopped:
            return False
        following = 2 if self.active == 1 else 1
        ok = self.btmgmt("add-adv", "-c", "-d", self.data, "-s", self.scan_response, str(following))
        if ok and self.active is not None:
            self.btmgmt("rm-adv", str(self.active))
        if ok:
            self.active = following
        return True

    def stop(self):
        self.stopped = True
        self.btmgmt("clr-adv")
        log("pairing advertisement removed")


class Advertiser:
    """Keeps the service advertised by two identical advertisements that take turns."""

    def __init__(self, bus, adapter, on_first):
        self.manager = dbus.Interface(bus.get_object(BLUEZ, adapter), ADVERTISING_MANAGER)
        self.adverts = [Advertisement(bus, f"{APP_PATH}/advert{i}") for i in range(2)]
        self.active = None
        self.busy = False
        self.stopped = False
        self.on_first = on_first

    def start(self):
        self.turn()
        GLib.timeout_add_seconds(2, self.turn)

    def stop(self):
        """No more advertising turns, and the current advertisement is taken down."""
        self.stopped = True
        if not self.busy and self.active is not None:  # otherwise the turn under way ends it
            self.withdraw(self.active)
            self.active = None

    def withdraw(self, advert):
        self.manager.UnregisterAdvertisement(dbus.ObjectPath(advert.path), reply_handler=lambda: None,
                                             error_handler=lambda e: log(f"unregistering {advert.path} failed: {e}"))

    def resume(self):
        self.stopped = False

    def rebind(self, bus, adapter):
        """Goes on with a bluetoothd that started again (it forgot the advertisements)."""
        self.manager = dbus.Interface(bus.get_object(BLUEZ, adapter), ADVERTISING_MANAGER)
        self.active = None
        self.busy = False

    def turn(self):
        if self.busy or self.stopped:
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
            if self.stopped:
                for advert in (following, previous):
                    if advert is not None:
                        self.withdraw(advert)
                self.active = None
                self.busy = False
                return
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


def end_on_request(bus, adapter, app, advertisers, flag):
    """While the file `flag` exists, a sign request ends the app before it answers: its
    service and its advertisements go, as when the phone's system kills the app. Once the
    file is gone, the app starts again: it serves and advertises as before."""
    def gatt():
        return dbus.Interface(bus.get_object(BLUEZ, adapter), GATT_MANAGER)

    def on_request():
        if not os.path.exists(flag):
            return False
        log("sign request received: the app ends without answering")
        for advertiser in advertisers:
            advertiser.stop()
        gatt().UnregisterApplication(dbus.ObjectPath(APP_PATH), reply_handler=lambda: log("app ended: service removed"),
                                   error_handler=lambda e: log(f"UnregisterApplication failed: {e}"))
        GLib.timeout_add(200, start_again)
        return True

    def start_again():
        if os.path.exists(flag):
            return True

        def served():
            log(f"app started again: served on {adapter}")
            for advertiser in advertisers:
                advertiser.resume()

        gatt().RegisterApplication(dbus.ObjectPath(APP_PATH), {}, reply_handler=served,
                                   error_handler=lambda e: log(f"RegisterApplication again failed: {e}"))
        return False

    app.on_sign_request = on_request


def follow_bluetoothd(bus, adapter, advertisers):
    """When bluetoothd starts again, serves and advertises again on the adapter, as the
    phone's app does with its own stack (here the computer and the phone share one
    bluetoothd, so a restart of it ends the app's registrations too)."""

    def register():
        def served():
            log(f"served again on {adapter}")
            for advertiser in advertisers:
                advertiser.rebind(bus, adapter)

        def failed(error):
            log(f"registering again failed: {error}")
            GLib.timeout_add(500, register)

        try:
            gatt = dbus.Interface(bus.get_object(BLUEZ, adapter), GATT_MANAGER)
            gatt.RegisterApplication(dbus.ObjectPath(APP_PATH), {}, reply_handler=served, error_handler=failed)
        except dbus.exceptions.DBusException as e:
            failed(e)
        return False

    def owner_changed(name, old_owner, new_owner):
        if name == BLUEZ and new_owner:
            log("bluetoothd started again")
            GLib.timeout_add(500, register)

    bus.add_signal_receiver(owner_changed, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus",
                            bus_name="org.freedesktop.DBus", path="/org/freedesktop/DBus")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adapter", required=True, help="object path of the phone's adapter, e.g. /org/bluez/hci1")
    parser.add_argument("--key", required=True, help="the phone's P-256 private key (PEM)")
    parser.add_argument("--ready", required=True,
                        help="file created once the service is served and advertised (pairing: once served)")
    parser.add_argument("--pair-code", help="pair first, with the code printed into this file")
    parser.add_argument("--cert", help="the phone's certificate (PEM), sent when pairing")
    parser.add_argument("--device-id", default="road-phone", help="the device id sent when pairing")
    parser.add_argument("--end-on-request", help="while this file exists, a sign request ends the app unanswered;"
                        " it starts again once the file is gone")
    args = parser.parse_args()
    if args.pair_code and not args.cert:
        parser.error("--pair-code needs --cert")

    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    pairing = None

    def disconnect(device):
        """The phone drops a central's link (a request it refused)."""
        if not device:
            log("cannot disconnect: bluetoothd named no device")
            return
        dbus.Interface(bus.get_object(BLUEZ, device), "org.bluez.Device1").Disconnect(
            reply_handler=lambda: log(f"disconnected {device}"),
            error_handler=lambda error: log(f"disconnecting {device} failed: {error}"))
    if args.pair_code:
        with open(args.cert, "rb") as f:
            der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
        pairing = Pairing(key, der, args.device_id, lambda values: app.notify_all(values), disconnect,
                          lambda: GLib.timeout_add(500, after_pairing))
    app = Application(bus, key, pairing)
    gatt = dbus.Interface(bus.get_object(BLUEZ, args.adapter), GATT_MANAGER)
    steps = {"served": False} if pairing else {"served": False, "advertised": False}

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

    advertisers = []

    def advertise_for_signing():
        advertisers.append(Advertiser(bus, args.adapter, lambda: done("advertised")))
        advertisers[-1].start()

    pairing_advertiser = []

    def read_code():
        try:
            with open(args.pair_code, encoding="utf-8", errors="replace") as f:
                codes = [line[len("Code: "):].rstrip("\n") for line in f if line.startswith("Code: ")]
        except FileNotFoundError:
            codes = []
        if not codes:
            return True
        try:
            pairing.scan(codes[0])
        except ValueError as e:
            fatal("reading the pairing code")(e)
            return False
        pairing_advertiser.append(PairingAdvertiser(args.adapter.rsplit("/", 1)[-1], pairing.tag))
        if pairing_advertiser[0].start():
            log(f"pairing advertised on {args.adapter}")
        return False

    def after_pairing():
        if pairing_advertiser and not pairing_advertiser[0].stopped:
            pairing_advertiser[0].stop()
            advertise_for_signing()
        return False

    gatt.RegisterApplication(dbus.ObjectPath(APP_PATH), {}, reply_handler=lambda: done("served"),
                             error_handler=fatal("RegisterApplication"))
    if pairing:
        GLib.timeout_add(200, read_code)
    else:
        advertise_for_signing()
    if args.end_on_request:
        end_on_request(bus, args.adapter, app, advertisers, args.end_on_request)
    follow_bluetoothd(bus, args.adapter, advertisers)
    loop.run()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
