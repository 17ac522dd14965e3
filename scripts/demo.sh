#!/usr/bin/env bash
# Runs the kit's main job on this machine: installs what is missing, builds
# the libraries, the simulated controller, the demo host and the korobot
# Python module (into build-demo/python, for the README's Python hosts),
# starts the simulated controller on 127.0.0.1:8088 (or the loopback address
# and port --controller names), runs the demo against it (start,
# joint positions, both arms swung around where they stand and back,
# read-back, both hands, stop) and stops the simulator again. Arguments go to the demo, e.g.
#   bash scripts/demo.sh --seconds 5 --rate 200
# (bash scripts/demo.sh --help lists them). The options are checked before
# anything is installed, built or started. The script exits with the demo's
# status: 0 when every step succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo's options as its own --help words them (Tests/Tools checks that
# none is missing here), so that they can be read before anything is built.
usage() {
  cat <<'USAGE'
usage: bash scripts/demo.sh [--controller ADDR[:PORT]] [--timeout MS] [--seconds S] [--rate HZ]
                            [--amplitude RAD] [--debug]

Starts the simulated controller on 127.0.0.1:8088 (--controller: on that
address of 127.0.0.0/8 and port) and runs the demo host against it, never
against the controller KOROBOT_CONTROLLER_ADDRESS names: start (which enables every motor), joint positions, where both
arms stand, every arm joint swung up to the amplitude either side of that and
back to it, read-back, both hands' finger values set to 0 and then to 90,
stop. Then it stops the simulator again. The options go to the demo:

  --controller ADDR[:PORT]  the controller's dotted IPv4 address and port (default 8088)
  --timeout MS     how long Start waits for the controller, 0 to 3600000 ms (default 10000)
  --seconds S      length of the trajectory, above 0 and up to 3600 s (default 3)
  --rate HZ        trajectory points per second and arm, 1 to 1000 (default 100)
  --amplitude RAD  how far every arm joint swings from where it stands, above 0 and up to 3.2 rad (default 0.5)
  --debug          switch the kit's request log on (lines go to standard error)
  --help           print this text and exit

Before that, once the options are checked, it changes this machine:
- it installs the Debian packages the kit needs that are missing, through
  scripts/setup.sh (as root with apt-get, otherwise through sudo):
USAGE
  # setup.sh lists one package a line: joined into one, then wrapped.
  echo $(bash scripts/setup.sh --list) | fold -s -w 70 | sed 's/ *$//; s/^/    /'
  cat <<'USAGE'
  (the tests' and the Windows build's needs among them);
- it builds the libraries, the simulated controller, the demo host and the
  korobot Python module into build-demo/ (the module into build-demo/python)
  with one job per processor (the first build takes under a minute: 33
  seconds with 3 jobs); CMAKE_BUILD_PARALLEL_LEVEL=N uses N jobs:
    CMAKE_BUILD_PARALLEL_LEVEL=2 bash scripts/demo.sh

Exit status: the demo's: 0 all steps succeeded, 1 a step failed or the
controller link was lost, 2 a bad command line (nothing installed, built or
started); 1 also when the build fails or something else listens on
the simulator's address and port.
USAGE
}

refuse() {
  echo "demo: $*" >&2
  usage >&2
  exit 2
}

# The demo's own rules for its options, so that a bad one is refused before
# anything is installed or built, in the demo's words: a plain decimal
# number (as the demo's IsDecimal), within the range, whole where it must be.
#   rule OPTION: sets min, open (the minimum itself is refused), max, whole
#   and meaning, or fails for an option that takes no number.
rule() {
  case $1 in
    --timeout) min=0 open=0 max=3600000 whole=1 meaning="how long Start waits for the controller, in ms" ;;
    --seconds) min=0 open=1 max=3600 whole=0 meaning="length of the trajectory, in seconds" ;;
    --rate) min=1 open=0 max=1000 whole=1 meaning="trajectory points per second and arm" ;;
    --amplitude) min=0 open=1 max=3.2 whole=0 meaning="how far every arm joint swings from where it stands, in radians" ;;
    *) return 1 ;;
  esac
}

# "--rate wants a whole number from 1 to 1000 (trajectory points per second and arm)"
wants() {
  local kind=number from="from $min to"
  [ "$whole" = 1 ] && kind="whole number"
  [ "$open" = 1 ] && from="above $min and up to"
  echo "$1 wants a $kind $from $max ($meaning)"
}

in_range() {
  [[ $1 =~ ^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$ ]] &&
    awk -v v="$1" -v min="$min" -v open="$open" -v max="$max" -v whole="$whole" 'BEGIN {
      v += 0
      exit !((open ? v > min : v >= min) && v <= max && (!whole || v == int(v))) }'
}

# ADDR or ADDR:PORT by the kit's rule (inet_pton's dotted IPv4, no leading
# zeros; a port of 1 to 65535); sets sim_addr and sim_port.
controller_wanted="--controller wants ADDR or ADDR:PORT, ADDR a dotted IPv4 address such as 192.168.1.10 and PORT a whole number from 1 to 65535"
octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])'
controller() {
  [[ $1 =~ ^($octet\.$octet\.$octet\.$octet)(:([0-9]{1,5}))?$ ]] || return 1
  sim_addr=${BASH_REMATCH[1]} sim_port=${BASH_REMATCH[7]:-8088}
  [ $((10#$sim_port)) -ge 1 ] && [ $((10#$sim_port)) -le 65535 ]
}

sim_addr=127.0.0.1
sim_port=8088
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  opt=${args[i]}
  case $opt in
    -h|--help) usage; exit 0 ;;
    --debug) continue ;;
    --controller)
      [ $((i + 1)) -lt ${#args[@]} ] || refuse "$controller_wanted, got nothing"
      value=${args[++i]}
      controller "$value" || refuse "$controller_wanted, got '$value'"
      # The demo's simulated controller stands in for the robot on this
      # machine only.
      [[ $sim_addr == 127.* ]] ||
        refuse "--controller names $sim_addr, outside 127.0.0.0/8: this script runs the demo against its own simulated controller; run KoRobotDemo itself to reach a robot"
      continue ;;
  esac
  rule "$opt" || refuse "unknown option '$opt' (see --help)"
  [ $((i + 1)) -lt ${#args[@]} ] || refuse "$(wants "$opt"), got nothing"
  value=${args[++i]}
  in_range "$value" || refuse "$(wants "$opt"), got '$value'"
done

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || refuse "CMAKE_BUILD_PARALLEL_LEVEL wants a whole number of jobs from 1, got '$jobs'"

bash scripts/setup.sh

build=build-demo
# korobot_ext is the Python module: PYTHONPATH=build-demo/python finds it.
targets=(KoRobotSimulator KoRobotDemo KoRobotLog korobot_ext)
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
  echo "demo: bringing $build/ up to date with $jobs jobs (only what changed is rebuilt; log in $buildlog)"
else
  echo "demo: building into $build/ with $jobs jobs (the first build takes under a minute; log in $buildlog)"
fi
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$buildlog" 2>&1; then
  tail -n 30 "$buildlog" >&2
  echo "demo: the build failed (whole log in $buildlog)" >&2
  exit 1
fi

if (exec 3<>"/dev/tcp/$sim_addr/$sim_port") 2>/dev/null; then
  echo "demo: something already listens on $sim_addr:$sim_port; stop it first" >&2
  exit 1
fi

simlog=$(mktemp)
"$build/bin/KoRobotSimulator" --address "$sim_addr" --port "$sim_port" >"$simlog" 2>&1 &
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

# The log library sits beside the others; the kernel finds it by name. The
# variable would name another controller than the simulator started here.
unset KOROBOT_CONTROLLER_ADDRESS
LD_LIBRARY_PATH="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$build/bin/KoRobotDemo" "$@"
