#!/usr/bin/env bash
# Screenshots of the paired-devices window, taken under Xvfb with the test build of
# tavolet-desktop (tests/app/desktop_test_hooks.cpp), saved to docs/screenshots/:
#   empty.png        the window as the program shows it (no rows)
#   devices.png      a filled list (sample rows from the test build)
#   devices-dark.png the same in the dark appearance
# Needs xvfb-run, xwd and ImageMagick (scripts/install-deps.sh installs them).
# BUILD_DIR picks the build directory (default build/screenshots, configured here).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside-xvfb" ]; then
  build=${BUILD_DIR:-build/screenshots}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DTAVOLET_BUILD_TESTS=ON
  fi
  cmake --build "$build" -j "${JOBS:-2}" --target tavolet-desktop-test-hooks
  exec xvfb-run -a -s "-screen 0 800x600x24" "$0" --inside-xvfb "$build/tests/app/tavolet-desktop-test-hooks"
fi

program=$2
out=docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shot NAME [VAR=VALUE...]: starts the program, waits for its first frame, grabs the
# window's area of the screen and closes the window.
shot() {
  local name=$1
  shift
  local run=$work/$name
  mkdir -p "$run/home"
  # Leak reports of X11/D-Bus plugins in a sanitizer build are no concern here.
  env HOME="$run/home" NO_COLOR=1 QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 TAVOLET_TEST_CLOSE_FILE="$run/close" "$@" \
    "$program" >"$run/stdout.log" 2>"$run/stderr.log" &
  local pid=$!
  local geometry=""
  for _ in $(seq 1 600); do
    geometry=$(sed -n 's/^test-hook: window shown at \([0-9-]*\),\([0-9-]*\) \([0-9]*\)x\([0-9]*\)$/\3x\4+\1+\2/p' "$run/stderr.log")
    [ -n "$geometry" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$run/stderr.log" >&2
      echo "tavolet-desktop ended before showing its window" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -n "$geometry" ] || { echo "no window after 60 s" >&2; kill "$pid"; return 1; }
  # Let the dark palette (set right after start) reach a new frame.
  sleep 1
  xwd -root -silent | convert xwd:- -crop "$geometry" +repage "$out/$name.png"
  touch "$run/close"
  wait "$pid"
  echo "saved $out/$name.png ($geometry)"
}

shot empty
shot devices TAVOLET_TEST_DEVICES=demo
shot devices-dark TAVOLET_TEST_DEVICES=demo TAVOLET_TEST_DARK=1
