#!/usr/bin/env bash
# Runs a whole GoogleTest program as one CTest test (the cross build runs
# each program once under wine) and turns a run that passed with skipped
# cases into exit code 77, which the test's SKIP_RETURN_CODE makes a skip:
# otherwise CTest counts it as passed and the skip goes unseen.
#
#   bash KoGTestSkipCode.sh <command> [arguments...]
#
# The skip is read from the program's exit code and its summary together,
# not from the output alone: CTest's SKIP_REGULAR_EXPRESSION wins over a
# failing exit code, so a run that skipped one case and failed another
# would be shown as skipped.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi

# The output passes through line by line as it comes, so a run stopped by
# the CTest timeout still shows how far it got. Windows programs end their
# lines with CR LF, hence no anchor at the end; colour codes may come
# before the count.
"$@" 2>&1 | awk '
  { print; fflush() }
  /\[  SKIPPED \] .*[0-9]+ tests?, listed below:/ { skipped = 1 }
  END { exit skipped ? 0 : 1 }'
status=("${PIPESTATUS[@]}")
rc=${status[0]}

if [ "$rc" -eq 0 ] && [ "${status[1]}" -eq 0 ]; then
  echo "$(basename "$0"): cases were skipped; reported to CTest as a skip (exit 77)"
  exit 77
fi
# A program's own 77 would otherwise read as a skip.
if [ "$rc" -eq 77 ]; then
  echo "$(basename "$0"): the program itself exited with 77; reported as a failure"
  exit 1
fi
exit "$rc"
