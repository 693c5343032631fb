#!/usr/bin/env bash
# Screenshots of the paired-devices window, taken under Xvfb with the shipped
# tavolet-desktop reading a devices.json written here (certificates made with openssl,
# one of them expired), saved to docs/screenshots/:
#   devices.png        the paired phones as the program lists them
#   remove-dialog.png  the confirmation after a click on a row's "Remove"
#   devices-dark.png   the list in the dark appearance (a KDE dark colour scheme)
#   empty.png          the window without devices.json
#   pair-dialog.png    the pairing dialog after a click on "+ Pair New Device", waiting
#                      for the fake BlueZ daemon's phone (on a private bus; it never
#                      scans the code)
# Needs xvfb-run, xdotool, xwd, ImageMagick and dbus-daemon (scripts/install-deps.sh
# installs them).
# BUILD_DIR picks the build directory (default build/screenshots, configured here).
# The program serves 127.0.0.1:9001 while a shot is taken; when the port is taken it
# logs "CSC bridge failed" and still shows its window.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside-xvfb" ]; then
  build=${BUILD_DIR:-build/screenshots}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$build" -j "${JOBS:-2}" --target tavolet-desktop fake_bluez
  exec xvfb-run -a -s "-screen 0 800x600x24" "$0" --inside-xvfb "$build/app/tavolet-desktop" \
    "$build/tests/fake_bluez/fake_bluez"
fi

program=$2
fake_bluez=$3
out=docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)
helpers=()
cleanup() {
  for helper in "${helpers[@]}"; do kill "$helper" 2>/dev/null || true; done
  for helper in "${helpers[@]}"; do wait "$helper" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# certificate CN [NOT_BEFORE NOT_AFTER]: a self-signed certificate's DER as "48,130,...".
certificate() {
  local dir
  dir=$(mktemp -d -p "$work")
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/key.pem" \
    -subj "/CN=$1" -out "$dir/request.csr" 2>/dev/null
  if [ $# -eq 3 ]; then
    touch "$dir/index.txt"
    echo 01 >"$dir/serial"
    printf '[ca]\ndefault_ca=own\n[own]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n' \
      "$dir/index.txt" "$dir" "$dir/serial" >"$dir/ca.cnf"
    openssl ca -batch -config "$dir/ca.cnf" -selfsign -keyfile "$dir/key.pem" -in "$dir/request.csr" \
      -startdate "$2" -enddate "$3" -out "$dir/cert.pem" 2>/dev/null
  else
    openssl x509 -req -in "$dir/request.csr" -signkey "$dir/key.pem" -days 730 -out "$dir/cert.pem" 2>/dev/null
  fi
  openssl x509 -in "$dir/cert.pem" -outform DER | od -An -v -tu1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//'
}

# A user's data directory with three paired phones: a valid certificate (paired_at in
# seconds), an expired one (milliseconds), and bytes that are no certificate.
fill_home() {
  local data=$1/.local/share/tavolet
  mkdir -p "$data"
  cat >"$data/devices.json" <<JSON
[
  {"device_id": "3f2a9c1e-pixel", "pc_name": "my-laptop", "windows_public_key_jwk": "{}",
   "qes_cert_der": [$(certificate "Alice's Pixel")], "paired_at": 1715515200},
  {"device_id": "b71d04aa-galaxy", "pc_name": "my-laptop", "windows_public_key_jwk": "{}",
   "qes_cert_der": [$(certificate "Work phone" 20230101000000Z 20240101000000Z)], "paired_at": 1685786400000},
  {"device_id": "c0ffee00-fairphone", "pc_name": "my-laptop", "windows_public_key_jwk": "{}",
   "qes_cert_der": [1, 2, 3], "paired_at": 1724241600}
]
JSON
}

# A KDE session with a dark colour scheme: the toolkit reads its palette from kdeglobals.
dark_desktop() {
  mkdir -p "$1/.config"
  cat >"$1/.config/kdeglobals" <<'INI'
[Colors:Window]
BackgroundNormal=38,38,38
ForegroundNormal=242,242,247
[Colors:Button]
BackgroundNormal=72,72,74
ForegroundNormal=242,242,247
[Colors:View]
BackgroundNormal=30,30,30
ForegroundNormal=242,242,247
[Colors:Selection]
BackgroundNormal=10,132,255
ForegroundNormal=255,255,255
INI
}

# start HOME [VAR=VALUE...]: starts the program and sets $pid and $window once it shows.
start() {
  local home=$1
  shift
  env HOME="$home" TZ=UTC NO_COLOR=1 QT_QPA_PLATFORM=xcb "$@" "$program" >"$home/stdout.log" 2>"$home/stderr.log" &
  pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "Paired Devices" | head -n 1) || {
    cat "$home/stderr.log" >&2
    echo "tavolet-desktop showed no window" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  }
  sleep 1  # the first frames
}

shot() {
  xwd -id "$window" -silent | convert xwd:- "$out/$1.png"
  echo "saved $out/$1.png"
}

stop() {
  kill "$pid"
  wait "$pid" || true
}

home=$work/user
fill_home "$home"
start "$home"
shot devices
# "Remove" on the second row, as a user clicks it: the buttons sit at the rows' right
# edge, the second row spans about y 158 to 236 of the window.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + 455)) $((Y + 197)) click 1
sleep 1
shot remove-dialog
stop
changed=$(compare -metric AE "$out/devices.png" "$out/remove-dialog.png" null: 2>&1 || true)
[ "$changed" != 0 ] || { echo "the confirmation dialog did not open" >&2; exit 1; }

home=$work/dark
fill_home "$home"
dark_desktop "$home"
start "$home" XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5
shot devices-dark
stop

home=$work/new
mkdir -p "$home"
start "$home"
shot empty
stop

# A private system bus with the fake BlueZ daemon: the pairing waits for its phone.
sed "s|@SOCKET@|$work/bus.sock|" tests/fake_bluez/private-bus.conf >"$work/bus.conf"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
helpers+=($!)
for _ in $(seq 100); do [ -S "$work/bus.sock" ] && break; sleep 0.1; done
bus=unix:path=$work/bus.sock
openssl ecparam -name prime256v1 -genkey -noout -out "$work/phone.key" 2>/dev/null
DBUS_SYSTEM_BUS_ADDRESS=$bus "$fake_bluez" --scenario pair --key "$work/phone.key" --log "$work/fake-bluez.log" \
  --pair-code-file "$work/never-scanned" &
helpers+=($!)
for _ in $(seq 100); do grep -q . "$work/fake-bluez.log" 2>/dev/null && break; sleep 0.1; done

home=$work/pairing
fill_home "$home"
start "$home" DBUS_SYSTEM_BUS_ADDRESS="$bus"
# "+ Pair New Device" sits at the header's right end, about x 423, y 44 of the window.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + 423)) $((Y + 44)) click 1
sleep 2
shot pair-dialog
stop
changed=$(compare -metric AE "$out/devices.png" "$out/pair-dialog.png" null: 2>&1 || true)
[ "$changed" != 0 ] || { echo "the pairing dialog did not open" >&2; exit 1; }
