"""Bad input raises ValueError or TypeError before anything is sent: the
simulated controller, which traces every frame it receives, sees none."""

import math

import numpy as np
import pytest

import korobot
from conftest import Simulator, wait_for

NAN = math.nan
INF = math.inf
GOOD = [0.0] * 7

CASES = [
    # (what is wrong, the call, the exception)
    ("a point longer than the limb", lambda m: m.push_pv(1, 0, [0.0] * 8), ValueError),
    ("an empty point", lambda m: m.push_pv(1, 0, []), ValueError),
    ("velocities of another length", lambda m: m.push_pv(1, 0, GOOD, velocities=[0.0] * 6), ValueError),
    ("accelerations of another length", lambda m: m.push_pv(1, 0, GOOD, accelerations=[0.0] * 8), ValueError),
    ("a point of two dimensions", lambda m: m.push_pv(1, 0, [GOOD]), ValueError),
    ("NaN in a position", lambda m: m.push_pv(1, 0, [NAN] + GOOD[1:]), ValueError),
    ("infinity in a velocity", lambda m: m.push_pv(1, 0, GOOD, velocities=[0.0] * 6 + [INF]), ValueError),
    ("-infinity in an acceleration", lambda m: m.push_pv(1, 0, GOOD, accelerations=[-INF] * 7), ValueError),
    ("text for positions", lambda m: m.push_pv(1, 0, "abc"), TypeError),
    ("None for positions", lambda m: m.push_pv(1, 0, None), TypeError),
    ("a negative value", lambda m: m.push_pv(1, -1, GOOD), TypeError),
    ("limb 0", lambda m: m.push_pv(0, 0, GOOD), ValueError),
    ("limb 7", lambda m: m.begin_pv(7, 1), ValueError),
    ("limb -1", lambda m: m.end_pv(-1), ValueError),
    ("limb 255", lambda m: m.get_cur_pv(255), ValueError),
    ("a limb as text", lambda m: m.get_cur_pv("1"), TypeError),
    ("limb 9 for latest", lambda m: m.latest(9), ValueError),
    ("limb 0 for a stop", lambda m: m.emergency_stop(0), ValueError),
    ("joint 0 for a stop", lambda m: m.emergency_stop_joint(1, 0), ValueError),
    ("a joint the arm has not", lambda m: m.emergency_stop_joint(1, 8), ValueError),
    ("hand 3 for a stop", lambda m: m.emergency_stop_hand(3), ValueError),
    ("hand 0", lambda m: m.query_hand_movement_joint(0), ValueError),
    ("a negative count", lambda m: m.begin_pv(1, -1), ValueError),
    ("a count above 32 bits", lambda m: m.begin_pv(1, 2**31), ValueError),
    ("a trajectory wider than the limb", lambda m: m.play(1, np.zeros((3, 8))), ValueError),
    ("a trajectory of one dimension", lambda m: m.play(1, np.zeros(7)), ValueError),
    ("a trajectory without points", lambda m: m.play(1, np.zeros((0, 7))), ValueError),
    ("NaN in the last point", lambda m: m.play(1, np.vstack([np.zeros((4, 7)), [[NAN] * 7]])), ValueError),
    ("play's velocities of another shape", lambda m: m.play(1, np.zeros((3, 7)), np.zeros((2, 7))), ValueError),
    ("infinity in play's accelerations", lambda m: m.play(1, np.zeros((2, 7)), None, np.full((2, 7), INF)),
     ValueError),
    ("a rate of 0", lambda m: m.play(1, np.zeros((2, 7)), rate_hz=0.0), ValueError),
    ("a rate of NaN", lambda m: m.play(1, np.zeros((2, 7)), rate_hz=NAN), ValueError),
    ("six finger values", lambda m: m.set_finger_pos(True, [0.0] * 6), ValueError),
    ("NaN in a finger value", lambda m: m.set_finger_pos(False, [NAN] + [0.0] * 6), ValueError),
    ("infinity in a finger value", lambda m: m.set_finger_pos(False, [INF] * 7), ValueError),
    ("a negative start time-out", lambda m: m.start(timeout=-1.0), ValueError),
    ("a negative queue time-out", lambda m: m.get_report(timeout=-1.0), ValueError),
    ("a report callable that is none", lambda m: m.on_report(5), TypeError),
]


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    sim = Simulator(tmp_path_factory.mktemp("traced"), verbose=True)
    robot = korobot.Machine()
    robot.start(timeout=30.0)
    yield sim, robot
    robot.stop()
    sim.close()


def _sentinel_frames(sim, robot):
    """The frames a known call adds: one read of hand 1's fingers."""
    before = len(sim.frames())
    robot.get_finger_pos(False)
    wait_for(lambda: len(sim.frames()) > before, "the sentinel's frame")
    return sim.frames()[before:]


@pytest.mark.parametrize("what, call, error", CASES, ids=[c[0] for c in CASES])
def test_bad_input_raises_and_sends_nothing(traced, what, call, error):
    sim, robot = traced
    _sentinel_frames(sim, robot)
    before = len(sim.frames())
    with pytest.raises(error):
        call(robot)
    after = _sentinel_frames(sim, robot)
    # The sentinel's read answered after every frame sent before it.
    assert len(sim.frames()) - before == len(after) == 1, f"{what}: sent {sim.frames()[before:]}"
    assert " sub 2002 " in after[0] and " group 1 motor 8 " in after[0]
