#!/usr/bin/env bash
# Builds the tools and starts Kilnstick (or, with "slabwise", Slabwise) on a simulated
# machine, created on the first run: a stick with a 700 MiB CD area, a multi-disc stick and
# an optical drive with a disc in it; Slabwise's first run adds two sticks of the
# controller models it partitions.
# Usage: scripts/demo.sh [kilnstick|slabwise]
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${1:-kilnstick}"
case "$tool" in
  kilnstick | slabwise) ;;
  *) echo "usage: scripts/demo.sh [kilnstick|slabwise]" >&2; exit 2 ;;
esac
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
if [ "$tool" = slabwise ] && [ ! -d "$machine/slab620" ]; then
  "$kvsim" create "$machine/slab620" --size 16GiB --controller-name KV620 --cd-size 700MiB
  "$kvsim" create "$machine/slab611" --size 8GiB --controller-name KV611 --discs 768MiB,256MiB,256MiB --fixed 1
fi
"$kvsim" list "$machine"
name=Kilnstick
[ "$tool" = slabwise ] && name=Slabwise
echo "Starting $name on $machine (kvsim plug/unplug DEVICE changes the machine while it runs)"
KV_SIM_MACHINE="$machine" exec "build/$tool/$tool"
