# The README's host in Python: starts the kit (which enables every motor),
# swings every joint of arm 1 by up to 0.1 rad from where it stands and back
# in one second, twice (once by play, once from a loop of its own), reads
# the arm back and stops, also when a call raises korobot.Error.
import numpy as np
import korobot

ARM = 1  # limb type 1 is an arm; which side it is on is the controller's numbering
RATE_HZ = 100.0  # points a second
t = np.arange(100)[:, None] / RATE_HZ  # one second of points
w = 2.0 * np.pi / 0.99

with korobot.Machine() as robot:  # start(timeout=30.0) here, stop() at the end
    start, _ = robot.get_cur_pv(ARM)
    ones = np.ones_like(start)
    swing = start + 0.05 * (1.0 - np.cos(w * t)) * ones
    speed = 0.05 * w * np.sin(w * t) * ones
    accel = 0.05 * w * w * np.cos(w * t) * ones
    # A trajectory known ahead: play paces it on a clock in C++.
    result = robot.play(ARM, swing, speed, accel, rate_hz=RATE_HZ)
    # A loop of one's own computes each point as it goes; the block closes
    # the stream (EndPV) however it ends, Ctrl-C and a raise included.
    rate = korobot.Rate(RATE_HZ)
    late = 0.0
    with robot.stream(ARM, 100) as stream:
        for i in range(100):
            a = w * i / RATE_HZ
            stream.push(start + 0.05 * (1.0 - np.cos(a)) * ones, 0.05 * w * np.sin(a) * ones)
            late = max(late, rate.sleep())  # how late this point's slot was
    positions, _ = robot.get_cur_pv(ARM)
    report = robot.latest(ARM)  # None until the controller's first report
reported = "none" if report is None else f"{report.positions[0]:.4f} rad"
print(f"arm 1, joint 1: read back {positions[0]:.4f} rad, last report {reported}")
print(f"play: {result.points} points, worst lateness {result.worst_lateness * 1000:.2f} ms")
print(f"own loop: 100 points, worst lateness {late * 1000:.2f} ms; done")
