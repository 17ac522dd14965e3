#!/usr/bin/env bash
# The Windows lane: cross-builds the kit for Windows x86-64 with mingw-w64
# and runs its test suites under wine, in a private network namespace when
# run as root (the suites talk only to loopback).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

dir=${1:-build-win}
jobs=$(nproc)

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/KoRobotMingw64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOROBOT_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

# One prefix per build folder. The server is started and the prefix booted
# before the suites, quietly, and the server is stopped afterwards: a server
# or helper left running would keep ctest waiting.
WINEPREFIX="$(cd "$dir" && pwd)/wineprefix"
export WINEPREFIX WINEDEBUG=-all
# The end-to-end suite talks to the Linux simulated controller on
# 127.0.0.1:8088 when the Linux build has one; that port is ours only inside
# the private network namespace.
simulator=build/bin/KoRobotSimulator
# A prefix whose first boot stopped half-way (seen once: no kernel32.dll,
# and every program then fails to start) does not mend on a later boot: it
# is made again, once.
boot_prefix() {
  local try
  for try in 1 2; do
    /usr/lib/wine/wineserver -p >/dev/null 2>&1
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null
    [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] && return 0
    echo "test-windows: the wine prefix $WINEPREFIX did not boot whole (try $try of 2); making it again" >&2
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  done
  echo "test-windows: the wine prefix $WINEPREFIX would not boot" >&2
  return 1
}
run_lane() {
  boot_prefix || return 1
  local rc=0 sim_pid=
  if [ "$private_net" = yes ] && [ -x "$simulator" ]; then
    # The simulator traces every frame it receives on standard error, one
    # line each; suites read the trace through wine's Z: drive to see what
    # reached the controller. Each lane starts on an empty trace.
    local trace
    trace="$(cd "$dir" && pwd)/KoRobotSimulator.trace"
    "$simulator" --verbose >/dev/null 2>"$trace" &
    sim_pid=$!
    export KOROBOT_WIN_SIMULATOR=1 KOROBOT_WIN_SIMULATOR_TRACE="Z:$trace"
  fi
  echo "== tests: $dir (wine, simulated controller: $([ -n "$sim_pid" ] && echo yes || echo no))"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || rc=$?
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  return $rc
}
export -f boot_prefix run_lane
export dir jobs simulator

# The whole lane, simulator and wine server included, shares one private
# network when there is one.
source scripts/private-net.sh
export private_net
in_net bash -c run_lane
