#!/usr/bin/env bash
# The demo reaches a simulated controller on another loopback address and
# port through KOROBOT_CONTROLLER_ADDRESS and through --controller (which
# wins); with nothing named, the same start goes to 127.0.0.1:8088, where
# nothing listens (CTest holds that port's lock), and fails; refused texts
# exit 2 with the reason and reach nothing (the simulator's trace shows no
# connection).
#   KoDemoControllerAddress.sh SIMULATOR DEMO
set -uo pipefail
sim=$1
demo=$2
work=$(mktemp -d)
simpid=""
failures=0
cleanup() {
  [ -n "$simpid" ] && kill "$simpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
unset KOROBOT_CONTROLLER_ADDRESS

"$sim" --address 127.0.0.7 --port 0 --verbose >"$work/sim.log" 2>&1 &
simpid=$!
at=""
for _ in $(seq 1200); do
  at=$(sed -n 's/^KoRobotSimulator listening on \(127\.0\.0\.7:[0-9][0-9]*\)$/\1/p' "$work/sim.log")
  [ -n "$at" ] && break
  kill -0 "$simpid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$at" ] || { echo "FAIL: no simulator on 127.0.0.7: $(cat "$work/sim.log")"; exit 1; }
connections() { grep -c "connection .* accepted" "$work/sim.log"; }

# run CODE [VAR=VALUE] -- DEMO ARGS... -- TEXT...: the demo's exit code and
# words, and the simulator's connections before and after.
run() {
  local code=$1; shift
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  before=$(connections)
  out=$(env ${envs[@]+"${envs[@]}"} "$demo" "${args[@]}" 2>&1)
  rc=$?
  after=$(connections)
  [ "$rc" -eq "$code" ] || fail "${envs[*]} demo ${args[*]}: exit $rc, wanted $code: $out"
  local text
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || fail "${envs[*]} demo ${args[*]}: no '$text' in: $out"
  done
}

run 0 KOROBOT_CONTROLLER_ADDRESS="$at" -- --seconds 0.2 -- "controller at $at (KOROBOT_CONTROLLER_ADDRESS)"
[ "$after" -eq $((before + 1)) ] || fail "the variable: the simulator saw $((after - before)) connections"
run 0 -- --controller "$at" --seconds 0.2 -- "controller at $at (--controller)"
[ "$after" -eq $((before + 1)) ] || fail "--controller: the simulator saw $((after - before)) connections"
run 0 KOROBOT_CONTROLLER_ADDRESS=127.0.0.8:1 -- --controller "$at" --seconds 0.2 -- "controller at $at (--controller)"
[ "$after" -eq $((before + 1)) ] || fail "--controller over the variable: $((after - before)) connections"

run 1 -- --timeout 500 -- "controller at 127.0.0.1:8088 (built in)" "no controller answered at 127.0.0.1:8088"
[ "$after" -eq "$before" ] || fail "with nothing named the simulator was reached"

for text in robot.local 127.0.0.7:0 "${at}x" 127.0.0.07; do
  run 2 KOROBOT_CONTROLLER_ADDRESS="$text" -- --timeout 500 -- "KOROBOT_CONTROLLER_ADDRESS: " "nothing is started"
  [ "$after" -eq "$before" ] || fail "the variable '$text' reached the simulator"
  run 2 -- --controller "$text" -- "--controller wants ADDR or ADDR:PORT" "got '$text'"
  [ "$after" -eq "$before" ] || fail "--controller '$text' reached the simulator"
done
run 2 KOROBOT_CONTROLLER_ADDRESS=127.0.0.7:0 -- --timeout 500 -- "port '0' is not a whole number from 1 to 65535"

[ "$failures" -eq 0 ] && echo "the demo reached the controller each way named it, and only that one"
exit $((failures > 0))
