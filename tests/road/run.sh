#!/usr/bin/env bash
# The road test: tavolet-service signs twice through the real Linux Bluetooth stack.
# A QEMU virtual machine (TCG, no KVM needed) boots Debian's own kernel with the host's
# root as its read-only root; inside, bluetoothd drives two controllers emulated by
# btvirt: the service uses the first, a simulated phone (phone.py) the second.
#
#   tests/road/run.sh BUILD_DIR   (BUILD_DIR holds service/tavolet-service)
#
# The kernel package is fetched once with `apt-get download` and unpacked into the cache
# folder (ROAD_CACHE, default build/road); nothing is installed. Each run keeps its logs
# (bluetoothd debug log, dbus-monitor of the system bus, btmon capture, the service's and
# the phone's output, the console) in $ROAD_CACHE/runs/<time>, and prints where on failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: tests/road/run.sh BUILD_DIR}" && pwd)
cache=${ROAD_CACHE:-$repo/build/road}
service_bin=$build/service/tavolet-service
vm_deadline=${ROAD_VM_DEADLINE:-900}

die() { printf 'road test: %s\n' "$*" >&2; exit 1; }
[ -x "$service_bin" ] || die "missing $service_bin"
for tool in qemu-system-x86_64 apt-get dpkg-deb depmod modprobe; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps.sh installs it)"
done
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'ok installed' || die "missing busybox-static"
# The guest finds its files at the host's paths, passed on the kernel command line.
case "$here$build$cache" in *[[:space:]]*) die "paths with spaces are not supported: $here $build $cache" ;; esac

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# Debian's kernel: the package linux-image-amd64 depends on, else the last one unpacked.
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1 || true)
if [ -n "$kernel_package" ] && [ ! -e "$cache/$kernel_package/unpacked" ]; then
  echo "road test: fetching $kernel_package into $cache (once)"
  rm -rf "$cache/$kernel_package" && mkdir -p "$cache/$kernel_package"
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
  (cd "$cache/$kernel_package" && apt-get download -q "${sandbox[@]}" "$kernel_package") ||
    die "apt-get download $kernel_package failed"
  dpkg-deb --fsys-tarfile "$cache/$kernel_package"/*.deb | tar -x -C "$cache/$kernel_package" ./boot ./lib/modules
  rm -f "$cache/$kernel_package"/*.deb
  touch "$cache/$kernel_package/unpacked"
  find "$cache" -maxdepth 1 -name 'linux-image-*' ! -name "$kernel_package" -exec rm -rf {} +
fi
if [ -z "$kernel_package" ]; then
  kernel_package=$(basename "$(ls -d "$cache"/linux-image-*/unpacked 2>/dev/null | xargs -r -n1 dirname | sort -V | tail -n1)")
  [ "$kernel_package" != . ] && [ -n "$kernel_package" ] ||
    die "no kernel: apt-cache knows no linux-image-amd64 (run apt-get update) and $cache holds none"
fi
kernel_root=$cache/$kernel_package
kernel_version=$(ls "$kernel_root/lib/modules")
[ -e "$kernel_root/lib/modules/$kernel_version/modules.dep" ] || depmod -b "$kernel_root" "$kernel_version"

# A tiny initramfs: busybox, the modules for virtio-9p, and the first process.
initramfs=$cache/initramfs
rm -rf "$initramfs" && mkdir -p "$initramfs"/{bin,modules,proc,sys,dev}
cp /bin/busybox "$initramfs/bin/busybox"
cp "$here/initramfs-init.sh" "$initramfs/init"
chmod +x "$initramfs/init"
modprobe -d "$kernel_root" -S "$kernel_version" --show-depends -a virtio_pci 9pnet_virtio 9p |
  sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$initramfs/modules/"
    basename "$ko" >> "$initramfs/modules/order"
  done
(cd "$initramfs" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$cache/initramfs.cpio.gz"

# This run's logs; the last five runs are kept.
runs=$cache/runs
mkdir -p "$runs"
out=$runs/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
ln -sfn "$out" "$cache/last"
ls -d "$runs"/*/ | sort | head -n -5 | xargs -r rm -rf

echo "road test: booting $kernel_package under QEMU (TCG); logs in $out"
# cryptomgr.notests: under TCG this kernel's ECDH P-256 self-test fails with every CPU model
# tried (qemu64, max, Nehalem, Skylake), which leaves Bluetooth without its ECDH context and
# a controller that cannot be powered; nothing here pairs, so no ECDH key is ever used.
started=$(date +%s)
qemu_status=0
# The guest's progress lines ("road: ...") are shown as they come.
: > "$out/console.log"
tail -n +1 -f "$out/console.log" --pid=$$ 2>/dev/null | grep --line-buffered '^road: ' &
tail_pid=$!
timeout "$vm_deadline" qemu-system-x86_64 \
  -nodefaults -display none -no-reboot -monitor none \
  -accel tcg -cpu qemu64 -smp "${ROAD_VM_CPUS:-2}" -m 2048 \
  -kernel "$kernel_root/boot/vmlinuz-$kernel_version" -initrd "$cache/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet cryptomgr.notests=1 road_script=$here/guest.sh road_kernel=$kernel_root road_build=$build road_dir=$here" \
  -serial "file:$out/console.log" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=roadout,security_model=none,multidevs=remap" ||
  qemu_status=$?
sleep 0.5
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
elapsed=$(($(date +%s) - started))

result=$(cat "$out/result" 2>/dev/null || true)
if [ "$result" = PASS ]; then
  echo "road test: passed in ${elapsed} s (logs in $out)"
  exit 0
fi
if [ -z "$result" ]; then
  if [ "$qemu_status" = 124 ]; then result="the virtual machine did not finish within ${vm_deadline} s"
  else result="the virtual machine ended without a result (qemu status $qemu_status)"; fi
  echo "--- last console lines:" >&2
  tail -n 30 "$out/console.log" >&2
fi
# btmon 5.66 may stop early on a capture it cannot decode; what it printed is kept.
sh -c 'btmon -r "$1" > "$2" 2>&1; true' - "$out/btmon.btsnoop" "$out/btmon.txt" 2>/dev/null
{
  echo "road test FAILED after ${elapsed} s: ${result#FAIL: }"
  echo "logs in $out:"
  echo "  bluetoothd.log (bluetoothd -d), dbus-monitor.log (system bus), btmon.btsnoop and btmon.txt,"
  echo "  service.log (tavolet-service, debug), phone.log (the simulated phone), console.log (the machine)"
} >&2
exit 1
