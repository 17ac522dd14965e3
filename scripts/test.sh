#!/usr/bin/env bash
# Builds and runs every test suite: the normal build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the bounded fuzz runs, the
# Debian packages' install test and their second build in another folder,
# and the Windows cross build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOROBOT_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Suites that talk to the simulated controller need the fixed port 8088 on
# loopback: as root every ctest run gets a private network; otherwise the
# port is checked before each run, and a taken one is said plainly before the
# suites that need it fail.
source scripts/private-net.sh

in_test_net() {
  if port_8088_taken; then
    echo "test: port 8088 on 127.0.0.1 is taken by another program;" \
         "the suites that talk to the simulated controller will fail" >&2
  fi
  in_net "$@"
}

run_suite() {
  local dir=$1
  echo "== tests: $dir (private network: $private_net)"
  in_test_net ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

build build
build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_FUZZ=ON
build build-asan -DKOROBOT_SANITIZE=address
build build-tsan -DKOROBOT_SANITIZE=thread

if ls build-fuzz/bin/*Fuzz >/dev/null 2>&1; then
  for f in build-fuzz/bin/*Fuzz; do
    echo "== fuzz: $f, for 60 s"
    # Decoders start from a few well-formed files, so the runs spend their
    # time past the header checks; the seeds are copied because libFuzzer
    # adds what it finds to the folder it is given.
    corpus=()
    seeds=Tests/Fuzz/Seeds/$(basename "$f")
    if [ -d "$seeds" ]; then
      corpus=("$(mktemp -d)")
      cp "$seeds"/* "${corpus[0]}"/
    fi
    # libFuzzer's own output is long and says little while nothing goes
    # wrong; a run that passes ends in one line from its closing "Done N runs
    # in T second(s)", one that fails shows the end of what it wrote.
    log=$(mktemp)
    rc=0
    "$f" -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=0 ${corpus[@]+"${corpus[@]}"} >"$log" 2>&1 || rc=$?
    [ ${#corpus[@]} -eq 0 ] || rm -rf "${corpus[0]}"
    done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)
    if [ "$rc" -ne 0 ] || [ -z "$done_line" ]; then
      tail -n 40 "$log" >&2
      rm -f "$log"
      echo "fuzz: $(basename "$f") failed (exit status $rc); the end of its output is above" >&2
      exit 1
    fi
    rm -f "$log"
    read -r _ runs _ _ seconds _ <<<"$done_line"
    echo "fuzz: $(basename "$f"): $runs runs in $seconds s, nothing crashed"
  done
fi

# Every sanitizer report ends the process with a signal: a case that skipped
# and then drew a report at exit would otherwise exit with a plain error
# code, which CTest's skip pattern outranks, and the report would show as a
# skip.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
run_suite build-asan
run_suite build-tsan
run_suite build

# The Debian packages, installed with apt into a new system of this
# machine's release, used there and removed again.
bash scripts/test-packages.sh
# The same packages built again in another folder: byte for byte the same.
bash scripts/test-reproducible.sh

# The Windows lane: cross build under wine.
bash scripts/test-windows.sh
