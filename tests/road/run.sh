#!/usr/bin/env bash
# The road test: a new user's road on the real Linux Bluetooth stack. tavolet-pair pairs
# the simulated phone, then tavolet-service, running since before, signs with it, and goes
# on signing through the faults a user meets (the phone's app ending mid-request,
# bluetoothd restarted, the adapter switched off and on).
# A QEMU virtual machine (TCG, no KVM needed) boots Debian's own kernel with the host's
# root as its read-only root; inside, bluetoothd drives two controllers emulated by
# btvirt: the service uses the first, a simulated phone (phone.py) the second.
#
#   tests/road/run.sh [--setup-only] BUILD_DIR   (BUILD_DIR holds service/tavolet-service)
#
# --setup-only stops once the machine has loaded its Bluetooth modules and found
# tavolet-service in the build tree (about half a minute).
#
# The machine finds the checkout, the build tree, the unpacked kernel and this run's log
# folder as shares of their own under /run/road (source, build, kernel, out), mounted on a
# fresh tmpfs before anything else: wherever they are on the host (below /tmp or /run,
# in a path with spaces or any letters), nothing the machine mounts hides them, and no
# host path travels on the kernel command line.
#
# The kernel package is fetched once with `apt-get download` and unpacked into the cache
# folder (ROAD_CACHE, default build/road); nothing is installed. Each run keeps its logs
# (bluetoothd debug log, dbus-monitor of the system bus, btmon capture, the service's,
# tavolet-pair's and the phone's output, the console) in $ROAD_CACHE/runs/<time>, and prints where on failure.
set -euo pipefail
# Debian installs depmod and modprobe in /usr/sbin, which a normal user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

die() { printf 'road test: %s\n' "$*" >&2; exit 1; }
mode=full
if [ "${1:-}" = --setup-only ]; then mode=setup; shift; fi
[ $# -eq 1 ] || die "usage: tests/road/run.sh [--setup-only] BUILD_DIR"

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || die "no build folder $1"
cache=${ROAD_CACHE:-$repo/build/road}
service_bin=$build/service/tavolet-service
vm_deadline=${ROAD_VM_DEADLINE:-900}
[ "$mode" = full ] || vm_deadline=${ROAD_VM_DEADLINE:-600}

[ -x "$service_bin" ] || die "no $service_bin: build it first (make test-build)"
[ "$mode" = setup ] || [ -x "$build/pair/tavolet-pair" ] || die "no $build/pair/tavolet-pair: build it first (make test-build)"
for need in qemu-system-x86_64:qemu-system-x86 apt-get:apt dpkg-deb:dpkg depmod:kmod modprobe:kmod; do
  command -v "${need%%:*}" >/dev/null ||
    die "${need%%:*} is missing: run scripts/install-deps.sh (it installs the package ${need#*:})"
done
[ -x /bin/busybox ] && dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'ok installed' ||
  die "busybox-static is missing: run scripts/install-deps.sh"

mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] ||
  die "cannot write to $cache (owned by $(stat -c %U "$cache" 2>/dev/null || echo nobody)): remove it or set ROAD_CACHE to a folder of yours"
cache=$(cd "$cache" && pwd)

# Debian's kernel: the package linux-image-amd64 depends on, else the last one unpacked.
# Runs side by side take turns to fetch it (a lock on the cache folder).
exec 9<"$cache"
flock 9
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1 || true)
missing="apt knows no linux-image-amd64 (run \`sudo apt-get update\`)"
if [ -n "$kernel_package" ] && [ ! -e "$cache/$kernel_package/unpacked" ]; then
  echo "road test: fetching $kernel_package into $cache (once, about 100 MB)"
  rm -rf "${cache:?}/$kernel_package" && mkdir -p "$cache/$kernel_package"
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
  if (cd "$cache/$kernel_package" && apt-get download -q "${sandbox[@]}" "$kernel_package"); then
    dpkg-deb --fsys-tarfile "$cache/$kernel_package"/*.deb | tar -x -C "$cache/$kernel_package" ./boot ./lib/modules
    rm -f "$cache/$kernel_package"/*.deb
    touch "$cache/$kernel_package/unpacked"
    find "$cache" -maxdepth 1 -name 'linux-image-*' ! -name "$kernel_package" -exec rm -rf {} +
  else
    rm -rf "${cache:?}/$kernel_package"
    missing="apt-get download $kernel_package failed (check the network; \`sudo apt-get update\` if apt's lists are old)"
    echo "road test: $missing; looking for a kernel fetched before" >&2
    kernel_package=
  fi
fi
if [ -z "$kernel_package" ]; then
  kernel_package=$(find "$cache" -mindepth 2 -maxdepth 2 -path "$cache/linux-image-*/unpacked" -printf '%h\n' |
    sort -V | tail -n1)
  kernel_package=${kernel_package##*/}
  [ -n "$kernel_package" ] || die "no kernel to boot in $cache: $missing, then run this again"
fi
kernel_root=$cache/$kernel_package
kernel_version=$(ls "$kernel_root/lib/modules")
vmlinuz=$kernel_root/boot/vmlinuz-$kernel_version
[ -r "$vmlinuz" ] ||
  die "cannot read $vmlinuz (owned by $(stat -c %U "$vmlinuz" 2>/dev/null || echo nobody)): remove $kernel_root, the next run fetches it again"
[ -e "$kernel_root/lib/modules/$kernel_version/modules.dep" ] || depmod -b "$kernel_root" "$kernel_version"
exec 9<&-

# This run's logs; the last five runs are kept.
runs=$cache/runs
mkdir -p "$runs"
out=$(mktemp -d "$runs/$(date -u +%Y%m%dT%H%M%SZ)-XXXX")
chmod 755 "$out"
ln -sfn "$out" "$cache/last"
old_runs=("$runs"/*/)
[ ${#old_runs[@]} -le 5 ] || rm -rf "${old_runs[@]:0:${#old_runs[@]}-5}"

# A tiny initramfs: busybox, the modules for virtio-9p, and the first process.
initramfs=$out/initramfs
mkdir -p "$initramfs"/{bin,modules,proc,sys,dev}
cp /bin/busybox "$initramfs/bin/busybox"
cp "$here/initramfs-init.sh" "$initramfs/init"
chmod +x "$initramfs/init"
modprobe -d "$kernel_root" -S "$kernel_version" --show-depends -a virtio_pci 9pnet_virtio 9p |
  sed -n 's/^insmod \(.*\.ko[^ ]*\) *$/\1/p' | awk '!seen[$0]++' | while IFS= read -r ko; do
    cp "$ko" "$initramfs/modules/"
    basename "$ko" >> "$initramfs/modules/order"
  done
(cd "$initramfs" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$out/initramfs.cpio.gz"
rm -rf "$initramfs"

# share TAG PATH [readonly]: a folder of the host as a 9p share (QEMU doubles commas).
shares=()
share() {
  local spec="local,path=${2//,/,,},mount_tag=$1,security_model=none,multidevs=remap"
  [ "${3:-}" = readonly ] && spec+=",readonly=on"
  shares+=(-virtfs "$spec")
}
share hostroot / readonly
share roadsource "$repo" readonly
share roadbuild "$build" readonly
share roadkernel "$kernel_root" readonly
share roadout "$out"

what="the road"
[ "$mode" = full ] || what="the road's set-up"
echo "road test: booting $kernel_package under QEMU (TCG) for $what; logs in $out"
# cryptomgr.notests: under TCG this kernel's ECDH P-256 self-test fails with every CPU model
# tried (qemu64, max, Nehalem, Skylake), which leaves Bluetooth without its ECDH context and
# a controller that cannot be powered; nothing here pairs, so no ECDH key is ever used.
started=$(date +%s)
: > "$out/console.log"
timeout "$vm_deadline" qemu-system-x86_64 \
  -nodefaults -display none -no-reboot -monitor none \
  -accel tcg -cpu qemu64 -smp "${ROAD_VM_CPUS:-2}" -m 2048 \
  -kernel "$vmlinuz" -initrd "$out/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet cryptomgr.notests=1 road_mode=$mode" \
  -serial "file:$out/console.log" \
  "${shares[@]}" &
vm_pid=$!
# timeout keeps the machine in a process group of its own: an interrupt ends it from here.
trap 'kill "$vm_pid" 2>/dev/null; exit 130' INT TERM HUP
# The guest's progress lines ("road: ...") are shown as they come, up to the machine's end.
tail -n +1 -f --pid="$vm_pid" "$out/console.log" 2>/dev/null | grep --line-buffered '^road: ' &
shown_pid=$!
qemu_status=0
wait "$vm_pid" || qemu_status=$?
wait "$shown_pid" || true
trap - INT TERM HUP
elapsed=$(($(date +%s) - started))

result=$(cat "$out/result" 2>/dev/null || true)
if [ "$result" = PASS ]; then
  echo "road test: $what passed in ${elapsed} s (logs in $out)"
  exit 0
fi
if [ -z "$result" ]; then
  if [ "$qemu_status" = 124 ]; then result="the virtual machine did not finish within ${vm_deadline} s"
  else result="the virtual machine ended without a result (qemu status $qemu_status)"; fi
  echo "--- last console lines:" >&2
  tail -n 30 "$out/console.log" >&2
fi
# btmon 5.66 may stop early on a capture it cannot decode; what it printed is kept.
if [ -e "$out/btmon.btsnoop" ]; then
  sh -c 'btmon -r "$1" > "$2" 2>&1; true' - "$out/btmon.btsnoop" "$out/btmon.txt" 2>/dev/null
fi
{
  echo "road test FAILED after ${elapsed} s: ${result#FAIL: }"
  echo "logs in $out:"
  echo "  bluetoothd.log (bluetoothd -d), dbus-monitor.log (system bus), btmon.btsnoop and btmon.txt,"
  echo "  service.log (tavolet-service, debug), pair.out and pair.log (tavolet-pair's output and log),"
  echo "  phone.log (the simulated phone), console.log (the machine)"
} >&2
exit 1
