#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each of them once. Every
# benchmark measures the kit beside a baseline in the same run, so the
# ratios hold on any machine; absolute figures vary with the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

for bench in "$build"/bin/*Bench; do
  echo "== $(basename "$bench")"
  LD_LIBRARY_PATH="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$bench" "$@"
done
