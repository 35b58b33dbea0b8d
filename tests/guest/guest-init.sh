#!/bin/sh
# Runs as init in the guest that run-guest.sh boots: mounts what a system needs, loads the
# USB gadget and storage drivers, starts udev, runs the command written into the shared
# folder, and leaves its exit status there before the guest powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs shm /dev/shm
mount -t tmpfs run /run
# The host's /tmp stays reachable under /run for the folders run-guest.sh names.
mkdir -p /run/host-tmp && mount --bind /tmp /run/host-tmp
mount -t tmpfs -o mode=1777,size=80% tmp /tmp
mkdir -p /tmp/out && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /tmp/out
exec > /tmp/out/guest.log 2>&1

finish() {
  echo "$1" > /tmp/out/status
  sync
  exec > /dev/console 2>&1
  umount /tmp/out
  poweroff -f
}

udcs=4 host_tmp=
. /tmp/out/settings
for top in $host_tmp; do
  mkdir -p "/tmp/$top" && mount --bind "/run/host-tmp/$top" "/tmp/$top" ||
    { echo "guest: /tmp/$top of the host cannot be reached"; finish 1; }
done
echo "guest: kernel $(uname -r), $udcs USB device controllers"
for m in "dummy_hcd num=$udcs" libcomposite usb_f_fs usb_f_mass_storage usb-storage sd_mod sr_mod sg loop isofs; do
  # shellcheck disable=SC2086
  modprobe $m || { echo "guest: modprobe $m failed"; finish 1; }
done
mount -t configfs none /sys/kernel/config
mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon || { echo "guest: systemd-udevd does not start"; finish 1; }
i=0
until udevadm control --ping 2>/dev/null; do
  [ $i -lt 120 ] || { echo "guest: systemd-udevd does not answer"; finish 1; }
  sleep 0.5
  i=$((i + 1))
done
udevadm trigger --action=add
udevadm settle --timeout=120

# The command, one argument a line.
set --
while IFS= read -r arg; do set -- "$@" "$arg"; done < /tmp/out/command
mkdir -p /tmp/home /tmp/out/logs
HOME=/tmp/home KV_GUEST_LOGS=/tmp/out/logs QT_QPA_PLATFORM=offscreen KV_GUEST=1 "$@"
status=$?
echo "guest: the command ended with status $status"
finish "$status"
