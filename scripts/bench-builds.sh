#!/usr/bin/env bash
# Measures the receive path of this tree against the landed build, both in
# the same run. Builds the landed commit (exported with git archive) and
# this tree (working changes included) in Release, installs each into its
# own prefix, builds the host program of Bench/Host against each installed
# kit (with the simulated controller's sources from this tree, so both face
# the same controller), then runs every scenario of both programs in turn,
# round after round; the order flips each round, so that neither build
# always goes first. Prints, per figure, the medians over the rounds of each
# build, the median of the rounds' ratios under test / landed with their
# spread (lowest to highest round), and whether the goal is met by the
# build under test.
#
#   bash scripts/bench-builds.sh                           # 5 rounds against da0203d
#   KOROBOT_BENCH_ROUNDS=9 bash scripts/bench-builds.sh
#   KOROBOT_BENCH_LANDED=main bash scripts/bench-builds.sh   # any commit git knows
#
# The programs listen on 127.0.0.1:8088, the address compiled into the
# kit. As root each run gets a network namespace of its own with only
# loopback up, so the port collides with nothing; otherwise the port must be
# free. The starved-caller scenario pins threads to the last two processors
# this script may use.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

rounds=${KOROBOT_BENCH_ROUNDS:-5}
landed=${KOROBOT_BENCH_LANDED:-da0203d}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
top=$PWD/build-compare
scenarios=(starved late paced backtoback getcurpv flood)

landed_rev=$(git rev-parse --verify "$landed^{commit}")
test_rev=$(git describe --always --dirty)

# <name> <source tree>: the kit in Release, installed into its own prefix,
# and the host program built against that prefix.
build_side() {
  local side=$top/$1 src=$2
  echo "== building $1 ($src)"
  cmake -S "$src" -B "$side/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOROBOT_BUILD_TESTS=OFF \
    -DKOROBOT_BUILD_BENCH=OFF -DKOROBOT_CONTROLLER_ADDRESS=127.0.0.1 >/dev/null
  cmake --build "$side/build" -j "$jobs" >/dev/null
  rm -rf "$side/prefix"
  cmake --install "$side/build" --prefix "$side/prefix" >/dev/null
  cmake -S Bench/Host -B "$side/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$side/prefix" \
    -DKOROBOT_SIM_SOURCE_DIR="$PWD/Tools/KoRobotSimulator/Src" >/dev/null
  cmake --build "$side/host" -j "$jobs" >/dev/null
}

# The landed tree is exported again only when the commit changes.
if [ "$(cat "$top/landed/commit" 2>/dev/null)" != "$landed_rev" ]; then
  rm -rf "$top/landed"
  mkdir -p "$top/landed/src"
  git archive "$landed_rev" | tar -x -C "$top/landed/src"
  echo "$landed_rev" >"$top/landed/commit"
fi
build_side landed "$top/landed/src"
build_side test "$PWD"

private_net=no
if [ "$(id -u)" -eq 0 ] && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  private_net=yes
elif (exec 3<>/dev/tcp/127.0.0.1/8088) 2>/dev/null; then
  echo "bench: port 8088 on 127.0.0.1 is taken by another program; the runs will fail" >&2
fi

# The kit finds its libraries through the host program's run path, never
# through a path of the caller's; the working folder catches what the kit
# writes beside it.
run_one() { # <side> <scenario> <round>
  local out=$results/$1.$2.$3
  (
    cd "$top/run"
    if [ "$private_net" = yes ]; then
      env -u LD_LIBRARY_PATH unshare -n bash -c 'ip link set lo up && exec "$@"' run_one \
        "$top/$1/host/KoHostBench" "$2"
    else
      env -u LD_LIBRARY_PATH "$top/$1/host/KoHostBench" "$2"
    fi
  ) >"$out.json" 2>"$out.err" || {
    echo "bench: $1 $2 failed in round $3: $(tail -n 1 "$out.err")" >&2
    echo "$1 $2 $3" >>"$results/failed"
  }
}

results=$top/results
rm -rf "$results" "$top/run"
mkdir -p "$results" "$top/run"
echo "== landed $landed_rev against this tree $test_rev, $rounds rounds (private network: $private_net)"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(landed test); else order=(test landed); fi
  echo "== round $round of $rounds: ${order[*]}"
  for scenario in "${scenarios[@]}"; do
    for side in "${order[@]}"; do
      run_one "$side" "$scenario" "$round"
    done
  done
done

python3 - "$results" "$landed_rev" "$test_rev" <<'PY'
import glob
import json
import os
import statistics
import sys

results, landed_rev, test_rev = sys.argv[1:4]

# figure, label, unit, goal: ("max", bound) on the build under test's median
# over rounds, ("time", r) or ("rate", r) on the median of the rounds' ratios
# under test / landed, or None.
ROWS = [
    ("starved.over_10ms", "starved caller: 1 kHz calls over 10 ms", "calls", ("max", 3)),
    ("starved.worst_delay_ms", "starved caller: worst report delay", "ms", None),
    ("late.delay_p99_ms", "answer 100 ms late: report delay p99", "ms", ("max", 5)),
    ("late.delay_max_ms", "answer 100 ms late: report delay max", "ms", None),
    ("paced.p50_us", "PushPV arm, paced 1 kHz, p50", "us", ("time", 1.10)),
    ("paced.p99_us", "PushPV arm, paced 1 kHz, p99", "us", ("time", 1.10)),
    ("backtoback.p50_us", "PushPV arm, back to back, p50", "us", ("time", 1.10)),
    ("getcurpv.p50_us", "GetCurPV arm, p50", "us", ("time", 1.10)),
    ("flood.reports_per_s", "report flood through the callback", "/s", ("rate", 1 / 1.10)),
]
# What the scenarios did besides: how many calls and reports the figures
# above stand on.
CONTEXT = [
    ("starved.paced_calls", "starved caller: paced calls made in 3 s"),
    ("starved.paced_max_ms", "starved caller: slowest paced call, ms"),
    ("starved.idle_calls", "starved caller: calls of the idle caller"),
    ("starved.reports", "starved caller: reports timed"),
    ("late.late_calls", "answer 100 ms late: late calls made"),
    ("late.reports", "answer 100 ms late: reports timed"),
]

values = {}  # (side, figure) -> {round: value}
for path in glob.glob(os.path.join(results, "*.json")):
    side, _, round_no, _ = os.path.basename(path).split(".")
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                row = json.loads(line)
                values.setdefault((side, row["figure"]), {})[int(round_no)] = row["value"]


def show(value, unit):
    if unit == "/s":
        return f"{value / 1e6:.3g} M/s"
    if unit == "calls":
        return f"{value:g}"
    return f"{value:.3g} {unit}"


def median(side, figure):
    got = values.get((side, figure), {})
    return statistics.median(got.values()) if got else None


print(f"\nReceive path: this tree ({test_rev}) against the landed build ({landed_rev[:12]}),")
print("medians over the rounds; ratio = median of the rounds' under test / landed,")
print("spread = lowest-highest ratio of a single round")
print(f"  {'figure':42} {'landed':>10} {'under test':>10} {'ratio':>7}  {'spread':>11}  goal")
for figure, label, unit, goal in ROWS:
    landed = values.get(("landed", figure), {})
    test = values.get(("test", figure), {})
    both = sorted(set(landed) & set(test))
    if not both:
        print(f"  {label:42} {'-':>10} {'-':>10}  no round measured both builds")
        continue
    ratios = [test[r] / landed[r] for r in both if landed[r] > 0]
    test_median = statistics.median(test[r] for r in both)
    landed_median = statistics.median(landed[r] for r in both)
    ratio = statistics.median(ratios) if ratios else None
    ratio_text = f"{ratio:6.2f}x" if ratio is not None else "      -"
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "-"
    verdict = ""
    if goal is not None:
        kind, bound = goal
        if kind == "max":
            met = test_median <= bound
            landed_met = landed_median <= bound
            verdict = f"<= {bound:g} {unit}: {'met' if met else 'not met'} (landed: {'met' if landed_met else 'not met'})"
        elif ratio is not None:
            met = ratio <= bound if kind == "time" else ratio >= bound
            sign = "<=" if kind == "time" else ">="
            verdict = f"{sign} {bound:.2f}x: {'met' if met else 'not met'}"
    print(f"  {label:42} {show(landed_median, unit):>10} {show(test_median, unit):>10} {ratio_text}  {spread:>11}  {verdict}")

print("\nAlso measured (medians over the rounds: landed, under test)")
for figure, label in CONTEXT:
    landed, test = median("landed", figure), median("test", figure)
    if landed is not None and test is not None:
        print(f"  {label:48} {landed:>9.4g} {test:>9.4g}")

failed = os.path.join(results, "failed")
if os.path.exists(failed):
    print("\nFailed runs (build, scenario, round; their messages are in the .err files)")
    for line in open(failed):
        print("  " + line.strip())
    sys.exit(1)
PY
