#!/bin/busybox sh
# First process of the road test's virtual machine: loads the 9p and virtio modules,
# mounts the host's root read-only as the new root and hands over to guest.sh there.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "road: insmod $m failed"; done
mkdir -p /newroot
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288,cache=loose hostroot /newroot; then
  echo "road: cannot mount the host's root over 9p"
  poweroff -f
fi
umount /proc /sys
mount -t devtmpfs dev /newroot/dev
exec switch_root /newroot /bin/bash "$road_script"
