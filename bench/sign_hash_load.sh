#!/usr/bin/env bash
# signHash under load: the real tavolet-service (10 s scan) against the fake phone on
# a private bus, N requests (default 500) in flight at once. Prints how many got each
# status, the wall time, and the service's peak resident memory (VmHWM).
#
#   bench/sign_hash_load.sh [BUILD_DIR]     # BUILD_DIR holds service/ and tests/fake_bluez/
#
# Run as root it uses a private network namespace, so port 9001 is its own.
set -euo pipefail

BUILD=$(cd "${1:-build/test}" && pwd)
N=${N:-500}
SERVICE=$BUILD/service/tavolet-service
FAKE=$BUILD/tests/fake_bluez/fake_bluez
[ -x "$SERVICE" ] && [ -x "$FAKE" ] || { echo "build $BUILD first (tavolet-service and fake_bluez)" >&2; exit 1; }

if [ "$(id -u)" = 0 ] && [ -z "${SIGN_HASH_LOAD_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec env SIGN_HASH_LOAD_NETNS=1 unshare -n -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$BUILD"
fi

work=$(mktemp -d /tmp/sign-hash-load-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sed "s|@SOCKET@|$work/bus.sock|" "$(dirname "$0")/../tests/fake_bluez/private-bus.conf" >"$work/bus.conf"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile & pids+=($!)
for _ in $(seq 200); do [ -S "$work/bus.sock" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus.sock"

"$FAKE" --scenario sign --log "$work/calls.tsv" --reply-delay-ms 0 --advertise-delay-ms 0 \
  >"$work/fake.out" 2>&1 & pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/calls.tsv" 2>/dev/null && break; sleep 0.05; done

mkdir -p "$work/home/.local/share/tavolet"
echo '[{"device_id":"phone-1","pc_name":"bench","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0}]' \
  >"$work/home/.local/share/tavolet/devices.json"
env -u XDG_DATA_HOME HOME="$work/home" NO_COLOR=1 SPDLOG_LEVEL=error "$SERVICE" >"$work/service.out" 2>&1 &
service=$!
pids+=($service)

python3 - "$N" "$service" <<'PY'
import http.client, json, sys, threading, time, collections
n, pid = int(sys.argv[1]), sys.argv[2]

def post(path, body):
    c = http.client.HTTPConnection("127.0.0.1", 9001, timeout=600)
    c.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data

deadline = time.time() + 30
while True:
    try:
        status, data = post("/csc/v2/credentials/authorize", {"credentialID": "phone-1"})
        break
    except OSError:
        if time.time() > deadline: sys.exit("service did not start")
        time.sleep(0.05)
sad = json.loads(data)["SAD"]
body = {"credentialID": "phone-1", "SAD": sad, "hash": ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="], "hashAlgo": "2.16.840.1.101.3.4.2.1"}

statuses = collections.Counter()
lock = threading.Lock()
start = threading.Barrier(n + 1)
def one():
    start.wait()
    try:
        s, _ = post("/csc/v2/signatures/signHash", body)
    except Exception as e:
        s = type(e).__name__
    with lock:
        statuses[s] += 1
threads = [threading.Thread(target=one) for _ in range(n)]
for t in threads: t.start()
start.wait()
t0 = time.time()
for t in threads: t.join()
elapsed = time.time() - t0
hwm = next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM"))
print(f"signHash x{n} in flight at once: statuses {dict(statuses)}; wall time {elapsed:.1f} s; "
      f"service peak RSS (VmHWM) {int(hwm) / 1024:.1f} MiB")
PY
