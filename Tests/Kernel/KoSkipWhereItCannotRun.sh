#!/usr/bin/env bash
# Runs tests on a machine that lacks what they need, made so in a mount
# namespace of this script's own, and checks that they show as skipped, not
# failed, and that what they could still do was done:
#   account FILE_TEST     the permission tests of the file suite, as root
#                         with no account "nobody" to drop to
#   pil IMAGE_TEST SCRIPT the PIL tests of the image suite, and the PIL
#                         script the Windows lane runs, without PIL
#   realtime LOCK_TEST TRANSFER_TEST
#                         the priority tests of the lock and transfer suites,
#                         where the process may not set a real-time policy
#   nopi LOCK_TEST TRANSFER_TEST WITHOUT_PI
#                         the same tests where the kernel has no
#                         priority-inheriting futex (WITHOUT_PI runs a
#                         command so), and the locks still exclude there
# Hiding a file needs root that may create a mount namespace, and taking the
# right to a real-time policy away needs root; elsewhere the check itself is
# skipped (exit 77). Taking priority-inheriting futexes away needs no root.
set -uo pipefail
mode=${1:-}
skip() { echo "SKIP: $*"; exit 77; }
die() { echo "FAIL: $*"; exit 1; }

if [ "$mode" != nopi ]; then
  [ "$(id -u)" -eq 0 ] || skip "hiding an account or a Python module, or taking a right away, needs root"
  [ "$mode" = realtime ] || unshare -m true 2>/dev/null || skip "root may not create a mount namespace here"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# <binds> -- <command...>: the command with each "file-or-folder:over" of
# binds mounted over its target, seen by this command alone.
hidden() {
  local mounts=()
  while [ "$1" != -- ]; do
    mounts+=("$1")
    shift
  done
  shift
  unshare -m bash -c '
    while [ "$1" != -- ]; do mount --bind "${1%%:*}" "${1#*:}" || exit 90; shift; done
    shift
    exec "$@"' hidden "${mounts[@]}" -- "$@"
}

# <output> <test>...: each test is listed as skipped and none failed.
expect_skipped() {
  local out=$1
  shift
  grep -q '\[  FAILED  \]' "$out" && { cat "$out"; die "a test failed where it should skip"; }
  for t in "$@"; do
    grep -qx "\[  SKIPPED \] $t" "$out" || { cat "$out"; die "$t is not shown as skipped"; }
  done
}

# <lock test> <transfer test> <runner...>: both suites run through the
# runner; the priority tests skip, and the rest of the lock suite passes
# (the locks still take turns and the conditions still wake), their count
# in passed.
expect_priority_skips() {
  local lock=$1 transfer=$2 rc
  shift 2
  "$@" "$lock" >"$work/lock.out" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || { cat "$work/lock.out"; die "the lock suite exited with $rc"; }
  expect_skipped "$work/lock.out" RobotLockInheritance.ALockHolderRunsAtARealTimeWaitersPriorityUntilItLetsGo \
    RobotLockInheritance.ARecursiveLockHolderRunsAtARealTimeWaitersPriorityUntilItsLastRelease \
    RobotLockInheritance.ASystemCallLockHolderRunsAtARealTimeWaitersPriorityUntilItLetsGo \
    RobotLockInheritance.APriorityLentToASystemCallLockWaiterOfNormalPolicyReachesTheHolder
  passed=$(grep -c '^\[       OK \] ' "$work/lock.out")
  grep -q '^\[       OK \] RobotSystemCallLock\.WaitersOfNormalPolicyTakeTurnsWithoutLosingAWakeUp' "$work/lock.out" ||
    { cat "$work/lock.out"; die "the lock suite's other tests did not pass"; }
  "$@" "$transfer" --gtest_filter='Transfer.ACallerHoldingTheRequestTable*' >"$work/out" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || { cat "$work/out"; die "the transfer suite exited with $rc"; }
  expect_skipped "$work/out" Transfer.ACallerHoldingTheRequestTableRunsAtTheRealTimeReceiveThreadsPriority
}

case $mode in
  account)
    bin=$2
    # The account is looked up by name through the machine's name service,
    # which may make one up ("systemd" makes up "nobody"): files only.
    grep -v '^nobody:' /etc/passwd >"$work/passwd"
    binds=("$work/passwd:/etc/passwd")
    if [ -f /etc/nsswitch.conf ]; then
      sed -E 's/^(passwd|group):.*/\1: files/' /etc/nsswitch.conf >"$work/nsswitch.conf"
      binds+=("$work/nsswitch.conf:/etc/nsswitch.conf")
    fi
    hidden "${binds[@]}" -- getent passwd nobody >/dev/null && die "the account nobody could not be hidden"
    hidden "${binds[@]}" -- "$bin" --gtest_filter='UtilsFileTest.*' >"$work/out" 2>&1
    rc=$?
    [ "$rc" -eq 90 ] && die "the mounts that hide the account failed"
    [ "$rc" -eq 0 ] || { cat "$work/out"; die "the file suite exited with $rc"; }
    expect_skipped "$work/out" UtilsFileTest.ReadFileReportsAFileThatCannotBeOpened \
      UtilsFileTest.ExistenceHonoursMissingReadPermission UtilsFileTest.WriteFileKeepsTheFileWhatItWas
    # The write test skips only the user's row and runs the others.
    grep -q "not run: a user's write to a writable file in a read-only folder$" "$work/out" ||
      { cat "$work/out"; die "the write test does not name the one row it could not run"; }
    passed=$(grep -c '^\[       OK \] UtilsFileTest\.' "$work/out")
    [ "$passed" -gt 0 ] || die "no other test of the file suite ran"
    echo "without an account to drop to: 3 tests skipped, $passed passed"
    ;;
  pil)
    bin=$2
    script=$3
    python=/usr/bin/python3
    [ -x "$python" ] || skip "no $python"
    binds=()
    pil=$("$python" -c 'import os, PIL; print(os.path.dirname(PIL.__file__))' 2>/dev/null)
    if [ -n "$pil" ]; then
      # A package that refuses to import stands where PIL was.
      mkdir "$work/nopil"
      echo 'raise ImportError("PIL is hidden for this test")' >"$work/nopil/__init__.py"
      binds+=("$work/nopil:$pil")
    fi
    hidden "${binds[@]}" -- "$python" -c 'import PIL' 2>/dev/null && die "PIL could not be hidden"
    hidden "${binds[@]}" -- "$bin" --gtest_filter='ImageInteropTest.*' >"$work/out" 2>&1
    rc=$?
    [ "$rc" -eq 90 ] && die "the mount that hides PIL failed"
    [ "$rc" -eq 0 ] || { cat "$work/out"; die "the image suite exited with $rc"; }
    expect_skipped "$work/out" ImageInteropTest.PilReadsOurFiles ImageInteropTest.WeReadPilFiles
    mkdir "$work/files"
    hidden "${binds[@]}" -- "$python" "$script" check "$work/files" >"$work/script.out" 2>&1
    rc=$?
    [ "$rc" -eq 77 ] || { cat "$work/script.out"; die "the PIL script exited with $rc without PIL, not 77"; }
    echo "without PIL: the image suite's 2 tests skipped, the script exits with 77"
    ;;
  realtime)
    command -v setpriv >/dev/null || skip "no setpriv"
    # Without CAP_SYS_NICE, even in its bounding set, and with no real-time
    # priority allowed by the limits, not even root may take SCHED_FIFO.
    norealtime() {
      setpriv --bounding-set -sys_nice --inh-caps -sys_nice bash -c 'ulimit -r 0 && exec "$@"' norealtime "$@"
    }
    norealtime chrt -f 1 true 2>/dev/null && die "a real-time policy could still be set"
    expect_priority_skips "$2" "$3" norealtime
    echo "without a real-time policy: 5 tests skipped, $passed other lock tests passed"
    ;;
  nopi)
    without_pi=$4
    "$without_pi" true >"$work/out" 2>&1
    rc=$?
    [ "$rc" -eq 90 ] && { cat "$work/out"; skip "priority-inheriting futexes cannot be taken away here"; }
    [ "$rc" -eq 0 ] || { cat "$work/out"; die "the command that takes them away exited with $rc"; }
    expect_priority_skips "$2" "$3" "$without_pi"
    grep -q "no priority-inheriting futex" "$work/lock.out" ||
      { cat "$work/lock.out"; die "the skips do not name the missing futex"; }
    echo "without priority-inheriting futexes: 5 tests skipped, $passed other lock tests passed"
    ;;
  *)
    echo "usage: $0 account FILE_TEST | pil IMAGE_TEST SCRIPT | realtime LOCK_TEST TRANSFER_TEST" \
      "| nopi LOCK_TEST TRANSFER_TEST WITHOUT_PI" >&2
    exit 2
    ;;
esac
