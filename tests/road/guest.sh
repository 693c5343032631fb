#!/bin/bash
# The road test inside the virtual machine, run as its first process on the host's
# read-only root. The init mounted the road's shares on a fresh /run: the checkout
# (/run/road/source), the build tree (/run/road/build), the unpacked kernel package
# (/run/road/kernel) and this run's log folder (/run/road/out, writable). road_mode
# (kernel command line) is "full", or "setup" to stop once the kernel's modules are
# loaded and tavolet-service is found. Writes "PASS" or "FAIL: <step>" to result in the
# log folder, then powers off.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1

source_dir=/run/road/source
road_dir=$source_dir/tests/road
build_dir=/run/road/build
kernel_dir=/run/road/kernel
out=/run/road/out

mount -t proc proc /proc
mount -t sysfs sys /sys
# /run is the init's fresh tmpfs already (the shares are on it).
for dir in /tmp /var/lib/bluetooth; do [ -d "$dir" ] && mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
chmod 1777 /tmp
work=/tmp/road
mkdir -p "$work"

power_off() {
  sync
  echo 1 > /proc/sys/kernel/sysrq
  echo o > /proc/sysrq-trigger
  sleep 60
}
trap power_off EXIT

booted=$(date +%s%N)
say() {
  local tenths=$((($(date +%s%N) - booted) / 100000000))
  printf 'road: [%4d.%d s] %s\n' $((tenths / 10)) $((tenths % 10)) "$*"
}
fail() {
  say "FAILED: $*"
  printf 'FAIL: %s\n' "$*" > "$out/result"
  finish_logs
  exit 1
}
# wait_until DEADLINE_SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local deadline=$(($(date +%s) + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "$what"
    sleep 0.2
  done
}
pids=()
finish_logs() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  sync
}

say "up: kernel $(uname -r), $(nproc) CPUs"

# The kernel's modules come from the unpacked package, also when the kernel loads one itself.
printf '#!/bin/sh\nexec /sbin/modprobe -d %s "$@"\n' "$kernel_dir" > "$work/modprobe"
chmod +x "$work/modprobe"
echo "$work/modprobe" > /proc/sys/kernel/modprobe
"$work/modprobe" -a bluetooth hci_vhci algif_skcipher algif_hash ecb cmac ||
  fail "kernel modules did not load"
service_bin=$build_dir/service/tavolet-service
[ -x "$service_bin" ] || fail "the build tree's share holds no service/tavolet-service"
say "Bluetooth modules loaded, tavolet-service found in the build tree"
if [ "${road_mode:-full}" = setup ]; then
  echo PASS > "$out/result"
  exit 0
fi
pair_bin=$build_dir/pair/tavolet-pair
[ -x "$pair_bin" ] || fail "the build tree's share holds no pair/tavolet-pair"
ip link set lo up

mkdir -p /run/dbus
dbus-daemon --system --fork || fail "the system dbus-daemon did not start"
wait_until 60 "the system bus did not come up" test -S /run/dbus/system_bus_socket
dbus-monitor --system > "$out/dbus-monitor.log" 2>&1 &
pids+=($!)
btmon -w "$out/btmon.btsnoop" > /dev/null 2>&1 &
pids+=($!)
bluetoothd=$(command -v bluetoothd || echo /usr/libexec/bluetooth/bluetoothd)
"$bluetoothd" -n -d > "$out/bluetoothd.log" 2>&1 &
pids+=($!)
# The phone's key and certificate; the user's data directory is empty: a new user.
openssl ecparam -name prime256v1 -genkey -noout -out "$work/phone.key" 2>/dev/null
openssl req -new -x509 -key "$work/phone.key" -subj "/CN=Road Test Phone" -days 2 \
  -out "$work/phone.pem" 2>/dev/null || fail "no phone certificate"
openssl x509 -in "$work/phone.pem" -outform DER -out "$work/phone.der" || fail "no phone certificate in DER"
home=$work/home
data_dir=$home/.local/share/tavolet
mkdir -p "$data_dir"
sanitizers=(ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# The service needs the bus only once it is asked to sign: it starts while the controllers come up.
env HOME="$home" SPDLOG_LEVEL=debug NO_COLOR=1 "${sanitizers[@]}" \
  "$service_bin" > "$out/service.log" 2>&1 &
service_pid=$!
pids+=($service_pid)

adapter_property() {  # adapter_property HCI NAME: prints the value
  dbus-send --system --print-reply=literal --dest=org.bluez "/org/bluez/$1" \
    org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 "string:$2" 2>/dev/null |
    awk '{print $NF}'
}
powered() { [ "$(adapter_property "$1" Powered)" = true ]; }
setup_timeouts() { dmesg | grep -c 'Bluetooth: hci[0-9]*: Opcode 0x[0-9a-f]* failed: -110'; }
# btvirt's two controllers (one process, so that they reach each other). Now and then the
# kernel's first command to a new controller gets no answer (a race between btvirt and the
# kernel when the controller is created) and that controller never comes up: start again.
start_controllers() {
  local attempt timeouts deadline btvirt_pid
  for attempt in 1 2 3; do
    timeouts=$(setup_timeouts)
    btvirt -l2 > "$out/btvirt-$attempt.log" 2>&1 &
    btvirt_pid=$!
    pids+=($btvirt_pid)
    deadline=$(($(date +%s) + 180))
    while [ "$(date +%s)" -lt "$deadline" ]; do
      powered hci0 && powered hci1 && return 0
      [ "$(setup_timeouts)" -gt "$timeouts" ] && break
      sleep 0.2
    done
    say "btvirt attempt $attempt: a controller did not come up ($(dmesg | grep 'Bluetooth: hci' | tail -n1))"
    kill "$btvirt_pid" 2>/dev/null
    wait "$btvirt_pid" 2>/dev/null
    wait_until 60 "the failed controllers were not removed" \
      bash -c '! [ -e /sys/class/bluetooth/hci0 ] && ! [ -e /sys/class/bluetooth/hci1 ]'
  done
  fail "the two emulated controllers were not powered (hci0, hci1)"
}
start_controllers
phone_address=$(adapter_property hci1 Address)
phone_device=/org/bluez/hci0/dev_${phone_address//:/_}
say "bluetoothd has hci0 (the computer) and hci1 (the phone, $phone_address) powered"

# The phone pairs first: it reads the code tavolet-pair prints into pair.out.
/usr/bin/python3 "$road_dir/phone.py" --adapter /org/bluez/hci1 --key "$work/phone.key" \
  --ready "$work/phone.ready" --pair-code "$out/pair.out" --cert "$work/phone.pem" --device-id road-phone \
  --end-on-request "$work/phone-ends-on-request" > "$out/phone.log" 2>&1 &
pids+=($!)
wait_until 180 "the phone did not register its service (phone.log)" test -e "$work/phone.ready"
say "the phone serves the Tavolet service on hci1 and waits for a pairing code"

wait_until 240 "tavolet-service did not listen on 127.0.0.1:9001 (service.log)" \
  grep -q 'CSC API bridge listening' "$out/service.log"
say "tavolet-service listens on 127.0.0.1:9001"

api=http://127.0.0.1:9001/csc/v2
post() {  # post PATH BODY: prints the body, then the status on a line of its own
  curl -sS --max-time 240 -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' "$api/$1" --data "$2"
}
listed() {  # the service lists the phone's credential
  post credentials/list '{}' | grep -q '"road-phone"'
}
listed && fail "the service lists road-phone before the pairing"
[ -e "$data_dir/devices.json" ] && fail "devices.json exists before the pairing"

# tavolet-pair as a new user runs it, beside the running service; the code is valid for 5 minutes.
say "tavolet-pair started"
env HOME="$home" SPDLOG_LEVEL=debug NO_COLOR=1 "${sanitizers[@]}" \
  timeout 360 "$pair_bin" > "$out/pair.out" 2> "$out/pair.log" < /dev/null &
pair_pid=$!
pids+=($pair_pid)
wait_until 60 "tavolet-pair printed no pairing code (pair.out, pair.log)" grep -q '^Code: tavolet://pair?' "$out/pair.out"
say "tavolet-pair shows its code; the phone scans it"
wait_until 60 "the phone did not advertise the code's tag (phone.log)" grep -q '^pairing advertised on' "$out/phone.log"
say "the phone advertises the service with the code's tag"
wait "$pair_pid"
pair_status=$?
[ "$pair_status" = 0 ] ||
  fail "tavolet-pair ended with status $pair_status: $(tail -n1 "$out/pair.log" | cut -c1-200)"
grep -qx 'Paired Road Test Phone (road-phone)' "$out/pair.out" ||
  fail "tavolet-pair said no \"Paired Road Test Phone (road-phone)\" (pair.out)"
say "tavolet-pair: $(grep '^Paired ' "$out/pair.out")"

# Pairing version 2 on the air: the phone checked the request's mac before it answered,
# sent its wait signal, and verified the outcome the desktop wrote back (its mac, and its
# proof with the desktop key the request carried).
grep -q '^pair request checked: mac, ' "$out/phone.log" || fail "the phone did not check the request's mac (phone.log)"
grep -qx 'wait signal sent' "$out/phone.log" || fail "the phone sent no wait signal (phone.log)"
wait_until 30 "the phone logged no outcome (phone.log)" grep -q '^pair-outcome ' "$out/phone.log"
grep -qx 'pair-outcome paired ok' "$out/phone.log" ||
  fail "the phone did not verify a paired outcome: $(grep '^pair-outcome ' "$out/phone.log" | cut -c1-200)"
say "the phone checked the request's mac and verified the paired outcome"

# The record: the phone's device id, its certificate byte for byte and this desktop's
# public key as JWK text, written before bluetoothd answered the Disconnect that follows
# it (about 2 s): before tavolet-pair logged that answer (its log is in pair.out, with the
# time of its own clock), and said Paired before it too.
record_check=$(/usr/bin/python3 - "$data_dir/devices.json" "$work/phone.der" "$out/pair.out" 2>&1 <<'PY'
import datetime, json, os, sys
path, der_path, output = sys.argv[1:4]
try:
    records = json.load(open(path))
except (OSError, ValueError) as e:
    sys.exit(f"devices.json cannot be read: {e}")
if not isinstance(records, list) or len(records) != 1:
    sys.exit(f"devices.json holds not one record: {str(records)[:120]}")
record = records[0]
if record.get("device_id") != "road-phone":
    sys.exit(f"the record's device_id is {record.get('device_id')!r}")
if bytes(record.get("qes_cert_der", [])) != open(der_path, "rb").read():
    sys.exit("the record's certificate is not the phone's certificate")
jwk = json.loads(record.get("windows_public_key_jwk", "null"))
if not isinstance(jwk, dict) or list(jwk) != ["crv", "kty", "x", "y"] or jwk["kty"] != "EC" or jwk["crv"] != "P-256":
    sys.exit(f"the record's key is not a P-256 JWK: {record.get('windows_public_key_jwk')!r}")
lines = open(output, errors="replace").read().splitlines()
answered = [i for i, line in enumerate(lines) if " debug ble: Disconnect answered: " in line]
if not answered:
    sys.exit("tavolet-pair logged no answer to its Disconnect (pair.out)")
if lines.index("Paired Road Test Phone (road-phone)") > answered[0]:
    sys.exit("tavolet-pair said Paired only after bluetoothd answered the Disconnect")
stamp = lines[answered[0]].split(" ", 1)[0].rstrip("Z")
answer = datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()
written = os.stat(path).st_mtime
if written >= answer:
    sys.exit(f"devices.json was written {written - answer:.3f} s after bluetoothd answered the Disconnect")
print(f"{answer - written:.1f}")
PY
) || fail "${record_check:-the record could not be checked}"
say "devices.json holds road-phone with the phone's certificate and a JWK, written $record_check s before bluetoothd answered the Disconnect"

# The running service follows devices.json: no restart.
wait_until 30 "the running service does not list road-phone after the pairing" listed
say "the running service lists road-phone"
wait_until 60 "the phone did not advertise for signing after the pairing (phone.log)" grep -q '^advertised on' "$out/phone.log"
say "the phone advertises the signing service on hci1"
authorize() {  # sets sad, valid for two minutes
  local reply
  reply=$(post credentials/authorize '{"credentialID":"road-phone","numSignatures":2}')
  [ "$(tail -n1 <<<"$reply")" = 200 ] || fail "authorize answered $(tail -n1 <<<"$reply")"
  sad=$(sed '$d' <<<"$reply" | sed -n 's/.*"SAD":"\([A-Za-z0-9_-]*\)".*/\1/p')
  [ -n "$sad" ] || fail "authorize gave no SAD"
  say "credentials/authorize gave a SAD"
}
authorize

# What the service's log says about a signHash that did not answer 200.
link_failure() {
  local line
  line=$(grep -E 'BLE (connect|sign request) failed: ' "$out/service.log" | tail -n1)
  case "$line" in
    *"BLE connect failed: Tavolet not found in BLE range"*) echo "scan found no phone" ;;
    *"BLE connect failed: "*) echo "connect failed: ${line#*BLE connect failed: }" ;;
    *"BLE sign request failed: "*) echo "exchange failed: ${line#*BLE sign request failed: }" ;;
    *) echo "no link error in service.log" ;;
  esac
}

# The split of one signHash made alone: its steps from the service's log lines after line
# FIRST of service.log, up to the service's answer (its notice line), and the moment the
# client had the answer (ANSWERED, seconds since the epoch, which includes curl's and the
# shell's own time); waits for bluetoothd's answer to the Disconnect, which comes later.
timing() {  # timing FIRST ANSWERED
  /usr/bin/python3 - "$out/service.log" "$1" "$2" <<'PY'
import datetime, sys, time
path, first, answered = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
steps = {"scan": " debug ble: Scan started on ", "scanned": " debug ble: Scan stopped on ",
         "connected": " debug ble: Connect answered: ", "discovered": " debug ble: Characteristics found under ",
         "reply": " debug ble: Reply received: ", "answer": " info  csc: signHash from ",
         "disconnected": " debug ble: Disconnect answered: "}
for _ in range(150):
    at = {}
    for line in open(path, errors="replace").read().splitlines()[first:]:
        for step, text in steps.items():
            if step not in at and text in line:
                stamp = line.split(" ", 1)[0].rstrip("Z")
                at[step] = datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()
    if len(at) == len(steps):
        break
    time.sleep(0.1)
else:
    print(f"no split: {sorted(set(steps) - set(at))} missing from service.log")
    sys.exit(0)
print(f"scan {at['scanned'] - at['scan']:.1f} s, connect {at['connected'] - at['scanned']:.2f} s, "
      f"services {at['discovered'] - at['connected']:.2f} s, exchange {at['reply'] - at['discovered']:.2f} s, "
      f"answer {at['answer'] - at['reply']:.2f} s after the reply: scan end to answer "
      f"{at['answer'] - at['scanned']:.2f} s (the client had it {answered - at['answer']:.2f} s later); "
      f"Disconnect answered {at['disconnected'] - at['reply']:.2f} s after the reply")
PY
}

sign() {  # sign N WHEN [split]: with split, the time of each step is shown too
  local n=$1 when=$2 reply status signature first answered
  printf 'Road test document %s, %s\n' "$n" "$(date -u +%FT%TZ)" > "$work/document$n.txt"
  openssl dgst -sha256 -binary "$work/document$n.txt" > "$work/document$n.sha256"
  say "signHash $n ($when)"
  first=$(wc -l < "$out/service.log")
  reply=$(post signatures/signHash "{\"credentialID\":\"road-phone\",\"SAD\":\"$sad\",\"hash\":[\"$(base64 -w0 < "$work/document$n.sha256")\"],\"hashAlgo\":\"2.16.840.1.101.3.4.2.1\"}") ||
    fail "signHash $n: no answer from tavolet-service (curl status $?)"
  answered=$(date +%s.%N)
  status=$(tail -n1 <<<"$reply")
  [ "$status" = 200 ] || fail "signHash $n answered $status: $(link_failure)"
  signature=$(sed '$d' <<<"$reply" | sed -n 's/.*"signatures":\["\([A-Za-z0-9+\/=]*\)"\].*/\1/p')
  [ -n "$signature" ] || fail "signHash $n: no signature in $(sed '$d' <<<"$reply")"
  base64 -d <<<"$signature" > "$work/signature$n.der" || fail "signHash $n: the signature is not Base64"
  openssl pkeyutl -verify -certin -inkey "$work/phone.pem" -in "$work/document$n.sha256" \
    -sigfile "$work/signature$n.der" > /dev/null 2>&1 ||
    fail "signHash $n: the signature does not verify against the phone's certificate"
  say "signHash $n: signature verified with openssl against the phone's certificate"
  [ "${3:-}" != split ] || say "signHash $n: $(timing "$first" "$answered")"
}
known() {  # bluetoothd has a device object for the phone under hci0
  dbus-send --system --print-reply --dest=org.bluez "$phone_device" \
    org.freedesktop.DBus.Properties.Get string:org.bluez.Device1 string:Address >/dev/null 2>&1
}

known || fail "after the pairing bluetoothd has no phone under hci0 (the computer's adapter)"
sign 1 "the phone known to bluetoothd from the pairing" split
sign 2 "in turn" split
# Two requests at once take turns on the phone: the second connects only once the
# first one's link is down (bluetoothd answers Disconnect before it is).
authorize
sign 3 "at once with signHash 4" &
at_once=$!
sign 4 "at once with signHash 3"
wait "$at_once" || exit 1  # its failure is in the result already

kill -0 "$service_pid" 2>/dev/null || fail "tavolet-service ended (service.log)"
errors=$(grep -E '^[0-9TZ:.-]+ (error|critical) |AddressSanitizer|runtime error:' "$out/service.log")
[ -z "$errors" ] || fail "the service logged errors: $(head -n3 <<<"$errors")"
say "the service's log has no errors"

# ---- What happens to phones and Bluetooth: the same service through one fault after another.
# Each fault gets its answer at once, and the request after it signs: the phone's app ends
# once it has a request (500), and is back (bluetoothd 5.66 keeps the UUIDs of the phone's
# services as they were when the app's service went away); bluetoothd restarted; the
# adapter switched off (503, with the stack's words, without a scan) and on again.

# One signHash expected to be answered STATUS; a 200's signature is verified, other answers
# must come with a link error in the service's log that DETAIL (an extended regular
# expression for link_failure's words) matches whole.
expect_sign() {  # expect_sign N WHEN STATUS [DETAIL]
  local n=$1 when=$2 expected=${3:-200} detail=${4:-} reply status signature first started answered elapsed
  printf 'Road test document %s, %s\n' "$n" "$(date -u +%FT%TZ)" > "$work/document$n.txt"
  openssl dgst -sha256 -binary "$work/document$n.txt" > "$work/document$n.sha256"
  say "signHash $n ($when)"
  first=$(wc -l < "$out/service.log")
  started=$(date +%s.%N)
  reply=$(post signatures/signHash "{\"credentialID\":\"road-phone\",\"SAD\":\"$sad\",\"hash\":[\"$(base64 -w0 < "$work/document$n.sha256")\"],\"hashAlgo\":\"2.16.840.1.101.3.4.2.1\"}") ||
    fail "signHash $n: no answer from tavolet-service (curl status $?)"
  answered=$(date +%s.%N)
  elapsed=$(awk -v a="$started" -v b="$answered" 'BEGIN { printf "%.1f", b - a }')
  status=$(tail -n1 <<<"$reply")
  [ "$status" = "$expected" ] || fail "signHash $n answered $status after $elapsed s, not $expected: $(link_failure)"
  if [ "$status" != 200 ]; then
    [[ "$(link_failure)" =~ ^($detail)$ ]] || fail "signHash $n: $(link_failure), not $detail"
    say "signHash $n: $status after $elapsed s ($(link_failure))"
    return
  fi
  signature=$(sed '$d' <<<"$reply" | sed -n 's/.*"signatures":\["\([A-Za-z0-9+\/=]*\)"\].*/\1/p')
  base64 -d <<<"$signature" > "$work/signature$n.der" 2>/dev/null &&
    openssl pkeyutl -verify -certin -inkey "$work/phone.pem" -in "$work/document$n.sha256" \
      -sigfile "$work/signature$n.der" > /dev/null 2>&1 ||
    fail "signHash $n: the signature does not verify against the phone's certificate"
  say "signHash $n: 200 after $elapsed s, signature verified; $(timing "$first" "$answered")"
}
set_powered() {  # set_powered HCI true|false
  dbus-send --system --print-reply --dest=org.bluez "/org/bluez/$1" org.freedesktop.DBus.Properties.Set \
    string:org.bluez.Adapter1 string:Powered "variant:boolean:$2" > /dev/null || fail "cannot switch $1 to Powered=$2"
}
phone_says() { grep -qF -- "$1" "$out/phone.log"; }
both_powered() { powered hci0 && powered hci1; }
switched_off() { [ "$(adapter_property "$1" Powered)" = false ]; }

faults_from=$(wc -l < "$out/service.log")
touch "$work/phone-ends-on-request"
authorize
# bluetoothd learns that the service went away within seconds (Service Changed), and the
# exchange ends then; on a machine slow enough the reply's 30 s may pass first.
expect_sign 5 "the phone's app ends once it has the request" 500 \
  "exchange failed: (Notification stream ended|BLE notification timed out after 30s)"
phone_says "app ended: service removed" || fail "the phone's app did not end on the request (phone.log)"
rm -f "$work/phone-ends-on-request"
wait_until 30 "the phone's app did not start again (phone.log)" phone_says "app started again"
authorize
expect_sign 6 "the phone's app back, advertising the service as before"

bluetoothd_pid=$(pidof bluetoothd) || fail "no bluetoothd to restart"
kill "$bluetoothd_pid"
wait "$bluetoothd_pid" 2>/dev/null
"$bluetoothd" -n -d > "$out/bluetoothd-restarted.log" 2>&1 &
pids+=($!)
wait_until 60 "bluetoothd did not power the adapters again" both_powered
wait_until 60 "the phone's app did not register again with the new bluetoothd (phone.log)" phone_says "served again on"
say "bluetoothd restarted; the phone's app registered again"
authorize
expect_sign 7 "bluetoothd restarted, the service running on"

set_powered hci0 false
wait_until 30 "hci0 did not switch off" switched_off hci0
authorize
first=$(wc -l < "$out/service.log")
expect_sign 8 "the adapter switched off" 503 "connect failed: Resource Not Ready"
sed -n "$((first + 1)),\$p" "$out/service.log" | grep -q 'debug ble: Scan started on' && fail "signHash 8 scanned"
set_powered hci0 true
wait_until 30 "hci0 did not switch on" powered hci0
authorize
expect_sign 9 "the adapter on again"

kill -0 "$service_pid" 2>/dev/null || fail "tavolet-service ended (service.log)"
unexpected=$(sed -n "$((faults_from + 1)),\$p" "$out/service.log" |
  grep -E '^[0-9TZ:.-]+ (error|critical) |AddressSanitizer|runtime error:' |
  grep -vE 'BLE (sign request failed: (Notification stream ended|BLE notification timed out after 30s)|connect failed: Resource Not Ready)$')
[ -z "$unexpected" ] || fail "the service logged other errors during the faults: $(head -n3 <<<"$unexpected")"
say "each fault had its answer, and the service signed after each"
echo PASS > "$out/result"
finish_logs
