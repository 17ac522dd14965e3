#!/usr/bin/env bash
# Measures the receive path of this tree against a reference commit, both in
# the same run, the way a host program sees it, and the kernel's manual event
# set by a real-time thread beside starved waiters. Builds the reference commit
# (exported with git archive) and this tree (working changes included) in
# Release, installs each into its own prefix, builds the host program of
# Bench/Host against each installed kit (with the simulated controller's
# sources from this tree, so both face the same controller), then runs every
# scenario of both programs in turn, round after round; the order flips each
# round, so that neither side always goes first. Prints, per figure, the
# medians over the rounds of each side, the median of the rounds' ratios
# this tree / reference with their spread (lowest to highest round), and
# whether this tree meets the goal.
#
# The programs listen on 127.0.0.1:8088, the address compiled into the
# kit. As root each run gets a network namespace of its own with only
# loopback up, so the port collides with nothing; otherwise the port must be
# free, and a taken one stops the script before it builds. The starved-caller,
# mixed-caller and event scenarios pin threads to the last two processors
# this script may use; the mixed and event ones need root (or CAP_SYS_NICE)
# and are shown as skipped without it.
set -euo pipefail
cd "$(dirname "$0")/.."

# A kit whose waiting callers read their own answers from the socket: the
# comparison tells what the receive thread as the only reader costs or wins.
default_reference=da0203d

usage() {
  cat <<USAGE
usage: bash scripts/bench-builds.sh [--reference COMMIT] [--help]

Builds a reference commit and this tree (working changes included) in
Release, builds the host program of Bench/Host against each, and runs its
scenarios (a starved caller, a real-time caller beside a starved one, a
real-time thread setting an event beside starved waiters, an answer 100 ms
late, paced and back-to-back calls, GetCurPV, a report flood) for both in
turn, round after round. Prints the medians of both sides, the ratio this
tree / reference with its spread, and whether this tree meets each goal.

  --reference COMMIT  the commit to compare with, anything git knows
                      (default $default_reference, a kit whose callers read
                      their own answers from the socket; see
                      docs/BENCHMARKS.md)
  --help              print this text and exit

  KOROBOT_BENCH_ROUNDS=N      rounds (default 5)
  CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: every processor)

On an 8-core machine one round took 138 s (each round prints a line per
scenario; the mixed-caller scenario took 24 s per build, the event one 35 s
per build), after about 30 s for the two builds when nothing was built yet:
about 12 minutes with 5 rounds. Builds and results go to build-compare/.
The programs use port 8088 on 127.0.0.1: as root each run gets a private
network with only loopback up; otherwise the port must be free.
USAGE
}

reference=$default_reference
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --reference)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "bench-builds: --reference wants a commit (see --help)" >&2
        exit 2
      fi
      reference=$2; shift 2 ;;
    --reference=*) reference=${1#--reference=}; shift ;;
    *) echo "bench-builds: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

rounds=${KOROBOT_BENCH_ROUNDS:-5}
case $rounds in
  ''|*[!0-9]*|0) echo "bench-builds: KOROBOT_BENCH_ROUNDS wants a whole number from 1 up, got '$rounds'" >&2; exit 2 ;;
esac
if ! reference_rev=$(git rev-parse --verify --quiet "$reference^{commit}"); then
  echo "bench-builds: '$reference' is no commit git knows in this repository" >&2
  exit 2
fi
tree_rev=$(git describe --always --dirty)
# How the reference is named in every line: as the user gave it, with the
# commit it stands for when that is not plain from the name.
reference_label=$reference
case $reference_rev in
  "$reference"*) ;;
  *) reference_label="$reference (${reference_rev:0:12})" ;;
esac

# A taken port ends the run before anything is built, not after the builds.
source scripts/private-net.sh
if port_8088_taken; then
  echo "bench-builds: port 8088 on 127.0.0.1 is taken by another program; the runs need it." >&2
  echo "bench-builds: stop that program first, or run this as root (each run then gets a private network)." >&2
  exit 1
fi

bash scripts/setup.sh

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
top=$PWD/build-compare
scenarios=(starved mixed event late paced backtoback getcurpv flood)

# <what> <log> <command...>: one build step, said before it starts and timed;
# its output goes to the log, whose tail is shown when the step fails.
step() {
  local what=$1 log=$2 start=$SECONDS
  shift 2
  printf '   %s ... ' "$what"
  if ! "$@" >>"$log" 2>&1; then
    echo "failed"
    tail -n 30 "$log" >&2
    echo "bench-builds: $what failed (whole log in $log)" >&2
    exit 1
  fi
  echo "$((SECONDS - start)) s"
}

# <dir> <label> <source tree>: the kit in Release, installed into its own
# prefix, and the host program built against that prefix.
build_side() {
  local side=$top/$1 label=$2 src=$3
  local log=$side/build.log
  mkdir -p "$side"
  : >"$log"
  echo "== building $label (log in ${log#"$PWD"/})"
  step "configuring the kit (Release)" "$log" \
    cmake -S "$src" -B "$side/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOROBOT_BUILD_TESTS=OFF \
      -DKOROBOT_BUILD_BENCH=OFF -DKOROBOT_CONTROLLER_ADDRESS=127.0.0.1
  step "building the kit into ${side#"$PWD"/}/build" "$log" cmake --build "$side/build" -j "$jobs"
  rm -rf "$side/prefix"
  step "installing it into ${side#"$PWD"/}/prefix" "$log" cmake --install "$side/build" --prefix "$side/prefix"
  step "configuring the host program against it" "$log" \
    cmake -S Bench/Host -B "$side/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$side/prefix" \
      -DKOROBOT_SIM_SOURCE_DIR="$PWD/Tools/KoRobotSimulator/Src"
  step "building the host program into ${side#"$PWD"/}/host" "$log" cmake --build "$side/host" -j "$jobs"
}

# The reference tree is exported again only when the commit changes.
if [ "$(cat "$top/reference/commit" 2>/dev/null)" != "$reference_rev" ]; then
  echo "== exporting the reference $reference_label into build-compare/reference/src"
  rm -rf "$top/reference"
  mkdir -p "$top/reference/src"
  git archive "$reference_rev" | tar -x -C "$top/reference/src"
  echo "$reference_rev" >"$top/reference/commit"
fi
build_side reference "the reference $reference_label" "$top/reference/src"
build_side this-tree "this tree $tree_rev" "$PWD"

# The kit finds its libraries through the host program's run path, never
# through a path of the caller's; the working folder catches what the kit
# writes beside it.
# A scenario that may not run here (the mixed and event ones without the
# right to set a real-time policy) exits with 77 and is shown as skipped.
run_one() { # <side dir> <scenario> <round>
  local out=$results/$1.$2.$3 rc=0
  (
    cd "$top/run"
    in_net env -u LD_LIBRARY_PATH "$top/$1/host/KoHostBench" "$2"
  ) >"$out.json" 2>"$out.err" || rc=$?
  if [ "$rc" -eq 77 ]; then
    return 77
  elif [ "$rc" -ne 0 ]; then
    echo "$1 $2 $3" >>"$results/failed"
    return 1
  fi
}

results=$top/results
rm -rf "$results" "$top/run"
mkdir -p "$results" "$top/run"
rounds_text="$rounds rounds"
[ "$rounds" -ne 1 ] || rounds_text="1 round"
echo "== the reference $reference_label against this tree $tree_rev," \
     "$rounds_text of ${#scenarios[@]} scenarios each (private network: $private_net)"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(reference this-tree); else order=(this-tree reference); fi
  echo "== round $round of $rounds: ${order[0]//-/ } first"
  for scenario in "${scenarios[@]}"; do
    printf '   %-10s' "$scenario"
    start=$SECONDS
    for side in "${order[@]}"; do
      rc=0
      run_one "$side" "$scenario" "$round" || rc=$?
      case $rc in
        0) printf ' %s done;' "${side//-/ }" ;;
        77) printf ' %s skipped (%s);' "${side//-/ }" "$(tail -n 1 "$results/$side.$scenario.$round.err")" ;;
        *) printf ' %s FAILED (%s);' "${side//-/ }" "$(tail -n 1 "$results/$side.$scenario.$round.err")" ;;
      esac
    done
    echo " $((SECONDS - start)) s"
  done
done

python3 - "$results" "$reference_label" "$tree_rev" <<'PY'
import glob
import json
import os
import statistics
import sys

results, reference, tree_rev = sys.argv[1:4]

# figure, label, unit, goal: ("max", bound) on this tree's median over
# rounds, ("time", r) or ("rate", r) on the median of the rounds' ratios
# this tree / reference, ("within", figure) on each side's median over rounds
# against its own median of the other figure, or None.
ROWS = [
    ("starved.over_10ms", "starved caller: 1 kHz calls over 10 ms", "calls", ("max", 3)),
    ("starved.worst_delay_ms", "starved caller: worst report delay", "ms", None),
    ("mixed.over_10ms", "real-time caller, normal one calling: over 10 ms", "calls", None),
    ("mixed.base_over_10ms", "real-time caller, normal one sleeping: over 10 ms", "calls", None),
    ("mixed.worst_ms", "real-time caller, normal one calling: worst", "ms", ("within", "mixed.base_worst_ms")),
    ("mixed.base_worst_ms", "real-time caller, normal one sleeping: worst", "ms", None),
    # The event's figures come from runs of 5 s; its baseline is the worst of
    # the runs without waiters.
    ("event.w1_worst_ms", "real-time SetEvent, 1 waiter: worst", "ms", ("within", "event.base_worst_ms")),
    ("event.w4_worst_ms", "real-time SetEvent, 4 waiters: worst", "ms", ("within", "event.base_worst_ms")),
    ("event.w8_worst_ms", "real-time SetEvent, 8 waiters: worst", "ms", ("within", "event.base_worst_ms")),
    ("event.base_worst_ms", "real-time SetEvent, no waiter: worst", "ms", None),
    ("event.w1_over_10ms", "real-time SetEvent, 1 waiter: over 10 ms", "calls", ("within", "event.base_over_10ms")),
    ("event.w4_over_10ms", "real-time SetEvent, 4 waiters: over 10 ms", "calls", ("within", "event.base_over_10ms")),
    ("event.w8_over_10ms", "real-time SetEvent, 8 waiters: over 10 ms", "calls", ("within", "event.base_over_10ms")),
    ("event.base_over_10ms", "real-time SetEvent, no waiter: over 10 ms", "calls", None),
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
    ("mixed.runs", "mixed callers: runs of 3 s per side"),
    ("mixed.runs_over_10ms", "mixed callers: calling runs with a call over 10 ms"),
    ("mixed.base_runs_over_10ms", "mixed callers: sleeping runs with a call over 10 ms"),
    ("mixed.calls", "mixed callers: real-time calls, normal one calling"),
    ("mixed.low_calls", "mixed callers: calls of the normal caller"),
    ("event.base_runs", "event: runs of 5 s without waiters"),
    ("event.fewest_sets", "event: fewest sets in a run of 5 s (25000 kept)"),
    ("event.w1_waits", "event: waits ended by the 1 waiter"),
    ("event.w4_waits", "event: waits ended by the 4 waiters"),
    ("event.w8_waits", "event: waits ended by the 8 waiters"),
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


print(f"\nReceive path: this tree ({tree_rev}) against the reference {reference},")
print("medians over the rounds; ratio = median of the rounds' this tree / reference,")
print("spread = lowest-highest ratio of a single round")
print(f"  {'figure':42} {'reference':>10} {'this tree':>10} {'ratio':>7}  {'spread':>11}  goal")
for figure, label, unit, goal in ROWS:
    ref = values.get(("reference", figure), {})
    tree = values.get(("this-tree", figure), {})
    both = sorted(set(ref) & set(tree))
    if not both:
        print(f"  {label:42} {'-':>10} {'-':>10}  no round measured both sides")
        continue
    ratios = [tree[r] / ref[r] for r in both if ref[r] > 0]
    tree_median = statistics.median(tree[r] for r in both)
    ref_median = statistics.median(ref[r] for r in both)
    ratio = statistics.median(ratios) if ratios else None
    ratio_text = f"{ratio:6.2f}x" if ratio is not None else "      -"
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "-"
    verdict = ""
    if goal is not None:
        kind, bound = goal
        if kind == "max":
            met = tree_median <= bound
            ref_met = ref_median <= bound
            verdict = (f"<= {bound:g} {unit}: {'met' if met else 'not met'}"
                       f" (reference: {'met' if ref_met else 'not met'})")
        elif kind == "within":
            tree_bound, ref_bound = median("this-tree", bound), median("reference", bound)
            if tree_bound is not None and ref_bound is not None:
                verdict = (f"<= its own {bound}: {'met' if tree_median <= tree_bound else 'not met'}"
                           f" (reference: {'met' if ref_median <= ref_bound else 'not met'})")
        elif ratio is not None:
            met = ratio <= bound if kind == "time" else ratio >= bound
            sign = "<=" if kind == "time" else ">="
            verdict = f"{sign} {bound:.2f}x: {'met' if met else 'not met'}"
    print(f"  {label:42} {show(ref_median, unit):>10} {show(tree_median, unit):>10} {ratio_text}  {spread:>11}  {verdict}")

print("\nAlso measured (medians over the rounds: reference, this tree)")
for figure, label in CONTEXT:
    ref, tree = median("reference", figure), median("this-tree", figure)
    if ref is not None and tree is not None:
        print(f"  {label:48} {ref:>9.4g} {tree:>9.4g}")

failed = os.path.join(results, "failed")
if os.path.exists(failed):
    print("\nFailed runs (side, scenario, round; their messages are in the .err files"
          f" of {os.path.relpath(results)})")
    for line in open(failed):
        side, scenario, round_no = line.split()
        print(f"  {side.replace('-', ' ')}, {scenario}, round {round_no}")
    sys.exit(1)
PY
