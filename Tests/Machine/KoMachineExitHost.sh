#!/usr/bin/env bash
# Runs KoMachineExitHost, which reads arm 1 and stops the application from
# a global's destructor at exit, without a Start and after a Start against
# the simulated controller on 127.0.0.1:8088, with a Profile.ini that lists
# every motor, so that each request is checked against the list; each run
# must exit 0 with the read answering 0 after a Start (-16 without) and
# Stop answering 0.
#   KoMachineExitHost.sh HOST LIBRARY SIMULATOR
set -uo pipefail
host=$1
library=$2
sim=$3
die() { echo "FAIL: $*"; exit 1; }
source "$(dirname "$0")/../Support/KoTestSimulator.sh"

# <case> <expected lines...>: the host exits 0 and prints exactly these.
run_host() {
  local what=$1 rc
  shift
  (cd "$work" && "$host" "$library" "$what") >"$work/$what.out" 2>"$work/$what.err"
  rc=$?
  if [ "$rc" -ne 0 ] || [ "$(cat "$work/$what.out")" != "$(printf '%s\n' "$@")" ]; then
    cat "$work/$what.out"
    tail -n 40 "$work/$what.err"
    die "the host with '$what' exited with $rc, printing the lines above; expected exit 0 and: $*"
  fi
  echo "$what: exited 0, $(tr '\n' ',' <"$work/$what.out" | sed 's/,$//; s/,/, /g')"
}

# The whole robot's motors: each limb's joints and the limb itself, and the
# hands (motor 8 of groups 1 and 2).
motors=()
for limb in 1:7 2:7 3:2 4:3 5:4 6:4; do
  group=${limb%%:*}
  for motor in $(seq "${limb#*:}") 255; do motors+=("$group $motor"); done
done
motors+=("1 8" "2 8")
{
  printf '[Global]\nEnableMotorInfo=1\nMotorCount=%d\n' "${#motors[@]}"
  for i in "${!motors[@]}"; do
    read -r group motor <<<"${motors[$i]}"
    printf '[Motor%d]\nGroupId=%d\nMotorId=%d\n' "$i" "$group" "$motor"
  done
} >"$work/Profile.ini"

run_host none "read -16" "stop 0"

start_simulator "$sim" "$work/sim.log"
run_host start "start 0" "read 0" "stop 0"
