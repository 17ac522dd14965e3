"""Plays a swing on arm 1 and plots, for each joint, the commanded against
the reported position over time, into a PNG (tracking.png, or the path
given). Start the simulated controller first, or mind the README's words on
a robot: this enables every motor and moves every joint of arm 1 by up to
0.2 rad from where it stands."""

import sys
import time

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import korobot  # noqa: E402

ARM = 1
RATE_HZ = 200.0
SECONDS = 2.0


def main(path):
    t = np.arange(int(SECONDS * RATE_HZ))[:, None] / RATE_HZ
    reports = []
    with korobot.Machine() as robot:
        start, _ = robot.get_cur_pv(ARM)
        joints = np.arange(1, len(start) + 1)
        # Each joint its own amplitude, so the curves stay apart.
        swing = start + 0.2 * np.sin(np.pi * t / SECONDS) ** 2 * joints / len(joints)
        robot.on_report(lambda report: reports.append(report) if report.limb == ARM else None)
        # Reports carry time.monotonic()'s clock; play's slots start about here.
        t_play = time.monotonic()
        result = robot.play(ARM, swing, rate_hz=RATE_HZ)
        # The reports that came before play returned are in; the callable
        # is not called once on_report(None) returns.
        robot.on_report(None)
    if not reports:
        raise SystemExit("no report of arm 1 came: nothing to plot")

    reported_t = np.array([r.time for r in reports]) - t_play
    reported = np.array([r.positions for r in reports])
    commanded_t = t[:, 0]
    fig, axes = plt.subplots(len(joints), 1, sharex=True, figsize=(8, 1.6 * len(joints)))
    for j, axis in enumerate(np.atleast_1d(axes)):
        axis.plot(commanded_t, swing[:, j], label="commanded")
        axis.plot(reported_t, reported[:, j], ".", markersize=3, label="reported")
        axis.set_ylabel(f"joint {j + 1}\nrad")
    np.atleast_1d(axes)[0].legend(loc="upper right")
    np.atleast_1d(axes)[-1].set_xlabel("s")
    fig.suptitle(f"arm {ARM}: {result.points} points at {RATE_HZ:.0f} Hz, {len(reports)} reports")
    fig.savefig(path, dpi=80)
    print(f"wrote {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tracking.png")
