#!/usr/bin/env bash
# The demo's and the simulator's command lines: --help lists every option and
# exits 0, a bad option names itself and its range and exits 2, a busy port
# says why, and the simulator ends cleanly on SIGTERM. scripts/demo.sh
# --help lists every option of the demo and every package it may install and
# exits at once, building nothing; the script takes and refuses exactly the
# options the demo does, before it installs, builds or starts anything.
#   KoToolsCommandLines.sh SIMULATOR DEMO
set -uo pipefail
sim=$1
demo=$2
demo_script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo.sh
setup_script=$(dirname "$demo_script")/setup.sh
work=$(mktemp -d)
failures=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect CODE PROGRAM ARGS... -- TEXT...: runs the program and checks its
# exit code and that its whole output holds every TEXT.
expect() {
  local code=$1 prog=$2; shift 2
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  local out rc
  out=$("$prog" "${args[@]}" 2>&1)
  rc=$?
  [ "$rc" -eq "$code" ] || fail "$(basename "$prog") ${args[*]}: exit $rc, wanted $code; output: $out"
  local text
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || fail "$(basename "$prog") ${args[*]}: no '$text' in: $out"
  done
}

expect 0 "$demo" --help -- "--timeout MS" "(default 10000)" "--seconds S" "(default 3)" "--rate HZ" \
  "(default 100)" "--amplitude RAD" "(default 0.5)" "--debug" "Exit status"
expect 2 "$demo" --rate 0 -- "--rate wants a whole number from 1 to 1000" "got '0'" "--help"
expect 2 "$demo" --rate 2.5 -- "--rate wants a whole number from 1 to 1000"
expect 2 "$demo" --seconds abc -- "--seconds wants a number above 0 and up to 3600" "got 'abc'"
expect 2 "$demo" --amplitude 4 -- "--amplitude wants a number above 0 and up to 3.2"
expect 2 "$demo" --timeout -- "--timeout wants a whole number from 0 to 3600000" "got nothing"
expect 2 "$demo" --bogus -- "unknown option '--bogus'"

# scripts/demo.sh words the demo's options itself, so that --help answers
# before anything is built; every option line of the demo's own --help must
# be there as the demo prints it. The script runs from a copy alone in its
# folder, beside a stand-in for scripts/setup.sh that lists the real one's
# packages and otherwise fails at once: anything the script set up,
# configured or built would show there.
mkdir -p "$work/kit/scripts"
cp "$demo_script" "$work/kit/scripts/"
cat >"$work/kit/scripts/setup.sh" <<SETUP
[ "\${1:-}" = --list ] && exec bash "$setup_script" --list
echo "setup.sh stand-in: the set-up would run here"
exit 97
SETUP
mapfile -t demo_options < <("$demo" --help | grep -E '^ +--')
[ ${#demo_options[@]} -ge 6 ] || fail "the demo's --help listed only ${#demo_options[@]} options"
mapfile -t packages < <(bash "$setup_script" --list)
[ ${#packages[@]} -ge 10 ] || fail "setup.sh --list listed only ${#packages[@]} packages"
for flag in --help -h; do
  expect 0 bash "$work/kit/scripts/demo.sh" "$flag" -- "usage: bash scripts/demo.sh" "Exit status" \
    "CMAKE_BUILD_PARALLEL_LEVEL=N" "${demo_options[@]}"
done
help_words=" $(bash "$work/kit/scripts/demo.sh" --help | tr -s ' \n' '  ') "
for p in "${packages[@]}"; do
  [[ $help_words == *" $p "* ]] || fail "demo.sh --help does not name the package $p that setup.sh installs"
done

# Each case's arguments, split at '|', then --help, which the demo and the
# script answer with 0 only once every option before it was taken. A
# refused case must give 2 from both, the same words (after the program's
# name) and, from the script, its usage; so must the case without --help,
# which would otherwise go on to the set-up's stand-in.
taken=("" "--debug" "--rate|1" "--rate|1000" "--rate|1e3" "--rate|+2.0" "--timeout|0" "--seconds|.5"
       "--seconds|5." "--seconds|3600" "--amplitude|3.2" "--debug|--rate|200|--seconds|1"
       "--controller|127.0.0.7" "--controller|127.0.0.7:9099" "--controller|127.255.255.255:65535")
refused=("--rate|0" "--rate|1001" "--rate|2.5" "--rate|0x10" "--seconds|0" "--seconds|-1" "--seconds|abc"
         "--seconds| 5" "--seconds|inf" "--seconds|nan" "--seconds|1e999" "--amplitude|3.3" "--timeout"
         "--timeout|-1" "--bogus" "--seconds|--help" "--debug|--rate"
         "--controller|robot.local" "--controller|127.0.0.1:0" "--controller|127.0.0.1:65536"
         "--controller|127.0.0.01" "--controller|127.0.0.1:" "--controller|127.0.0.1:80x" "--controller| 127.0.0.1"
         "--controller|127.0.0.1:8088:1" "--controller|127.1" "--controller")
check_case() {
  local want=$1 case=$2 a demo_out demo_rc script_out script_rc demo_says script_says
  IFS='|' read -r -a a <<<"$case"
  demo_out=$("$demo" "${a[@]}" --help 2>&1); demo_rc=$?
  script_out=$(bash "$work/kit/scripts/demo.sh" "${a[@]}" --help 2>&1); script_rc=$?
  [ "$demo_rc" -eq "$want" ] || fail "demo [$case] --help: exit $demo_rc, wanted $want: $demo_out"
  [ "$script_rc" -eq "$want" ] || fail "demo.sh [$case] --help: exit $script_rc, wanted $want: $script_out"
  [ "$want" -eq 2 ] || return
  demo_says=${demo_out%%$'\n'*}
  script_says=${script_out%%$'\n'*}
  [ "${demo_says#KoRobotDemo: }" = "${script_says#demo: }" ] ||
    fail "[$case]: the demo says '$demo_says', demo.sh says '$script_says'"
  grep -qF "usage: bash scripts/demo.sh" <<<"$script_out" || fail "demo.sh [$case] did not show its usage"
  # Without the --help, a missing value is "got nothing" instead.
  demo_says=${demo_says#KoRobotDemo: }
  expect 2 bash "$work/kit/scripts/demo.sh" "${a[@]}" -- "${demo_says%%, got *}"
}
for case in "${taken[@]}"; do check_case 0 "$case"; done
for case in "${refused[@]}"; do check_case 2 "$case"; done
for jobs in 0 abc -2; do
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs expect 2 bash "$work/kit/scripts/demo.sh" -- \
    "CMAKE_BUILD_PARALLEL_LEVEL wants a whole number of jobs from 1, got '$jobs'"
done
# The script drives its own simulated controller, which stands in for a
# robot on this machine only: an address the demo takes but outside
# 127.0.0.0/8 is refused before anything is set up.
expect 2 bash "$work/kit/scripts/demo.sh" --controller 192.168.1.10 -- \
  "--controller names 192.168.1.10, outside 127.0.0.0/8" "usage: bash scripts/demo.sh"
left=$(cd "$work/kit" && find . -mindepth 1 ! -path ./scripts ! -path ./scripts/demo.sh ! -path ./scripts/setup.sh)
[ -z "$left" ] || fail "demo.sh left behind: $left"

expect 0 "$sim" --help -- "--port N" "default 8088" "0 picks a free port" "--push CMD:SUB:PERIOD_MS[:BYTES]" \
  "command CMD" "sub-command SUB" "every PERIOD_MS milliseconds" "BYTES zero bytes" "--verbose" \
  "until interrupted" "Exit status"
expect 2 "$sim" --port 70000 -- "--port wants a whole number from 0 to 65535" "got '70000'"
expect 2 "$sim" --port -1 -- "--port wants a whole number from 0 to 65535"
expect 2 "$sim" --push 4:1 -- "--push wants CMD:SUB:PERIOD_MS[:BYTES]" "got '4:1'"
expect 2 "$sim" --push 4:1:0 -- "PERIOD_MS from 1 to 3600000"
expect 2 "$sim" --bogus -- "unknown option '--bogus'"
for address in 192.168.1.10 127.0.0.01 localhost 127.0.0.1:8088 ""; do
  expect 2 "$sim" --address "$address" -- "--address wants a dotted IPv4 address from 127.0.0.0 to 127.255.255.255" \
    "got '$address'"
done
expect 2 "$sim" --address -- "--address wants a dotted IPv4 address" "got nothing"

# --port 0 takes a free port and prints it; a second simulator on that port
# gets the system's reason; SIGTERM ends the first with status 0.
"$sim" --port 0 >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
port=""
for _ in $(seq 600); do
  port=$(sed -n 's/^KoRobotSimulator listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/first.log")
  [ -n "$port" ] && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ] || [ "$port" -eq 0 ]; then
  fail "the simulator on --port 0 printed no port: $(cat "$work/first.log")"
else
  expect 1 "$sim" --port "$port" -- "cannot listen on 127.0.0.1:$port: Address already in use"
fi
kill -TERM "$first"
wait "$first"
rc=$?
[ "$rc" -eq 0 ] || fail "the simulator exited with $rc on SIGTERM"

[ "$failures" -eq 0 ] && echo "all command-line checks passed"
exit $((failures > 0))
