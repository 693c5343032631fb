#!/usr/bin/env bash
# Installs every build, test, packaging, benchmark and demo dependency from Debian's packages.
# Idempotent: packages already present are left alone and apt is not touched at all
# when nothing is missing. Uses sudo only when not running as root.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config make git
  # core libraries
  libboost1.81-dev libssl-dev libspdlog-dev libfmt-dev libsdbus-c++-dev libsystemd-dev libp11-kit-dev libqrencode-dev
  # window
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-templates qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qtqml-models qt6-qpa-plugins libgl-dev
  # tests
  libgtest-dev libgmock-dev googletest dbus-daemon dbus-bin curl openssl
  xvfb xauth x11-apps imagemagick xdotool systemd
  opensc gnutls-bin libnss3-tools poppler-utils p11-kit zbar-tools
  # road test on the real Bluetooth stack (tests/road: QEMU boots Debian's kernel, fetched
  # with apt-get download into build/road; bluetoothd, btvirt and a python phone inside)
  qemu-system-x86 busybox-static kmod bluez bluez-test-tools iproute2
  python3 python3-dbus python3-gi python3-cryptography
  # packaging (make deb) and the checks of what is installed
  debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream
  # fuzzing (clang's libFuzzer) and benchmarks
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev libbenchmark-dev
)
if [ "${WITH_BENCH:-0}" = 1 ]; then packages+=(nginx-light wrk procps); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
