#!/usr/bin/env bash
# Builds the tools and starts Kilnstick on a simulated machine, created on the first run:
# a stick with a 700 MiB CD area, a multi-disc stick and an optical drive with a disc in it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
kvsim=build/tools/kvsim/kvsim
machine="${KV_SIM_MACHINE:-$PWD/.demo-machine}"
if [ ! -d "$machine" ]; then
  mkdir -p "$machine"
  "$kvsim" create "$machine/stick1" --size 4GiB --cd-size 700MiB
  "$kvsim" create "$machine/multi" --size 4GiB --discs 768MiB,256MiB,256MiB,128MiB --default-disc 2 --fixed 4
  # A small data disc for the optical drive, so that a disc copy has something to read.
  disc="$machine/demo-disc"
  mkdir -p "$disc/docs"
  echo "A disc in the simulated optical drive." > "$disc/README.TXT"
  date > "$disc/docs/made.txt"
  xorriso -as mkisofs -quiet -V DEMO_DISC -J -r -o "$machine/demo-disc.iso" "$disc"
  "$kvsim" optical "$machine/dvd" "$machine/demo-disc.iso"
fi
"$kvsim" list "$machine"
echo "Starting Kilnstick on $machine (kvsim plug/unplug DEVICE changes the machine while it runs)"
KV_SIM_MACHINE="$machine" exec build/kilnstick/kilnstick
