#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them in several rounds: each
# round runs every benchmark program once, and inside a program a pair's
# baseline runs right before the kit's side, so that the two see the same
# machine. Rounds alternate kit and baseline over time; a change in the
# machine's load between rounds shows as spread instead of as a false
# ratio. Prints, per pair, the median over rounds of kit, baseline and the
# ratio kit / baseline of the same round, with the ratios' spread (lowest
# to highest round), then the benchmarks without a baseline.
#
# Pairing convention (for anyone adding a benchmark):
#   - A benchmark named "Kit/<rest>" is measured against the one named
#     "Base/<rest>" with exactly the same <rest> (arguments and thread counts
#     included), e.g. Kit/BlockQueryRelease/64/real_time/threads:1 against
#     Base/BlockQueryRelease/64/real_time/threads:1. Register them with
#     BENCHMARK(fn)->Name("Kit/BlockQueryRelease"), the baseline first.
#     The suffix form "<name>/kit" beside "<name>/base" (anything after
#     the marker identical) pairs the same way.
#   - A benchmark that measures both sides in turn itself reports them as
#     the counters "kit" and "base" (same unit); its ratio is kit / base.
#   - A benchmark's figure is its counter "median_us" (the median per call of
#     that run) when it reports one, else its real time per iteration.
#     Ratios of times are better below 1; of rates (FloodPair) above 1.
#
#   bash scripts/bench.sh                             # 5 rounds
#   KOROBOT_BENCH_ROUNDS=9 bash scripts/bench.sh     # programs that alternate by themselves run one round each time
#   bash scripts/bench.sh --benchmark_filter=PushPV   # extra Google Benchmark options
# MachineBench listens on port 8088: run this where nothing else uses it.
#
# Last, scripts/bench-builds.sh measures the receive path of this tree
# against the landed build (KOROBOT_BENCH_LANDED, default da0203d), the two
# taken in turn in the same run; it can be run alone.
#
# After the rounds, system calls are counted: ProtocolBench runs once per
# count under strace -f -c (KOROBOT_BENCH_SYSCALLS=1 registers its fixed-count
# Syscalls/ benchmarks), and the calls of a run with nothing measured (the
# process's set-up and shutdown) are taken off. The counts cover the whole
# process: a round trip to the simulated controller includes the
# simulator's own calls, the same for the raw client as for the library, so
# their difference is the client side's.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

rounds=${KOROBOT_BENCH_ROUNDS:-5}
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Each program's own output and JSON stay here for a closer look.
results=$build/results
rm -rf "$results"
mkdir -p "$results"

for round in $(seq "$rounds"); do
  for bench in "$build"/bin/*Bench; do
    name=$(basename "$bench")
    echo "== round $round of $rounds: $name"
    KOROBOT_BENCH_ROUNDS=1 LD_LIBRARY_PATH="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$bench" \
      --benchmark_out="$results/$name.$round.json" --benchmark_out_format=json "$@" \
      >"$results/$name.$round.txt" 2>&1 || {
        cat "$results/$name.$round.txt" >&2
        echo "bench: $name failed in round $round" >&2
        exit 1
      }
  done
done

# System calls per call, whole process, set-up taken off.
syscalls=$results/syscalls.txt
: >"$syscalls"
count_calls() { # <benchmark> <calls> <label>
  local out=$results/strace.$1.txt
  KOROBOT_BENCH_SYSCALLS=1 LD_LIBRARY_PATH="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    strace -f -c -o "$out" "$build/bin/ProtocolBench" --benchmark_filter="^Syscalls/$1/" >/dev/null 2>&1
  echo "$1 $2 $3 $(awk '$NF == "total" {print $4}' "$out")" >>"$syscalls"
}
if command -v strace >/dev/null; then
  for name in Idle RawPingPong RawHandOff RawSimulator GetRegister SetRegisterWait; do
    count_calls "$name" 20000 idle
  done
  for name in FloodIdle RawFlood ExecutorFlood; do
    count_calls "$name" 500000 flood
  done
fi

python3 - "$syscalls" <<'PY'
import sys

rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
if rows:
    setup = {"idle": None, "flood": None}
    for name, calls, kind, total in rows:
        if name in ("Idle", "FloodIdle"):
            setup[kind] = int(total)
    print("\nSystem calls (strace -f -c, whole process, set-up taken off)")
    for name, calls, kind, total in rows:
        if name in ("Idle", "FloodIdle") or setup[kind] is None:
            continue
        per = (int(total) - setup[kind]) / int(calls)
        unit = "per round trip" if kind == "idle" else "per 1000 reports"
        print(f"  {name:24} {per * (1000 if kind == 'flood' else 1):8.3f} {unit}")
PY

python3 - "$results"/*.json <<'PY'
import json
import os
import statistics
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def figure(run):
    """One run's figure: the median per call when reported, else the time per iteration."""
    if "median_us" in run:
        return run["median_us"] * 1e3
    return run["real_time"] * TO_NS[run.get("time_unit", "ns")]


def show(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}"


figures = {}   # name -> {round: figure}
inside = {}    # name -> {round: (kit, base)}, for benchmarks that pair themselves
errors = []
for path in sys.argv[1:]:
    round_no = int(path.rsplit(".", 2)[-2])
    # A program none of whose benchmarks matched the filter writes nothing.
    if os.path.getsize(path) == 0:
        continue
    with open(path) as f:
        data = json.load(f)
    for run in data.get("benchmarks", []):
        if run.get("run_type", "iteration") != "iteration":
            continue
        name = run.get("run_name", run["name"])
        if run.get("error_occurred"):
            errors.append(f"{name} (round {round_no}): {run.get('error_message', 'error')}")
            continue
        figures.setdefault(name, {})[round_no] = figure(run)
        if "kit" in run and "base" in run and run["base"] > 0:
            inside.setdefault(name, {})[round_no] = (run["kit"], run["base"])

rows = []
paired = set()
for name in sorted(figures):
    if name.startswith("Kit/"):
        label, base = name[4:], "Base/" + name[4:]
    elif "/kit" in name:
        # Suffix form: <name>/kit beside <name>/base, with any extra
        # arguments or thread counts after the marker kept the same.
        label, base = name.replace("/kit", "", 1), name.replace("/kit", "/base", 1)
    else:
        continue
    if base not in figures:
        continue
    paired.update((name, base))
    rounds = sorted(set(figures[name]) & set(figures[base]))
    kit_values = [figures[name][r] for r in rounds]
    base_values = [figures[base][r] for r in rounds]
    ratios = [k / b for k, b in zip(kit_values, base_values) if b > 0]
    if ratios:
        rows.append((label, show(statistics.median(kit_values)), show(statistics.median(base_values)),
                     statistics.median(ratios), spread(ratios), len(ratios)))
for name in sorted(inside):
    pairs = list(inside[name].values())
    ratios = [k / b for k, b in pairs]
    kits = [k for k, _ in pairs]
    bases = [b for _, b in pairs]
    rows.append((name + " (in turn)", f"{statistics.median(kits):.4g}", f"{statistics.median(bases):.4g}",
                 statistics.median(ratios), spread(ratios), len(ratios)))
    paired.add(name)

print("\nPairs: kit against its baseline, medians over the rounds; ratio = median of the")
print("rounds' kit / baseline, spread = lowest-highest ratio of a single round")
print(f"  {'pair':58} {'kit':>10} {'baseline':>10} {'ratio':>7}  {'spread':>11}  rounds")
for pair, kit, base, ratio, rng, n in rows:
    print(f"  {pair:58} {kit:>10} {base:>10} {ratio:>6.2f}x  {rng:>11}  {n}")

alone = [name for name in sorted(figures) if name not in paired]
if alone:
    print("\nWithout a baseline (median over the rounds, lowest-highest)")
    for name in alone:
        values = list(figures[name].values())
        print(f"  {name:58} {show(statistics.median(values)):>10}  {show(min(values))}-{show(max(values))}")
if errors:
    print("\nFailed runs")
    for line in errors:
        print("  " + line)
    sys.exit(1)
PY

bash scripts/bench-builds.sh
