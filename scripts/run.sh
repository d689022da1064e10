#!/usr/bin/env bash
# Builds the viewer (optimised) and starts it.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install-deps.sh" debian-packages.txt
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
cmake --build "$root/build/release" -j"$jobs" --target velmora
exec "$root/build/release/app/velmora" "$@"
