"""Plays a swing on arm 1 and plots, for each joint, the commanded against
the reported position over time, and below them every joint's tracking
error (reported minus commanded at each report's time), into a PNG
(tracking.png, or the path given). It prints and titles the lag: the time
shift that best lays the reported positions onto the commanded ones. Start
the simulated controller first, or mind the README's words on a robot: this
enables every motor and moves every joint of arm 1 by up to 0.2 rad from
where it stands."""

import sys
import time

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

import korobot  # noqa: E402

ARM = 1
RATE_HZ = 200.0
SECONDS = 2.0
# The shifts tried for the lag, in seconds: the reports' 20 ms period and
# the link's delay fit well inside.
SHIFTS = np.arange(-0.1, 0.3, 0.0005)

FloatArray = npt.NDArray[np.float64]


def commanded_at(times: FloatArray, slots: FloatArray, swing: FloatArray) -> FloatArray:
    """The commanded position of each joint at the given times: between two
    slots the line between their points; before the first slot the arm
    holds the first point, after the last slot the last one."""
    return np.column_stack([np.interp(times, slots, swing[:, j]) for j in range(swing.shape[1])])


def lag_of(times: FloatArray, reported: FloatArray, slots: FloatArray, swing: FloatArray) -> float:
    """The shift that makes reported(t) and commanded(t - shift) closest,
    in the least-squares sense over every report and joint."""
    costs = [float(np.mean((reported - commanded_at(times - s, slots, swing)) ** 2)) for s in SHIFTS]
    return float(SHIFTS[int(np.argmin(costs))])


def main(path: str) -> None:
    slots = np.arange(int(SECONDS * RATE_HZ)) / RATE_HZ
    reports: list[korobot.Report] = []
    with korobot.Machine() as robot:
        start, _ = robot.get_cur_pv(ARM)
        joints = len(start)
        # Each joint its own amplitude, so the curves stay apart.
        scale = np.arange(1, joints + 1) / joints
        swing = start + 0.2 * np.sin(np.pi * slots[:, None] / SECONDS) ** 2 * scale
        robot.on_report(lambda report: reports.append(report) if report.limb == ARM else None)
        # Reports carry time.monotonic()'s clock; play's slots start about here.
        t_play = time.monotonic()
        result = robot.play(ARM, swing, rate_hz=RATE_HZ)
        # The reports that came before play returned are in; the callable
        # is not called once on_report(None) returns.
        robot.on_report(None)
    if not reports:
        raise SystemExit("no report of arm 1 came: nothing to plot")

    times = np.array([r.time for r in reports]) - t_play
    reported = np.array([r.positions for r in reports])
    error = reported - commanded_at(times, slots, swing)
    lag = lag_of(times, reported, slots, swing)
    worst = float(np.max(np.abs(error)))
    print(f"arm {ARM}: lag {lag * 1000:.1f} ms, worst tracking error {worst * 1000:.2f} mrad")

    # Constrained layout fits the panels to the figure: no empty band under
    # the title or along the edges.
    fig, axes = plt.subplots(
        joints + 1, 1, sharex=True, figsize=(8, 1.4 * joints + 2.4), layout="constrained",
        gridspec_kw={"height_ratios": [1.0] * joints + [2.0]})
    for j in range(joints):
        axes[j].plot(slots, swing[:, j], label="commanded")
        axes[j].plot(times, reported[:, j], ".", markersize=3, label="reported")
        axes[j].set_ylabel(f"joint {j + 1}\nrad")
    axes[0].legend(loc="upper right")
    for j in range(joints):
        axes[-1].plot(times, error[:, j] * 1000, ".-", markersize=3, linewidth=0.8, label=f"{j + 1}")
    axes[-1].axhline(0.0, color="grey", linewidth=0.5)
    axes[-1].set_ylabel("reported -\ncommanded\nmrad")
    axes[-1].legend(title="joint", loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize="small")
    axes[-1].set_xlabel("s since play began")
    fig.suptitle(f"arm {ARM}: {result.points} points at {RATE_HZ:.0f} Hz, {len(reports)} reports; "
                 f"reported lags commanded by {lag * 1000:.1f} ms")
    fig.savefig(path, dpi=80)
    print(f"wrote {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tracking.png")
