"""Bad input raises ValueError or TypeError before anything is sent: the
simulated controller, which traces every frame it receives, sees none."""

import math

import numpy as np
import pytest

import korobot
from conftest import Simulator, run_python, wait_for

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
    ("a negative value", lambda m: m.push_pv(1, -1, GOOD), ValueError),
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
    # A bool takes True or False only: a hand number given as left would
    # pick the other hand (1 is the right one).
    ("hand 1 given as left", lambda m: m.set_finger_pos(1, GOOD), TypeError),
    ("0 given as left", lambda m: m.set_finger_pos(0, GOOD), TypeError),
    ("None given as left", lambda m: m.get_finger_pos(None), TypeError),
    ("2 given as left to read", lambda m: m.get_finger_pos(2), TypeError),
    ("1 given as wait of the fingers", lambda m: m.set_finger_pos(False, GOOD, wait=1), TypeError),
    ("1.0 given as raw", lambda m: m.push_pv(1, 0, GOOD, raw=1.0), TypeError),
    ("None given as raw", lambda m: m.push_pv(1, 0, GOOD, raw=None), TypeError),
    ("1 given as end_pv's wait", lambda m: m.end_pv(1, 1), TypeError),
    ("1 given as a joint's enable", lambda m: m.query_movement_joint(1, 1).enable(1), TypeError),
    ("0 given as a hand's enable", lambda m: m.query_hand_movement_joint(1).enable(0), TypeError),
    ("1 given as a hand's wait", lambda m: m.query_hand_movement_joint(1).set_absolute_position([0] * 7, 1),
     TypeError),
    ("0 given to enable_debug_mode", lambda m: korobot.enable_debug_mode(0), TypeError),
    # Numbers only: numpy would read text as numbers and send a masked
    # array's hidden data.
    ("a list of text", lambda m: m.push_pv(1, 0, ["0.0"] * 7), TypeError),
    ("a list of bytes", lambda m: m.push_pv(1, 0, [b"0"] * 7), TypeError),
    ("a list of numbers and one text", lambda m: m.push_pv(1, 0, GOOD[1:] + ["1"]), TypeError),
    ("bytes for positions", lambda m: m.push_pv(1, 0, b"\0" * 7), TypeError),
    ("a tuple of text for velocities", lambda m: m.push_pv(1, 0, GOOD, velocities=("0",) * 7), TypeError),
    ("a masked array", lambda m: m.push_pv(1, 0, np.ma.masked_array(GOOD, mask=[True] + [False] * 6)),
     TypeError),
    ("a masked array with nothing masked", lambda m: m.push_pv(1, 0, np.ma.masked_array(GOOD)), TypeError),
    ("an object array of text", lambda m: m.push_pv(1, 0, np.array(["0"] * 7, dtype=object)), TypeError),
    ("a list holding None", lambda m: m.push_pv(1, 0, GOOD[1:] + [None]), TypeError),
    ("an array of bools", lambda m: m.push_pv(1, 0, np.zeros(7, dtype=bool)), TypeError),
    ("an array of complex numbers", lambda m: m.push_pv(1, 0, np.zeros(7, dtype=complex)), TypeError),
    ("a trajectory of text", lambda m: m.play(1, [["0"] * 7] * 2), TypeError),
    ("a masked trajectory", lambda m: m.play(1, np.ma.zeros((2, 7))), TypeError),
    ("rows of different lengths", lambda m: m.play(1, [GOOD, GOOD[1:]]), ValueError),
    ("finger values as text", lambda m: m.set_finger_pos(False, ["1"] * 7), TypeError),
    ("a hand's positions as text", lambda m: m.query_hand_movement_joint(1).set_absolute_position("0000000"),
     TypeError),
    ("a hand's positions as floats", lambda m: m.query_hand_movement_joint(1).set_absolute_position(GOOD),
     TypeError),
    ("a hand's position out of range", lambda m: m.query_hand_movement_joint(1).set_absolute_position(
        [0] * 6 + [2**15]), ValueError),
    # Each argument's type and range, named.
    ("limb 1.0", lambda m: m.get_cur_pv(1.0), TypeError),
    ("limb 2**40", lambda m: m.push_pv(2**40, 0, GOOD), ValueError),
    ("limb None", lambda m: m.emergency_stop(None), TypeError),
    ("limb True", lambda m: m.begin_pv(True, 1), TypeError),
    ("a value of 2**64", lambda m: m.push_pv(1, 2**64, GOOD), ValueError),
    ("a value as a float", lambda m: m.push_pv(1, 1.0, GOOD), TypeError),
    ("a count as a float", lambda m: m.begin_pv(1, 3.0), TypeError),
    ("joint 1.0", lambda m: m.query_movement_joint(1, 1.0), TypeError),
    ("hand True", lambda m: m.emergency_stop_hand(True), TypeError),
    ("a report interval below 0", lambda m: m.query_ctrl_movement().set_callback_interval(-1), ValueError),
    ("a report interval above 32 bits", lambda m: m.query_ctrl_movement().set_callback_interval(2**32),
     ValueError),
    ("a joint's speed as text", lambda m: m.query_movement_joint(1, 1).set_speed("1"), TypeError),
    ("a queue of 0", lambda m: korobot.Machine(queue_size=0), ValueError),
    ("a queue of -1", lambda m: korobot.Machine(-1), ValueError),
    ("a queue of 2**40", lambda m: korobot.Machine(2**40), ValueError),
    ("a start time-out of NaN", lambda m: m.start(timeout=NAN), ValueError),
    ("a start time-out as text", lambda m: m.start(timeout="1"), TypeError),
    ("a queue time-out of NaN", lambda m: m.get_report(timeout=NAN), ValueError),
    ("a queue time-out as text", lambda m: m.get_report("1"), TypeError),
    ("a negative time-out of reports", lambda m: m.reports(timeout=-1.0), ValueError),
]

# What each wrong type says: the argument's name and what it takes, not
# pybind11's list of overloads.
MESSAGES = [
    (lambda m: m.set_finger_pos(1, GOOD), "left takes True or False, got int"),
    (lambda m: m.get_cur_pv(1.0), "limb takes an int, got float"),
    (lambda m: m.push_pv(2**40, 0, GOOD), "limb must be 1 to 6"),
    (lambda m: m.push_pv(1, -1, GOOD), "value must be 0 to 2**64 - 1, got -1"),
    (lambda m: m.push_pv(1, 0, ["0.0"] * 7), "positions takes numbers"),
    (lambda m: korobot.Machine(queue_size=-1), "queue_size must be 1 to"),
    (lambda m: m.get_report("1"), "timeout takes a number, got str"),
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


@pytest.mark.parametrize("call, message", MESSAGES, ids=[m[1] for m in MESSAGES])
def test_a_wrong_argument_is_named_with_what_it_takes(traced, call, message):
    _, robot = traced
    with pytest.raises((TypeError, ValueError)) as raised:
        call(robot)
    assert message in str(raised.value)
    assert "incompatible function arguments" not in str(raised.value)


# Any numeric dtype, lists and tuples of ints and floats, numpy scalars in a
# list and object arrays of numbers keep working.
GOOD_POINTS = [
    ("a list of floats", [0.25] * 7),
    ("a tuple of ints", (1,) * 7),
    ("a list of numpy float32 scalars", list(np.full(7, 0.5, dtype=np.float32))),
    ("an int32 array", np.full(7, -1, dtype=np.int32)),
    ("a uint8 array", np.full(7, 1, dtype=np.uint8)),
    ("a float32 array", np.full(7, 0.75, dtype=np.float32)),
    ("a strided float64 array", np.full(14, 0.125)[::2]),
    ("an object array of floats", np.array([0.375] * 7, dtype=object)),
]


def test_numpys_bool_is_a_bool(traced):
    _, robot = traced
    values = np.arange(7.0)
    robot.set_finger_pos(np.bool_(True), values, wait=(np.arange(3) > 1)[2])
    np.testing.assert_allclose(robot.get_finger_pos(np.False_ == np.False_), values, atol=0.05)


@pytest.mark.parametrize("what, point", GOOD_POINTS, ids=[g[0] for g in GOOD_POINTS])
def test_numbers_of_any_numeric_type_are_sent_as_they_are(traced, what, point):
    _, robot = traced
    robot.begin_pv(1, 1)
    robot.push_pv(1, 0, point)
    robot.end_pv(1)
    np.testing.assert_allclose(robot.get_cur_pv(1)[0], np.asarray(point, dtype=float), atol=1e-5)



# A machine not started: no report ever comes, so only the time-out can
# end the wait. os._exit leaves the waiting thread as it is.
WAIT_WITHOUT_REPORTS = """
import os, threading
import korobot
robot = korobot.Machine()
returned = threading.Event()
def wait():
    CALL
    returned.set()
threading.Thread(target=wait, daemon=True).start()
print("returned" if returned.wait(1.0) else "waiting", flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("call", ["robot.get_report(timeout=1e10)", "robot.get_report(timeout=1e300)",
                                  "next(robot.reports(timeout=1e10), None)", "robot.get_report(timeout=INF)"])
def test_a_time_out_past_the_clocks_range_is_waited_for(call):
    # Past about 9.2e9 s the steady clock's nanoseconds overflow: a wait
    # whose end wrapped into the past gave None after one 50 ms slice.
    result = run_python(WAIT_WITHOUT_REPORTS.replace("CALL", call.replace("INF", "float('inf')")))
    assert result.stdout.strip() == "waiting", result.stderr
