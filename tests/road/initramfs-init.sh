#!/bin/busybox sh
# First process of the road test's virtual machine: loads the 9p and virtio modules,
# mounts the host's root read-only as the new root, a fresh tmpfs on its /run and there
# the road's own shares (/run/road/source, build and kernel read-only, out writable),
# then hands over to guest.sh from the checkout's share.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "road: insmod $m failed"; done
give_up() {
  echo "road: $*"
  poweroff -f
}
ninep=trans=virtio,version=9p2000.L,msize=524288
mkdir -p /newroot
mount -t 9p -o $ninep,ro,cache=loose hostroot /newroot || give_up "cannot mount the host's root over 9p"
mount -t devtmpfs dev /newroot/dev
mount -t tmpfs -o mode=0755 tmpfs /newroot/run || give_up "cannot mount a tmpfs on /run"
for name in source build kernel out; do
  options=ro,cache=loose
  [ $name = out ] && options=rw
  mkdir -p /newroot/run/road/$name
  mount -t 9p -o $ninep,$options road$name /newroot/run/road/$name || give_up "cannot mount the share road$name"
done
umount /proc /sys
exec switch_root /newroot /bin/bash /run/road/source/tests/road/guest.sh
