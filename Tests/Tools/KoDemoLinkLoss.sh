#!/usr/bin/env bash
# The demo against a simulated controller that dies mid-stream: the demo
# stops streaming, says in words that the link was lost (with the kit's text
# of the code), counts only the points the controller accepted and exits 1.
# Uses port 8088, where the kit looks for the controller.
#   KoDemoLinkLoss.sh SIMULATOR DEMO
set -uo pipefail
sim=$1
demo=$2
work=$(mktemp -d)
simpid=""
demopid=""
cleanup() {
  [ -n "$simpid" ] && kill -9 "$simpid" 2>/dev/null
  [ -n "$demopid" ] && kill -9 "$demopid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE PATTERN PID: until FILE holds PATTERN (true) or PID ends or
# a minute passes (false).
wait_for() {
  for _ in $(seq 1200); do
    grep -q -- "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || { grep -q -- "$2" "$1"; return; }
    sleep 0.05
  done
  return 1
}

"$sim" --port 8088 >"$work/sim.log" 2>&1 &
simpid=$!
wait_for "$work/sim.log" "listening on 127.0.0.1:8088" "$simpid" || { cat "$work/sim.log"; exit 1; }

# Long enough that the stream still runs when the controller dies: the
# first progress line comes after a tenth of it.
"$demo" --seconds 30 --timeout 60000 >"$work/demo.out" 2>"$work/demo.err" &
demopid=$!
if ! wait_for "$work/demo.out" "%  " "$demopid"; then
  echo "FAIL: the demo never reported progress"; cat "$work/demo.out" "$work/demo.err"; exit 1
fi
kill -9 "$simpid"
wait "$simpid" 2>/dev/null
simpid=""

# The demo must end on its own; a minute is far more than it needs.
for _ in $(seq 1200); do
  kill -0 "$demopid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$demopid" 2>/dev/null; then
  echo "FAIL: the demo still runs a minute after the controller died"; cat "$work/demo.out" "$work/demo.err"; exit 1
fi
wait "$demopid"
rc=$?
demopid=""
out=$(cat "$work/demo.out" "$work/demo.err")
echo "$out"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ "$rc" -eq 1 ] || fail "exit status $rc, wanted 1"
grep -qE 'PushPV\(arm [12], frame [0-9]+\) failed with -(3|5|7) "[^"]+": the link to the controller was lost; streaming stopped' \
  <<<"$out" || fail "no PushPV failure with the kit's text and the words 'link to the controller was lost'"
grep -qE '"(TCP断开|网络错误，准备断开|网络链接失败)"' <<<"$out" || fail "the kit's error text is missing"
grep -q "100%" <<<"$out" && fail "the demo claims to have streamed everything"
grep -q "== read back" <<<"$out" && fail "the demo read back positions from a dead link"
grep -q "result                the link to the controller was lost" <<<"$out" || fail "the summary does not say the link was lost"
# Only accepted points are counted: 7 per accepted arm frame, fewer than asked.
line=$(grep "points accepted" <<<"$out")
if [[ "$line" =~ points\ accepted\ +([0-9]+)\ \(([0-9]+)\ of\ ([0-9]+)\ arm\ frames ]]; then
  points=${BASH_REMATCH[1]} accepted=${BASH_REMATCH[2]} asked=${BASH_REMATCH[3]}
  [ "$points" -eq $((accepted * 7)) ] || fail "points $points are not 7 per accepted frame ($accepted)"
  [ "$accepted" -lt "$asked" ] || fail "all $asked frames counted as accepted"
  [ "$accepted" -gt 0 ] || fail "no frame counted as accepted although progress was shown"
else
  fail "no summary line of accepted points"
fi
exit $((failures > 0))
