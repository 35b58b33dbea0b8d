#!/bin/sh
# USB devices for the guest cases, made with configfs on the dummy_hcd controllers:
#   gadget.sh stick NAME FOLDER UDC     a simulated KV stick folder served by kvgadget
#                                       (KVGADGET names the program) with the IDs it gives
#   gadget.sh disk NAME IMAGE UDC VID PID SERIAL
#                                       a plain USB disk: the kernel's own mass-storage
#                                       function on an image file
#   gadget.sh cdrom NAME IMAGE UDC VID PID SERIAL
#                                       an optical drive of another maker: the kernel's own
#                                       mass-storage function as a read-only CD-ROM with a
#                                       removable medium (IMAGE "" for an empty drive)
#   gadget.sh medium NAME [IMAGE]       takes the drive's medium out, even while the host
#                                       holds it locked, and puts IMAGE in when given
#   gadget.sh unplug NAME | replug NAME unbinds the gadget from its controller, binds it again
#   gadget.sh remove NAME               unplugs, stops the program and removes the gadget
#   gadget.sh mount NODE DIR | umount DIR   mounts a disk read-only, unmounts it (root's
#                                       part of a case that runs as a user)
#   gadget.sh serve DIR                 runs the requests a case without root rights leaves in
#                                       DIR (NAME.req: the KVGADGET program, then the arguments,
#                                       one a line) and answers each in NAME.rep (the exit
#                                       status, then the output)
# stick, disk, cdrom and replug wait until the kernel shows the device's units and udev is done,
# then print the device's USB name (1-1, 2-1, ...).
set -eu
configfs=/sys/kernel/config/usb_gadget
state=/run/kvguest
# kvgadget's logs go where the guest's logs are brought back from.
logs=${KV_GUEST_LOGS:-$state}
mkdir -p "$state" "$logs"

die() { echo "gadget.sh: $*" >&2; exit 1; }

# Waits for the USB device of the serial with `units` block devices below it.
settled() {
  serial=$1 units=$2 i=0
  while [ $i -lt 240 ]; do
    for d in /sys/bus/usb/devices/*; do
      [ "$(cat "$d/serial" 2>/dev/null)" = "$serial" ] || continue
      n=$(ls -d "$d"/*/host*/target*/*/block/* 2>/dev/null | wc -l)
      if [ "$n" -ge "$units" ]; then
        udevadm settle --timeout=120 || true
        basename "$d"
        return 0
      fi
    done
    sleep 0.25
    i=$((i + 1))
  done
  die "the device with serial $serial did not show $units units within 60 s"
}

make_gadget() {  # NAME VID PID SERIAL MANUFACTURER PRODUCT (IDs in hex with 0x)
  g=$configfs/$1
  [ ! -e "$g" ] || die "gadget $1 exists already"
  mkdir "$g"
  echo "$2" > "$g/idVendor"
  echo "$3" > "$g/idProduct"
  echo 0x0200 > "$g/bcdUSB"
  mkdir "$g/strings/0x409"
  echo "$4" > "$g/strings/0x409/serialnumber"
  echo "$5" > "$g/strings/0x409/manufacturer"
  echo "$6" > "$g/strings/0x409/product"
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
    [ -n "${KVGADGET:-}" ] || die "KVGADGET names no program"
    # shellcheck disable=SC2086
    ids=$($KVGADGET --ids "$folder") || die "kvgadget --ids $folder: $ids"
    idfield() { echo "$ids" | sed -n "s/^$1=//p"; }
    serial=$(idfield serialnumber)
    make_gadget "$name" "$(idfield idVendor)" "$(idfield idProduct)" "$serial" "$(idfield manufacturer)" "$(idfield product)"
    mkdir "$configfs/$name/functions/ffs.$name"
    ln -s "$configfs/$name/functions/ffs.$name" "$configfs/$name/configs/c.1/"
    mkdir -p "/dev/ffs-$name"
    mount -t functionfs "$name" "/dev/ffs-$name"
    # shellcheck disable=SC2086
    $KVGADGET "$folder" "/dev/ffs-$name" > "$logs/$name.log" 2>&1 &
    echo $! > "$state/$name.pid"
    echo 2 > "$state/$name.units"
    # The controller takes the gadget only once the program has written its descriptors.
    i=0
    while [ ! -e "/dev/ffs-$name/ep1" ]; do
      kill -0 "$(cat "$state/$name.pid")" 2>/dev/null || { cat "$logs/$name.log" >&2; die "kvgadget ended before serving $folder"; }
      [ $i -lt 240 ] || die "kvgadget wrote no descriptors within 60 s"
      sleep 0.25
      i=$((i + 1))
    done
    bind "$name" "$udc"
    settled "$serial" 2
    ;;
  disk)
    [ $# -eq 7 ] || die "usage: gadget.sh disk NAME IMAGE UDC VID PID SERIAL"
    name=$2 image=$3 udc=$4
    make_gadget "$name" "0x$5" "0x$6" "$7" "Plain" "Disk"
    f=$configfs/$name/functions/mass_storage.$name
    mkdir "$f"
    echo 1 > "$f/lun.0/removable"
    echo "$image" > "$f/lun.0/file"
    ln -s "$f" "$configfs/$name/configs/c.1/"
    echo 1 > "$state/$name.units"
    bind "$name" "$udc"
    settled "$7" 1
    ;;
  cdrom)
    [ $# -eq 7 ] || die "usage: gadget.sh cdrom NAME IMAGE UDC VID PID SERIAL"
    name=$2 image=$3 udc=$4
    make_gadget "$name" "0x$5" "0x$6" "$7" "Other" "Optical Drive"
    f=$configfs/$name/functions/mass_storage.$name
    mkdir "$f"
    # The kind of unit and its rights are fixed before a medium is in.
    echo 1 > "$f/lun.0/removable"
    echo 1 > "$f/lun.0/cdrom"
    echo 1 > "$f/lun.0/ro"
    echo "Other   Optical Drive   1.00" > "$f/lun.0/inquiry_string"
    [ -z "$image" ] || echo "$image" > "$f/lun.0/file"
    ln -s "$f" "$configfs/$name/configs/c.1/"
    echo 1 > "$state/$name.units"
    bind "$name" "$udc"
    settled "$7" 1
    ;;
  medium)
    [ $# -eq 2 ] || [ $# -eq 3 ] || die "usage: gadget.sh medium NAME [IMAGE]"
    lun=$configfs/$2/functions/mass_storage.$2/lun.0
    [ -d "$lun" ] || die "$2 is no drive of the mass-storage function"
    # udev locks the tray of every CD-ROM it sees; only a forced eject opens it.
    echo 1 > "$lun/forced_eject"
    [ $# -lt 3 ] || [ -z "$3" ] || echo "$3" > "$lun/file"
    udevadm settle --timeout=120 || true
    ;;
  unplug)
    [ $# -eq 2 ] || die "usage: gadget.sh unplug NAME"
    echo "" > "$configfs/$2/UDC"
    udevadm settle --timeout=120 || true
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
    udevadm settle --timeout=120 || true
    if [ -f "$state/$name.pid" ]; then
      pid=$(cat "$state/$name.pid")
      kill "$pid" 2>/dev/null || true
      i=0
      while kill -0 "$pid" 2>/dev/null; do
        [ $i -ne 80 ] || kill -9 "$pid" 2>/dev/null || true
        [ $i -lt 240 ] || die "kvgadget ($pid) does not end"
        sleep 0.25
        i=$((i + 1))
      done
      i=0
      while mountpoint -q "/dev/ffs-$name" && ! umount "/dev/ffs-$name" 2>/dev/null; do
        [ $i -lt 40 ] || die "/dev/ffs-$name stays busy"
        sleep 0.25
        i=$((i + 1))
      done
      rmdir "/dev/ffs-$name" 2>/dev/null || true
    fi
    for link in "$g"/configs/c.1/*.*; do [ -L "$link" ] && rm "$link"; done
    for f in "$g"/functions/*; do [ -d "$f" ] && rmdir "$f"; done
    rmdir "$g/configs/c.1" "$g/strings/0x409" "$g"
    rm -f "$state/$name".*
    ;;
  mount)
    [ $# -eq 3 ] || die "usage: gadget.sh mount NODE DIR"
    mount -o ro "$2" "$3"
    ;;
  umount)
    [ $# -eq 2 ] || die "usage: gadget.sh umount DIR"
    umount "$2"
    ;;
  serve)
    [ $# -eq 2 ] || die "usage: gadget.sh serve DIR"
    dir=$2
    mkdir -p "$dir"
    chmod 1777 "$dir"
    while :; do
      for req in "$dir"/*.req; do
        [ -f "$req" ] || continue
        id=${req%.req}
        set --
        while IFS= read -r arg; do set -- "$@" "$arg"; done < "$req"
        rm -f "$req"
        program=$1
        shift
        status=0
        output=$(KVGADGET=$program "$0" "$@" 2>&1) || status=$?
        printf '%s\n%s\n' "$status" "$output" > "$id.tmp"
        chmod 644 "$id.tmp"
        mv "$id.tmp" "$id.rep"
      done
      sleep 0.1
    done
    ;;
  *)
    die "usage: gadget.sh stick|disk|cdrom|medium|unplug|replug|remove|serve NAME ..."
    ;;
esac
