#!/usr/bin/env bash
# Boots a throw-away Linux guest on this machine's kernel package, with this machine's root
# shared read-only over 9p and OUTDIR shared writable, and runs one command in it (as root,
# after guest-init.sh has loaded the USB gadget and storage drivers and started udev).
# The command's exit status is this script's; a guest that does not end in time is killed
# and its console log shown. Missing qemu, kernel or rights are failures, never skips.
#
# usage: run-guest.sh [--timeout SECONDS] [--udcs N] [--memory MIB] OUTDIR COMMAND [ARG...]
#        run-guest.sh --prepare      only checks what the guest needs and makes its initramfs
# COMMAND and every file it reads must lie outside /run, /dev, /proc and /sys, which the guest
# has fresh; folders in /tmp are bound back in (see below).
set -euo pipefail
timeout=600 udcs=4 memory=2048 prepare=
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) timeout=$2; shift 2 ;;
    --udcs) udcs=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --prepare) prepare=1; shift ;;
    *) break ;;
  esac
done
[ -n "$prepare" ] || [ $# -ge 2 ] || { echo "usage: run-guest.sh [--timeout S] [--udcs N] [--memory MIB] OUTDIR COMMAND [ARG...]" >&2; exit 2; }
if [ -z "$prepare" ]; then
  out=$1; shift
  # The guest starts the command from /.
  case "$1" in */*) cmd=$(realpath "$1"); shift; set -- "$cmd" "$@" ;; esac
fi
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "guest: $*" >&2; exit 1; }
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || fail "qemu-system-x86_64 is missing: install the Debian package qemu-system-x86 (scripts/setup.sh)"
kver=$(ls /lib/modules 2>/dev/null | sort -V | tail -n 1)
[ -n "$kver" ] && [ -f "/boot/vmlinuz-$kver" ] && [ -d "/lib/modules/$kver/kernel/drivers/usb/gadget" ] ||
  fail "no distribution kernel with its modules: install the Debian package linux-image-amd64 (scripts/setup.sh)"
[ "$(id -u)" -eq 0 ] || fail "the guest must be started as root (it reads the kernel image and shares / over 9p)"
[ -r "/boot/vmlinuz-$kver" ] || fail "/boot/vmlinuz-$kver cannot be read"
command -v mkinitramfs >/dev/null || fail "mkinitramfs is missing: install the Debian package initramfs-tools"
# The guest mounts fresh /tmp, /run, /dev, /proc and /sys. Folders of this machine's /tmp that
# the scripts, the command or its path arguments lie in (a clone or build there) are bound
# back into the guest's /tmp, read-only like the rest of the root.
host_tmp=
for path in "$here" "$@"; do
  case "$path" in /*) ;; *) continue ;; esac
  real=$(realpath -m "$path")
  case "$real" in
    /tmp/out|/tmp/out/*|/tmp/home|/tmp/home/*) fail "$path lies where the guest keeps its own folders" ;;
    /tmp/?*)
      top=${real#/tmp/}; top=${top%%/*}
      case " $host_tmp " in *" $top "*) ;; *) host_tmp="$host_tmp $top" ;; esac ;;
    /run/*|/dev/*|/proc/*|/sys/*) fail "$path lies where the guest has a fresh folder of its own" ;;
  esac
done

# The distribution's initramfs with the modules of the 9p root added, made once per kernel.
cache=${KV_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kvtools-guest}
mkdir -p "$cache"
initrd=$cache/initrd-$kver.img
(
  flock 9
  if [ ! -s "$initrd" ]; then
    conf=$(mktemp -d)
    cp -r /etc/initramfs-tools/. "$conf"
    printf '9p\n9pnet_virtio\nvirtio_pci\n' >> "$conf/modules"
    mkinitramfs -d "$conf" -o "$initrd.new" "$kver" && mv "$initrd.new" "$initrd"
    rm -rf "$conf"
  fi
) 9> "$cache/initrd.lock"
[ -s "$initrd" ] || fail "the guest's initramfs could not be made"
[ -z "$prepare" ] || exit 0

mkdir -p "$out"
out=$(realpath "$out")
rm -rf "$out/status" "$out/guest.log" "$out/console.log" "$out/command" "$out/logs"
# The command, one argument a line, read back by guest-init.sh.
printf '%s\n' "$@" > "$out/command"
printf 'udcs=%s\nhost_tmp="%s"\n' "$udcs" "$host_tmp" > "$out/settings"

# A nested KVM guest hangs on these machines; plain emulation boots in about 10 s.
set +e
timeout --kill-after=10 "$timeout" "$qemu" -accel tcg,thread=multi -m "$memory" -smp 2 -nodefaults -no-reboot \
  -nographic -serial mon:stdio -kernel "/boot/vmlinuz-$kver" -initrd "$initrd" \
  -append "root=hostroot rootfstype=9p rootflags=trans=virtio,version=9p2000.L,msize=262144 ro console=ttyS0 quiet panic=-1 init=$here/guest-init.sh" \
  -fsdev local,id=r,path=/,security_model=none,readonly=on -device virtio-9p-pci,fsdev=r,mount_tag=hostroot \
  -fsdev local,id=o,path="$out",security_model=none -device virtio-9p-pci,fsdev=o,mount_tag=out \
  < /dev/null > "$out/console.log" 2>&1
qemu_status=$?
set -e

# What the command printed, then on a failure of the guest itself its console.
[ -f "$out/guest.log" ] && cat "$out/guest.log"
show_logs() { echo "----- guest console ($out/console.log)" >&2; tail -n 80 "$out/console.log" >&2 || true; }
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  show_logs
  fail "the guest did not end within $timeout s and was stopped"
fi
if [ ! -s "$out/status" ]; then
  show_logs
  fail "the guest ended (qemu status $qemu_status) without the command's exit status"
fi
status=$(cat "$out/status")
[ "$status" -eq 0 ] || echo "guest: the command ended with status $status (logs in $out)" >&2
exit "$status"
