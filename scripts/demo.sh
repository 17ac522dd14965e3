#!/usr/bin/env bash
# Runs the kit's main job on this machine: installs what is missing, builds
# the libraries, the simulated controller and the demo host, starts the
# simulated controller on 127.0.0.1:8088, runs the demo against it (start,
# joint positions, a sine trajectory on both arms, read-back, both hands,
# stop) and stops the simulator again. Arguments go to the demo, e.g.
#   bash scripts/demo.sh --seconds 5 --rate 200
# (bash scripts/demo.sh --help lists them). The script exits with the
# demo's status: 0 when every step succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo's options as its own --help words them (Tests/Tools checks that
# none is missing here), so that they can be read before anything is built.
usage() {
  cat <<'USAGE'
usage: bash scripts/demo.sh [--timeout MS] [--seconds S] [--rate HZ] [--amplitude RAD] [--debug]

Installs what the kit needs (scripts/setup.sh), builds the libraries, the
simulated controller and the demo host into build-demo/ (the first build
takes about 10 seconds on an 8-core machine), starts the simulated
controller on 127.0.0.1:8088, runs the demo against it (start, joint
positions, a sine trajectory on both arms, read-back, both hands, stop) and
stops the simulator again. The options go to the demo:

  --timeout MS     how long Start waits for the controller, 0 to 3600000 ms (default 10000)
  --seconds S      length of the trajectory, above 0 and up to 3600 s (default 3)
  --rate HZ        trajectory points per second and arm, 1 to 1000 (default 100)
  --amplitude RAD  sine amplitude of every arm joint, above 0 and up to 3.2 rad (default 0.5)
  --debug          switch the kit's request log on (lines go to standard error)
  --help           print this text and exit

Exit status: the demo's: 0 all steps succeeded, 1 a step failed or the
controller link was lost, 2 a bad command line; 1 also when the build fails
or something else listens on 127.0.0.1:8088.
USAGE
}
for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
  esac
done

bash scripts/setup.sh

build=build-demo
targets=(KoRobotSimulator KoRobotDemo KoRobotLog)
mkdir -p "$build"
buildlog="$build/demo-build.log"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_BENCH=OFF >"$buildlog" 2>&1; then
  tail -n 30 "$buildlog" >&2
  echo "demo: configuring the build failed (whole log in $buildlog)" >&2
  exit 1
fi
# Promise a long wait only when the programs were never built.
if [ -x "$build/bin/KoRobotDemo" ] && [ -x "$build/bin/KoRobotSimulator" ]; then
  echo "demo: bringing $build/ up to date (only what changed is rebuilt; log in $buildlog)"
else
  echo "demo: building into $build/ (the first build takes about 10 seconds on an 8-core machine; log in $buildlog)"
fi
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >>"$buildlog" 2>&1; then
  tail -n 30 "$buildlog" >&2
  echo "demo: the build failed (whole log in $buildlog)" >&2
  exit 1
fi

if (exec 3<>/dev/tcp/127.0.0.1/8088) 2>/dev/null; then
  echo "demo: something already listens on 127.0.0.1:8088; stop it first" >&2
  exit 1
fi

simlog=$(mktemp)
"$build/bin/KoRobotSimulator" --port 8088 >"$simlog" 2>&1 &
sim=$!
cleanup() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  rm -f "$simlog"
}
trap cleanup EXIT INT TERM

for _ in $(seq 100); do
  grep -q "listening" "$simlog" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$simlog" >&2
    echo "demo: the simulated controller did not start" >&2
    exit 1
  fi
  sleep 0.05
done
echo "demo: $(head -n 1 "$simlog")"

# The log library sits beside the others; the kernel finds it by name.
LD_LIBRARY_PATH="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$build/bin/KoRobotDemo" "$@"
