#!/usr/bin/env bash
# The whole road of a new user without a phone: a private D-Bus bus with the fake
# BlueZ daemon playing a phone with a throw-away P-256 key, tavolet-service with an
# empty temporary home, the phone paired through tavolet-pair (the phone "scans" the
# printed code), and curl as the signing client. The signature that comes back is
# verified with openssl against the certificate the pairing stored.
#
#   scripts/demo.sh [BUILD_DIR]   (BUILD_DIR must hold service/tavolet-service,
#                                  pair/tavolet-pair and tests/fake_bluez/fake_bluez;
#                                  `make demo` builds them)
# Nothing is left running, and nothing is written outside a temporary directory.
set -euo pipefail

build=$(cd "${1:-build/demo}" && pwd)
service_bin=$build/service/tavolet-service
pair_bin=$build/pair/tavolet-pair
fake_bin=$build/tests/fake_bluez/fake_bluez
for b in "$service_bin" "$pair_bin" "$fake_bin"; do
  [ -x "$b" ] || { echo "missing $b (run make demo)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavolet-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
die() { printf '   FAILED: %s\n' "$*" >&2; exit 1; }
wait_for() {  # wait_for DESCRIPTION COMMAND...: poll for up to 20 s
  local what=$1; shift
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  die "$what"
}

step "A throw-away phone key (ECDSA P-256)"
openssl ecparam -name prime256v1 -genkey -noout -out "$work/phone.key" 2>/dev/null
openssl ec -in "$work/phone.key" -pubout -out "$work/phone.pub" 2>/dev/null
ok "public key $(openssl pkey -pubin -in "$work/phone.pub" -outform DER | sha256sum | cut -c1-16)..."

step "A private system bus with the fake BlueZ daemon as the phone"
sed "s|@SOCKET@|$work/bus.sock|" "$(dirname "$0")/../tests/fake_bluez/private-bus.conf" >"$work/bus.conf"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus.sock"
wait_for "bus did not start" test -S "$work/bus.sock"
"$fake_bin" --scenario sign --key "$work/phone.key" --log "$work/fake-bluez.log" \
  --pair-code-file "$work/scanned-code.txt" --cn "Demo Phone" --device-id demo-phone &
pids+=($!)
has_bluez() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.bluez | grep -q 'boolean true'
}
wait_for "fake BlueZ did not appear on the bus" has_bluez
ok "org.bluez is on $DBUS_SYSTEM_BUS_ADDRESS"

step "tavolet-service with an empty temporary home"
home=$work/home
mkdir -p "$home"
if (echo > /dev/tcp/127.0.0.1/9001) 2>/dev/null; then die "something already listens on 127.0.0.1:9001"; fi
env -u XDG_DATA_HOME HOME="$home" SPDLOG_LEVEL=info NO_COLOR=1 "$service_bin" > "$work/service.log" 2>&1 &
pids+=($!)
wait_for "tavolet-service did not start listening" bash -c 'echo > /dev/tcp/127.0.0.1/9001'
ok "listening on 127.0.0.1:9001"

api=http://127.0.0.1:9001/csc/v2
post() { curl -sS -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' "$api/$1" --data "$2"; }
status_of() { tail -n1 <<<"$1"; }
body_of() { sed '$d' <<<"$1"; }

step "GET /csc/v2/info"
reply=$(curl -sS -w '\n%{http_code}' "$api/info")
echo "   $(body_of "$reply")"
[ "$(status_of "$reply")" = 200 ] || die "info answered $(status_of "$reply")"
ok "200"

step "POST /csc/v2/credentials/list (no phone paired yet)"
reply=$(post credentials/list '{}')
echo "   $(body_of "$reply")"
[ "$(body_of "$reply")" = '{"credentialIDs":[]}' ] || die "unexpected credentials"
ok "no credential"

step "tavolet-pair: the phone scans the printed code"
env -u XDG_DATA_HOME HOME="$home" "$pair_bin" > "$work/pair.out" 2>&1 &
pair_pid=$!
pids+=($pair_pid)
has_code() { grep -q '^Code: ' "$work/pair.out"; }
wait_for "tavolet-pair printed no code" has_code
# The phone reads the code (here: the fake daemon reads it from a file, written whole).
sed -n 's/^Code: //p' "$work/pair.out" > "$work/scanned-code.tmp"
mv "$work/scanned-code.tmp" "$work/scanned-code.txt"
pair_status=0
wait "$pair_pid" || pair_status=$?
sed 's/^/   /' "$work/pair.out"
[ "$pair_status" = 0 ] || die "tavolet-pair ended with status $pair_status"
ok "$(tail -n1 "$work/pair.out")"

step "POST /csc/v2/credentials/list (the service follows devices.json)"
listed() { [ "$(body_of "$(post credentials/list '{}')")" = '{"credentialIDs":["demo-phone"]}' ]; }
wait_for "the paired phone is not listed" listed
echo "   $(body_of "$(post credentials/list '{}')")"
ok "the paired phone is a credential"

step "POST /csc/v2/credentials/info: the certificate stored at pairing"
reply=$(post credentials/info '{"credentialID":"demo-phone","certInfo":true}')
[ "$(status_of "$reply")" = 200 ] || die "credentials/info answered $(status_of "$reply")"
certificate=$(body_of "$reply" | sed -n 's/.*"certificates":\["\([A-Za-z0-9+\/=]*\)"\].*/\1/p')
[ -n "$certificate" ] || die "no certificate in $(body_of "$reply")"
base64 -d <<<"$certificate" > "$work/paired.der"
openssl x509 -inform DER -in "$work/paired.der" -noout -pubkey > "$work/paired.pub"
echo "   subject $(openssl x509 -inform DER -in "$work/paired.der" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
cmp -s <(openssl pkey -pubin -in "$work/paired.pub" -outform DER) <(openssl pkey -pubin -in "$work/phone.pub" -outform DER) \
  || die "the paired certificate does not hold the phone's key"
ok "the certificate certifies the phone's key"

step "POST /csc/v2/credentials/authorize"
reply=$(post credentials/authorize '{"credentialID":"demo-phone","numSignatures":1}')
[ "$(status_of "$reply")" = 200 ] || die "authorize answered $(status_of "$reply")"
sad=$(body_of "$reply" | sed -n 's/.*"SAD":"\([A-Za-z0-9_-]*\)".*/\1/p')
[ -n "$sad" ] || die "no SAD in $(body_of "$reply")"
ok "SAD ${sad:0:24}... expiresIn $(body_of "$reply" | sed -n 's/.*"expiresIn":\([0-9]*\).*/\1/p')"

step "POST /csc/v2/signatures/signHash (scans for 10 s, then asks the phone)"
printf 'Tavolet demo document, %s\n' "$(date -u +%FT%TZ)" > "$work/document.txt"
openssl dgst -sha256 -binary "$work/document.txt" > "$work/document.sha256"
hash=$(base64 -w0 < "$work/document.sha256")
echo "   SHA-256 of the document: $hash"
reply=$(post signatures/signHash \
  "{\"credentialID\":\"demo-phone\",\"SAD\":\"$sad\",\"hash\":[\"$hash\"],\"hashAlgo\":\"2.16.840.1.101.3.4.2.1\"}")
[ "$(status_of "$reply")" = 200 ] || { cat "$work/service.log" >&2; die "signHash answered $(status_of "$reply")"; }
signature=$(body_of "$reply" | sed -n 's/.*"signatures":\["\([A-Za-z0-9+\/=]*\)"\].*/\1/p')
[ -n "$signature" ] || die "no signature in $(body_of "$reply")"
ok "signature ${signature:0:32}..."

step "Verify the signature with openssl against the paired certificate's key"
base64 -d <<<"$signature" > "$work/signature.der"
openssl pkeyutl -verify -pubin -inkey "$work/paired.pub" -in "$work/document.sha256" \
  -sigfile "$work/signature.der" >/dev/null || die "the signature does not verify"
ok "Signature Verified Successfully"

step "Service log"
sed 's/^/   /' "$work/service.log"
printf '\nDemo passed.\n'
