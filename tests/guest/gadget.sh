#!/bin/sh
# USB devices for the guest cases, made with configfs on the dummy_hcd controllers:
#   gadget.sh stick NAME FOLDER UDC     a simulated KV stick folder served by kvgadget
#                                       (KVGADGET names the program) with the folder's IDs
#   gadget.sh disk NAME IMAGE UDC VID PID SERIAL
#                                       a plain USB disk: the kernel's own mass-storage
#                                       function on an image file
#   gadget.sh unplug NAME | replug NAME unbinds the gadget from its controller, binds it again
#   gadget.sh remove NAME               unplugs, stops the program and removes the gadget
# stick, disk and replug wait until the kernel shows the device's units and udev is done,
# then print the device's USB name (1-1, 2-1, ...).
set -eu
configfs=/sys/kernel/config/usb_gadget
state=/run/kvguest
mkdir -p "$state"

die() { echo "gadget.sh: $*" >&2; exit 1; }
field() { sed -n "s/^$2 = //p" "$1/device.txt" | head -n 1; }

# Waits for the USB device of the serial with `units` block devices below it.
settled() {
  serial=$1 units=$2 i=0
  while [ $i -lt 120 ]; do
    for d in /sys/bus/usb/devices/*; do
      [ "$(cat "$d/serial" 2>/dev/null)" = "$serial" ] || continue
      n=$(ls -d "$d"/*/host*/target*/*/block/* 2>/dev/null | wc -l)
      if [ "$n" -ge "$units" ]; then
        udevadm settle --timeout=30
        basename "$d"
        return 0
      fi
    done
    sleep 0.25
    i=$((i + 1))
  done
  die "the device with serial $serial did not show $units units within 30 s"
}

make_gadget() {  # NAME VID PID SERIAL PRODUCT
  g=$configfs/$1
  [ ! -e "$g" ] || die "gadget $1 exists already"
  mkdir "$g"
  echo "0x$2" > "$g/idVendor"
  echo "0x$3" > "$g/idProduct"
  echo 0x0200 > "$g/bcdUSB"
  mkdir "$g/strings/0x409"
  echo "$4" > "$g/strings/0x409/serialnumber"
  echo "$5" > "$g/strings/0x409/product"
  echo "Guest" > "$g/strings/0x409/manufacturer"
  mkdir "$g/configs/c.1"
  echo "$4" > "$state/$1.serial"
}

bind() {  # NAME UDC
  echo "$2" > "$state/$1.udc"
  echo "$2" > "$configfs/$1/UDC"
}

case "${1:-}" in
  stick)
    [ $# -eq 4 ] || die "usage: gadget.sh stick NAME FOLDER UDC"
    name=$2 folder=$3 udc=$4
    [ -f "$folder/device.txt" ] || die "$folder is no device folder"
    [ -n "${KVGADGET:-}" ] || die "KVGADGET names no program"
    serial=$(field "$folder" serial)
    make_gadget "$name" "$(field "$folder" vendor-id)" "$(field "$folder" product-id)" "$serial" "$(field "$folder" model)"
    mkdir "$configfs/$name/functions/ffs.$name"
    ln -s "$configfs/$name/functions/ffs.$name" "$configfs/$name/configs/c.1/"
    mkdir -p "/dev/ffs-$name"
    mount -t functionfs "$name" "/dev/ffs-$name"
    # shellcheck disable=SC2086
    $KVGADGET "$folder" "/dev/ffs-$name" > "$state/$name.log" 2>&1 &
    echo $! > "$state/$name.pid"
    echo 2 > "$state/$name.units"
    # The controller takes the gadget only once the program has written its descriptors.
    i=0
    while [ ! -e "/dev/ffs-$name/ep1" ]; do
      kill -0 "$(cat "$state/$name.pid")" 2>/dev/null || { cat "$state/$name.log" >&2; die "kvgadget ended before serving $folder"; }
      [ $i -lt 120 ] || die "kvgadget wrote no descriptors within 30 s"
      sleep 0.25
      i=$((i + 1))
    done
    bind "$name" "$udc"
    settled "$serial" 2
    ;;
  disk)
    [ $# -eq 7 ] || die "usage: gadget.sh disk NAME IMAGE UDC VID PID SERIAL"
    name=$2 image=$3 udc=$4
    make_gadget "$name" "$5" "$6" "$7" "Plain Disk"
    f=$configfs/$name/functions/mass_storage.$name
    mkdir "$f"
    echo 1 > "$f/lun.0/removable"
    echo "$image" > "$f/lun.0/file"
    ln -s "$f" "$configfs/$name/configs/c.1/"
    echo 1 > "$state/$name.units"
    bind "$name" "$udc"
    settled "$7" 1
    ;;
  unplug)
    [ $# -eq 2 ] || die "usage: gadget.sh unplug NAME"
    echo "" > "$configfs/$2/UDC"
    udevadm settle --timeout=30
    ;;
  replug)
    [ $# -eq 2 ] || die "usage: gadget.sh replug NAME"
    cat "$state/$2.udc" > "$configfs/$2/UDC"
    settled "$(cat "$state/$2.serial")" "$(cat "$state/$2.units")"
    ;;
  remove)
    [ $# -eq 2 ] || die "usage: gadget.sh remove NAME"
    name=$2 g=$configfs/$2
    [ -e "$g" ] || exit 0
    [ -z "$(cat "$g/UDC" 2>/dev/null)" ] || echo "" > "$g/UDC"
    udevadm settle --timeout=30
    if [ -f "$state/$name.pid" ]; then
      pid=$(cat "$state/$name.pid")
      kill "$pid" 2>/dev/null || true
      i=0
      while kill -0 "$pid" 2>/dev/null && [ $i -lt 40 ]; do sleep 0.25; i=$((i + 1)); done
      kill -9 "$pid" 2>/dev/null || true
      umount "/dev/ffs-$name" 2>/dev/null || true
      rmdir "/dev/ffs-$name" 2>/dev/null || true
    fi
    for link in "$g"/configs/c.1/*.*; do [ -L "$link" ] && rm "$link"; done
    for f in "$g"/functions/*; do [ -d "$f" ] && rmdir "$f"; done
    rmdir "$g/configs/c.1" "$g/strings/0x409" "$g"
    rm -f "$state/$name".*
    ;;
  *)
    die "usage: gadget.sh stick|disk|unplug|replug|remove NAME ..."
    ;;
esac
