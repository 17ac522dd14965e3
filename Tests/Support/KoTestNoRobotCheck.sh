#!/usr/bin/env bash
# With KOROBOT_CONTROLLER_ADDRESS set in the shell, as for a robot, a test
# program run by hand and a test run through CTest both start without it
# (docs/TESTING.md). The value is a loopback address all the same: nothing
# here starts the kit.
#   KoTestNoRobotCheck.sh CTEST BUILD_DIR TEST_PROGRAM
set -uo pipefail
ctest=$1
build=$2
program=$3
export KOROBOT_CONTROLLER_ADDRESS=127.0.0.9:9
failures=0
if ! out=$("$program" --gtest_filter='TestProgram.StartsWithoutTheControllerAddressVariable' 2>&1); then
  echo "FAIL: the test program run by hand kept the variable:"; echo "$out"; failures=$((failures + 1))
fi
if ! out=$("$ctest" --test-dir "$build" -R '^Support.RunsWithoutTheControllerAddressVariable$' \
             --output-on-failure 2>&1) || ! grep -q "1 tests passed\|100% tests passed" <<<"$out"; then
  echo "FAIL: a test CTest ran kept the variable:"; echo "$out"; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "neither a test program nor a CTest test saw KOROBOT_CONTROLLER_ADDRESS"
exit $((failures > 0))
