#!/usr/bin/env bash
# Installs everything a fresh Debian machine lacks to build, test and run both tools.
set -euo pipefail
packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcap2-bin libssl-dev
  dosfstools mtools xorriso genisoimage p7zip-full udftools
  fonts-noto-cjk fonts-dejavu-core qt6-translations-l10n
  qemu-system-x86 linux-image-amd64 initramfs-tools udev sg3-utils
  xvfb dbus-daemon at-spi2-core python3-pyatspi
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
