#!/usr/bin/env bash
# The skip wrapper against stand-in programs that print what GoogleTest
# prints: only a run that succeeded with a skip summary may become 77, and
# nothing a failing run prints may turn it into a skip.
#
#   bash KoGTestSkipCodeCheck.sh <KoGTestSkipCode.sh>
set -uo pipefail
wrapper=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect CODE TEXT BODY: the wrapper around `bash -c BODY` exits with CODE
# (or, for "fail", with anything but 0 and 77) and passes TEXT through.
expect() {
  local code=$1 text=$2 body=$3 out rc
  out=$(bash "$wrapper" bash -c "$body" 2>&1)
  rc=$?
  if [ "$code" = fail ]; then
    if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then fail "exit $rc, wanted a failure: $body"; fi
  elif [ "$rc" -ne "$code" ]; then
    fail "exit $rc, wanted $code: $body"
  fi
  case $out in
    *"$text"*) ;;
    *) fail "output lost '$text': $out" ;;
  esac
}

summary='[  SKIPPED ] 1 test, listed below:'
expect 0 '[  PASSED  ] 2 tests.' "echo '[  PASSED  ] 2 tests.'"
expect 77 'A.B' "printf '[  PASSED  ] 1 test.\n$summary\n[  SKIPPED ] A.B\n'"
# Windows programs under wine end lines with CR LF; colour may wrap the tag.
expect 77 'A.B' "printf '[  PASSED  ] 1 test.\r\n[  SKIPPED ] 2 tests, listed below:\r\n[  SKIPPED ] A.B\r\n'"
expect 77 'A.B' "printf '\033[0;32m[  SKIPPED ] \033[m1 test, listed below:\n[  SKIPPED ] A.B\n'"
# A case that skipped on its own line without the summary is not a
# finished run.
expect 0 'A.B' "echo '[  SKIPPED ] A.B (0 ms)'"
expect 1 'A.C' "printf '$summary\n[  SKIPPED ] A.B\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] A.C\n'; exit 1"
expect 3 'x' "echo x; exit 3"
expect fail "$summary" "echo '$summary'; kill -SEGV \$\$"
expect fail "$summary" "echo '$summary'; exit 77"
expect fail '' "exit 77"
expect 0 'no newline' "printf 'no newline'"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "skip wrapper: all cases behaved"
