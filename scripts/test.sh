#!/usr/bin/env bash
# Builds and runs every test suite: the normal build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the bounded fuzz runs, and the
# Windows cross build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOROBOT_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_suite() {
  local dir=$1
  echo "== tests: $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

build build
build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_FUZZ=ON
build build-asan -DKOROBOT_SANITIZE=address
build build-tsan -DKOROBOT_SANITIZE=thread

if ls build-fuzz/bin/*Fuzz >/dev/null 2>&1; then
  for f in build-fuzz/bin/*Fuzz; do
    echo "== fuzz: $f"
    "$f" -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=0 2>&1 | tail -n 3
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-asan
run_suite build-tsan
run_suite build

# The Windows lane: cross build under wine.
bash scripts/test-windows.sh
