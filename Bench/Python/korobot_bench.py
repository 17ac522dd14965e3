"""The korobot module against a C++ host of the application doing the same
work (KoPyBaselineHost), taken in turn against one simulated controller per
case and round, the two sides in alternating order from round to round.
Prints per case the medians over the rounds of both sides and the median
of the rounds' ratios (Python / C++) with their spread (lowest-highest).

  python3 korobot_bench.py --build BUILD_DIR [--rounds N] [--results DIR]

Run by scripts/bench.sh in a private network (the controller's port 8088 on
loopback). Each side runs in a process of its own: the kit drives one
robot per process.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

PAIRS = 5000
PLAY_POINTS = 3000
PLAY_RATE_HZ = 1000.0
FLOOD_SECONDS = 3.0
# The flood: joint-position reports (command 4, sub-command 3) of the
# seven-joint layout, 39 records of zeros, each push every millisecond.
FLOOD_PUSHES = 150
FLOOD_PUSH = "4:3:1:%d" % (4 + 39 * 8)

# name, C++ arguments, Python arguments, simulator options, figure, unit, better
CASES = [
    ("push_pv + get_cur_pv back to back, median per pair", ["pairs", str(PAIRS)], ["pairs", str(PAIRS)], [],
     "median_us", "us", "lower"),
    ("push_pv + get_cur_pv back to back, p99 per pair", None, None, [], "p99_us", "us", "lower"),
    ("play at 1 kHz, worst lateness", ["play", str(PLAY_POINTS), str(PLAY_RATE_HZ)],
     ["play", str(PLAY_POINTS), str(PLAY_RATE_HZ)], [], "worst_lateness_us", "us", "lower"),
    # The C++ side runs a busy thread of its own: both sides lose a
    # processor, and only the Python side's thread holds the GIL.
    ("play at 1 kHz beside a busy thread, worst lateness",
     ["play_busy", str(PLAY_POINTS), str(PLAY_RATE_HZ)], ["play_busy", str(PLAY_POINTS), str(PLAY_RATE_HZ)], [],
     "worst_lateness_us", "us", "lower"),
    ("limb reports taken per second under a flood", ["flood", str(FLOOD_SECONDS)], ["flood", str(FLOOD_SECONDS)],
     ["--push", FLOOD_PUSH] * FLOOD_PUSHES, "reports_per_s", "/s", "higher"),
]


def python_side(mode, args):
    """One case's work through the module; prints its figures as JSON."""
    import numpy as np

    import korobot

    arm = 1
    with korobot.Machine() as robot:
        if mode == "pairs":
            count = int(args[0])
            point = np.full(robot.get_joint_count(arm), 0.01)
            times = []
            robot.begin_pv(arm, count)
            for i in range(count):
                t0 = time.perf_counter_ns()
                robot.push_pv(arm, i, point)
                robot.get_cur_pv(arm)
                times.append((time.perf_counter_ns() - t0) / 1000.0)
            robot.end_pv(arm)
            times.sort()
            result = {"median_us": times[len(times) // 2], "p99_us": times[int(0.99 * (len(times) - 1))]}
        elif mode in ("play", "play_busy"):
            count, rate = int(args[0]), float(args[1])
            joints = robot.get_joint_count(arm)
            swing = np.repeat((0.1 * np.arange(count) / count)[:, None], joints, axis=1)
            done = threading.Event()
            spins = [0]

            def busy():
                # Pure Python: holds the GIL but for the interpreter's switches.
                while not done.is_set():
                    sum(range(200))
                    spins[0] += 1

            spinner = threading.Thread(target=busy)
            if mode == "play_busy":
                spinner.start()
            try:
                played = robot.play(arm, swing, rate_hz=rate)
            finally:
                done.set()
                if mode == "play_busy":
                    spinner.join()
            result = {"worst_lateness_us": played.worst_lateness * 1e6, "late": played.late, "spins": spins[0]}
        elif mode == "flood":
            # No draining first: under the flood the queue refills faster
            # than Python takes; what it held at the start (at most its
            # bound) is small beside a window's count.
            seconds = float(args[0])
            dropped = robot.dropped
            taken = 0
            t0 = time.monotonic()
            end = t0 + seconds
            while time.monotonic() < end:
                if robot.get_report(timeout=0.1) is not None:
                    taken += 1
            elapsed = time.monotonic() - t0
            result = {"reports_per_s": taken / elapsed, "dropped_per_s": (robot.dropped - dropped) / elapsed}
        else:
            raise SystemExit("unknown mode " + mode)
    print(json.dumps(result))


class Simulator:
    def __init__(self, path, options, log):
        self.log = log
        self._out = open(log, "w")
        self.process = subprocess.Popen([path] + options, stdout=self._out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while "listening on 127.0.0.1:8088" not in pathlib.Path(log).read_text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise SystemExit("bench: the simulator did not start:\n" + pathlib.Path(log).read_text())
            time.sleep(0.02)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(60)
        self._out.close()


def run_side(argv, what):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise SystemExit(f"bench: {what} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def show(value, unit):
    if unit == "/s":
        return f"{value / 1000:.1f} k/s"
    if value >= 1000:
        return f"{value / 1000:.3g} ms"
    return f"{value:.3g} us"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--results", default=None)
    options = parser.parse_args()
    build = pathlib.Path(options.build).resolve()
    # A folder of its own: bench.sh reads every JSON file of the results.
    results = pathlib.Path(options.results or build / "results").resolve() / "python"
    results.mkdir(parents=True, exist_ok=True)
    simulator = str(build / "bin" / "KoRobotSimulator")
    host = str(build / "bin" / "KoPyBaselineHost")
    me = str(pathlib.Path(__file__).resolve())
    runs = []  # per round, per case: (cpp figures, python figures)
    for round_no in range(1, options.rounds + 1):
        figures = {}
        for name, cpp_args, py_args, sim_options, _, _, _ in CASES:
            if cpp_args is None:
                continue
            print(f"   round {round_no}/{options.rounds}: {name} ... ", end="", flush=True)
            started = time.monotonic()
            sim = Simulator(simulator, sim_options, str(results / "python-bench-simulator.log"))
            try:
                sides = [("cpp", [host] + cpp_args), ("python", [sys.executable, me, "--side"] + py_args)]
                if round_no % 2 == 0:
                    sides.reverse()
                got = {side: run_side(argv, f"{side} side of '{name}'") for side, argv in sides}
            finally:
                sim.close()
            figures[name] = got
            print(f"{time.monotonic() - started:.1f} s")
        runs.append(figures)
    (results / "python-bench.json").write_text(json.dumps(runs, indent=1))

    lines = ["", "The korobot module against the C++ host doing the same work: medians over the rounds;",
             "ratio = median of the rounds' Python / C++, spread = lowest-highest ratio of a single round;",
             "a busy thread takes a processor on both sides, and on the Python side holds the GIL in turn",
             f"  {'case':72} {'Python':>10} {'C++':>10} {'ratio':>7}  {'spread':>11}  rounds"]
    for name, cpp_args, _, _, key, unit, better in CASES:
        source = name if cpp_args is not None else next(c[0] for c in CASES if c[1] is not None and c[4] != key
                                                         and c[0].split(",")[0] == name.split(",")[0])
        py = [r[source]["python"][key] for r in runs]
        cpp = [r[source]["cpp"][key] for r in runs]
        ratios = [p / c for p, c in zip(py, cpp) if c > 0]
        lines.append(f"  {name:72} {show(statistics.median(py), unit):>10} {show(statistics.median(cpp), unit):>10} "
                     f"{statistics.median(ratios):6.2f}x  {min(ratios):.2f}-{max(ratios):.2f}  {len(ratios)}"
                     f"  ({better} is better)")
    # The same module with and without the thread that holds the GIL.
    alone = [r["play at 1 kHz, worst lateness"]["python"]["worst_lateness_us"] for r in runs]
    busy = [r[CASES[3][0]]["python"]["worst_lateness_us"] for r in runs]
    ratios = [b / a for a, b in zip(alone, busy) if a > 0]
    lines.append(f"  {'play at 1 kHz, Python: with the GIL-holding thread / without':72} "
                 f"{show(statistics.median(busy), 'us'):>10} {show(statistics.median(alone), 'us'):>10} "
                 f"{statistics.median(ratios):6.2f}x  {min(ratios):.2f}-{max(ratios):.2f}  {len(ratios)}"
                 f"  (with / without)")
    flood = [r["limb reports taken per second under a flood"]["python"]["dropped_per_s"] for r in runs]
    lines.append(f"  the Python side's queue dropped {statistics.median(flood) / 1000:.1f} k/s meanwhile (median)")
    text = "\n".join(lines) + "\n"
    (results / "python-bench.txt").write_text(text)
    print(text, end="")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        python_side(sys.argv[2], sys.argv[3:])
    else:
        main()
