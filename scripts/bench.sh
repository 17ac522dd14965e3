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
# bash scripts/bench.sh --help says how to run it and how long it takes.
#
# Last, scripts/bench-builds.sh measures the receive path of this tree
# against a reference commit (--reference, default da0203d), the two taken
# in turn in the same run; it can be run alone.
#
# The korobot Python module is taken against a C++ host doing the same work
# (Bench/Python/korobot_bench.py), in as many rounds, after the programs.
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

usage() {
  cat <<'USAGE'
usage: bash scripts/bench.sh [--quick] [--reference COMMIT] [--help] [GOOGLE BENCHMARK OPTIONS]

Builds the benchmarks in Release (build-bench/) and runs every benchmark
program of Bench/ in rounds, each kit benchmark right after its baseline;
counts the system calls of the protocol's round trips under strace; then
compares the receive path of this tree with a reference commit
(scripts/bench-builds.sh). Prints each benchmark as it starts, and at the
end the tables: kit against baseline per pair, system calls, and this tree
against the reference.

  --quick             a first look: one round, no spread between rounds and
                      no comparison with a reference commit (the system
                      calls are still counted)
  --reference COMMIT  the commit the receive path is compared with, anything
                      git knows (default da0203d, a kit whose callers read
                      their own answers from the socket; see
                      docs/BENCHMARKS.md)
  --help              print this text and exit
  --benchmark_...=... Google Benchmark's options go to every benchmark
                      program, e.g. --benchmark_filter=PushPV

  KOROBOT_BENCH_ROUNDS=N      rounds (default 5; --quick runs one)
  CMAKE_BUILD_PARALLEL_LEVEL  compile jobs of the comparison's builds

How long it takes on an 8-core machine: a full run took 28 minutes (about
16 minutes of rounds and system-call counts, then about 12 minutes of
comparison); --quick about 3 minutes. Each benchmark is printed as it
starts; the longest, PushPVPaced, takes about 25 s. The korobot Python
module's comparison with a C++ host adds about 21 s a round.

Each program's output (.txt) and Google Benchmark's JSON (.json) for each
round stay in build-bench/results/. MachineBench, ProtocolBench and the
comparison use port 8088 on 127.0.0.1: as root every run gets a private
network with only loopback up; otherwise the port must be free, and the
script stops at once when it is taken.
USAGE
}

quick=no
reference=
bench_args=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --quick) quick=yes; shift ;;
    --reference)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "bench: --reference wants a commit (see --help)" >&2
        exit 2
      fi
      reference=$2; shift 2 ;;
    --reference=*) reference=${1#--reference=}; shift ;;
    --benchmark_*=*|--v=*) bench_args+=("$1"); shift ;;
    *) echo "bench: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

if [ "$quick" = yes ]; then
  if [ -n "$reference" ]; then
    echo "bench: --quick compares with no reference commit; drop one of --quick and --reference" >&2
    exit 2
  fi
  rounds=1
else
  rounds=${KOROBOT_BENCH_ROUNDS:-5}
  case $rounds in
    ''|*[!0-9]*|0) echo "bench: KOROBOT_BENCH_ROUNDS wants a whole number from 1 up, got '$rounds'" >&2; exit 2 ;;
  esac
  # A mistyped commit is said now, not after the rounds.
  if [ -n "$reference" ] && ! git rev-parse --verify --quiet "$reference^{commit}" >/dev/null; then
    echo "bench: '$reference' is no commit git knows in this repository" >&2
    exit 2
  fi
fi

# MachineBench and ProtocolBench run the simulated controller on the fixed
# port 8088: as root every program runs in a private network; otherwise a
# taken port ends the run before anything is built.
source scripts/private-net.sh
if port_8088_taken; then
  echo "bench: port 8088 on 127.0.0.1 is taken by another program; the benchmarks need it." >&2
  echo "bench: stop that program first, or run this as root (each run then gets a private network)." >&2
  exit 1
fi

began=$SECONDS
bash scripts/setup.sh

build=build-bench
mkdir -p "$build"
buildlog=$build/build.log
echo "== building the benchmarks in Release into $build/ (log in $buildlog)"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_BENCH=ON &&
       cmake --build "$build" -j "$(nproc)"; } >"$buildlog" 2>&1; then
  tail -n 30 "$buildlog" >&2
  echo "bench: the build failed (whole log in $buildlog)" >&2
  exit 1
fi
libs="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# Each program's own output and JSON stay here for a closer look.
results=$build/results
rm -rf "$results"
mkdir -p "$results"

# <program> <list file>: the names of the benchmarks the program will run
# with the options given, one a line, in the order it runs them. The
# programs print their own summaries after the list; the list ends at the
# first empty line.
list_benchmarks() {
  if ! in_net env KOROBOT_BENCH_ROUNDS=1 LD_LIBRARY_PATH="$libs" "$1" --benchmark_list_tests=true \
         ${bench_args[@]+"${bench_args[@]}"} >"$2" 2>&1; then
    cat "$2" >&2
    echo "bench: $(basename "$1") could not list its benchmarks" >&2
    exit 1
  fi
  awk 'NF == 0 { exit } NF == 1 { print }' "$2"
}

# <result file> <names...>: copies a program's output into its result file
# and says which benchmark runs, one line each, finished with the time per
# iteration once the benchmark's result line arrives. Google Benchmark says
# nothing when a benchmark starts, so the end of one stands for the start of
# the next. With repetitions a benchmark ends at its last repetition or its
# first aggregate line.
follow() {
  local txt=$1
  shift
  local names=("$@") total=$# next=0 seen=0 started line first rest figure tenths
  local width=${#total}
  : >"$txt"
  started=$(now_us)
  [ "$total" -eq 0 ] || printf '   %*d/%d %s ... ' "$width" 1 "$total" "${names[0]}"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$txt"
    [ "$next" -lt "$total" ] || continue
    first=${line%%[[:space:]]*}
    rest=${line#"$first"}
    if [ "$first" = "${names[next]}" ]; then
      seen=$((seen + 1))
      [ "$seen" -ge "$repetitions" ] || continue
    elif [[ $first != "${names[next]}"_* ]]; then
      continue
    fi
    if [[ $rest == *"ERROR OCCURRED"* ]]; then
      figure="failed: ${rest#*ERROR OCCURRED: }"
    else
      read -r -a figure <<<"$rest"
      figure="${figure[0]} ${figure[1]:-} per iteration"
    fi
    tenths=$((($(now_us) - started) / 100000))
    echo "$figure, $((tenths / 10)).$((tenths % 10)) s"
    next=$((next + 1))
    seen=0
    started=$(now_us)
    [ "$next" -ge "$total" ] || printf '   %*d/%d %s ... ' "$width" $((next + 1)) "$total" "${names[next]}"
  done
  [ "$next" -ge "$total" ] || echo "no result"
}
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
repetitions=1
for arg in ${bench_args[@]+"${bench_args[@]}"}; do
  case $arg in --benchmark_repetitions=[1-9]*) repetitions=${arg#*=} ;; esac
done

# <result file> <json>: Google Benchmark's console prints counters with SI
# prefixes, so a share of 0.002 reads "2m" and 43200 us reads "43.2k"; the
# result file a reader opens gets the counters from the JSON instead, as
# plain numbers, and shares of calls (the *_over_* counters) in percent.
plain_counters() {
  [ -s "$2" ] || return 0
  python3 - "$1" "$2" <<'PY'
import collections
import json
import math
import re
import sys

txt, path = sys.argv[1:3]
KNOWN = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
         "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
         "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message"}


def plain(value):
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    if abs(value) >= 1000:
        return f"{value:.0f}"
    decimals = max(0, 3 - math.floor(math.log10(abs(value))))
    text = f"{value:.{decimals}f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


def counter(name, value):
    if re.search(r"_over_\w+$", name):
        return f"{name}={plain(value * 100)} %"
    if name == "bytes_per_second":
        return f"{name}={plain(value / 1e6)} MB/s"
    if name == "items_per_second":
        return f"{name}={plain(value)}/s"
    return f"{name}={plain(value)}"


with open(path) as f:
    runs = collections.defaultdict(collections.deque)
    for run in json.load(f).get("benchmarks", []):
        runs[run["name"]].append(run)

# The name, the times and the iterations stay as the console wrote them;
# only what follows is written again.
head = re.compile(r"^(\S+\s+\S+ \S+\s+\S+ \S+\s+\d+)( .*)?$")
out = []
for line in open(txt):
    line = line.rstrip("\n")
    name = line.split(" ", 1)[0]
    match = head.match(line)
    if match and runs.get(name):
        run = runs[name].popleft()
        extra = [counter(key, value) for key, value in run.items()
                 if key not in KNOWN and isinstance(value, (int, float))]
        if run.get("label"):
            extra.append(run["label"])
        line = match.group(1) + (" " + " ".join(extra) if extra else "")
    out.append(line)
with open(txt, "w") as f:
    f.write("\n".join(out) + "\n")
PY
}

for round in $(seq "$rounds"); do
  for bench in "$build"/bin/*Bench; do
    name=$(basename "$bench")
    txt=$results/$name.$round.txt
    json=$results/$name.$round.json
    # Not in a process substitution: a program that cannot list its
    # benchmarks ends the run here instead of being passed over.
    list_benchmarks "$bench" "$results/$name.list" >"$results/$name.names"
    mapfile -t names <"$results/$name.names"
    rm -f "$results/$name.list" "$results/$name.names"
    if [ ${#names[@]} -eq 0 ]; then
      echo "== round $round of $rounds: $name: none of its benchmarks matches the options"
      continue
    fi
    count="${#names[@]} benchmarks"
    [ ${#names[@]} -ne 1 ] || count="1 benchmark"
    echo "== round $round of $rounds: $name, $count"
    if ! in_net env KOROBOT_BENCH_ROUNDS=1 LD_LIBRARY_PATH="$libs" "$bench" \
           --benchmark_out="$json" --benchmark_out_format=json ${bench_args[@]+"${bench_args[@]}"} 2>&1 |
         follow "$txt" "${names[@]}"; then
      cat "$txt" >&2
      echo "bench: $name failed in round $round" >&2
      exit 1
    fi
    plain_counters "$txt" "$json"
  done
done

# The korobot module against a C++ host doing the same work, in rounds of
# its own (each side a process of its own against one simulated controller,
# in alternating order); its table is printed again at the end.
python_bench=$results/python/python-bench.txt
if [ -x "$build/bin/KoPyBaselineHost" ]; then
  echo "== the korobot module against the C++ host, $rounds round(s)"
  if ! in_net env PYTHONPATH="$PWD/$build/python" PYTHONUNBUFFERED=1 LD_LIBRARY_PATH="$libs" /usr/bin/python3 \
         Bench/Python/korobot_bench.py --build "$build" --rounds "$rounds" --results "$results" 2>&1 |
       tee "$results/python-bench.log" | grep --line-buffered '^   round'; then
    cat "$results/python-bench.log" >&2
    echo "bench: the korobot module's benchmark failed" >&2
    exit 1
  fi
fi

# System calls per call, whole process, set-up taken off.
syscalls=$results/syscalls.txt
: >"$syscalls"
count_calls() { # <benchmark> <calls> <label>
  local out=$results/strace.$1.txt start=$SECONDS
  printf '   %-16s ... ' "$1"
  in_net env KOROBOT_BENCH_SYSCALLS=1 LD_LIBRARY_PATH="$libs" \
    strace -f -c -o "$out" "$build/bin/ProtocolBench" --benchmark_filter="^Syscalls/$1/" >/dev/null 2>&1
  echo "$((SECONDS - start)) s"
  echo "$1 $2 $3 $(awk '$NF == "total" {print $4}' "$out")" >>"$syscalls"
}
if command -v strace >/dev/null; then
  echo "== system calls: ProtocolBench under strace -f -c, one run per count"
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


def plain(value):
    """A counter as a reader writes it: no exponent, four figures at most below 1000."""
    if abs(value) >= 1000:
        return f"{value:.0f}"
    return f"{value:.4g}"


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
    rows.append((name + " (in turn)", plain(statistics.median(kits)), plain(statistics.median(bases)),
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

[ ! -s "$python_bench" ] || cat "$python_bench"

if [ "$quick" = no ]; then
  echo
  bash scripts/bench-builds.sh ${reference:+--reference "$reference"}
fi
elapsed=$((SECONDS - began))
echo
echo "bench: done in $((elapsed / 60)) min $((elapsed % 60)) s; each program's output is in $results/"
