# The README's host in Python: starts the kit (which enables every motor),
# plays a one-second swing of 0.1 rad on every joint of arm 1 from where it
# stands, reads the arm back and stops, also when a call raises korobot.Error.
import numpy as np
import korobot

ARM = 1  # limb type 1 is an arm; which side it is on is the controller's numbering
t = np.arange(100)[:, None] / 100.0  # one second of points at 100 Hz
w = 2.0 * np.pi / 0.99

with korobot.Machine() as robot:  # start(timeout=30.0) here, stop() at the end
    start, _ = robot.get_cur_pv(ARM)
    ones = np.ones_like(start)
    swing = start + 0.05 * (1.0 - np.cos(w * t)) * ones
    speed = 0.05 * w * np.sin(w * t) * ones
    accel = 0.05 * w * w * np.cos(w * t) * ones
    result = robot.play(ARM, swing, speed, accel, rate_hz=100.0)
    positions, _ = robot.get_cur_pv(ARM)
    report = robot.latest(ARM)
print(f"arm 1, joint 1: read back {positions[0]:.4f} rad, last report {report.positions[0]:.4f} rad")
print(f"{result.points} points, worst lateness {result.worst_lateness * 1000:.2f} ms; done")
