#!/usr/bin/env bash
# Builds the tools and starts them on a simulated machine, created on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
machine="${KV_SIM_MACHINE:-$PWD/.demo-machine}"
if [ ! -d "$machine" ]; then
  build/tools/kvsim/kvsim create "$machine/stick1" --size 4GiB --cd-size 700MiB
fi
build/tools/kvsim/kvsim show "$machine/stick1"
