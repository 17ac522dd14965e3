"""korobot.Error's codes with no controller listening: every call before
start is refused by the kit with -16, and start runs out of time with -1000
and leaves the kit stopped."""

import numpy as np
import pytest

import korobot

CALLS = [
    ("GetCurPV", lambda m: m.get_cur_pv(1)),
    ("GetCurPV", lambda m: m.get_joint_count(2)),
    ("BeginPV", lambda m: m.begin_pv(1, 10)),
    ("PushPV", lambda m: m.push_pv(1, 0, [0.0] * 7)),
    ("EndPV", lambda m: m.end_pv(6, wait=True)),
    ("BeginPV", lambda m: m.play(1, np.zeros((5, 7)))),
    ("SetFingerPos", lambda m: m.set_finger_pos(True, [0.0] * 7)),
    ("GetFingerPos", lambda m: m.get_finger_pos(False)),
    ("EmergencyStop", lambda m: m.emergency_stop(1)),
    ("EmergencyStop", lambda m: m.emergency_stop_hand(2)),
    ("QueryMovementJoint", lambda m: m.emergency_stop_joint(1, 1)),
    ("QueryCtrlMovement", lambda m: m.query_ctrl_movement()),
    ("QueryMovementJoint", lambda m: m.query_movement_joint(3, 1)),
]


@pytest.mark.parametrize("call_name, call", CALLS, ids=[f"{i}-{c[0]}" for i, c in enumerate(CALLS)])
def test_every_call_before_start_raises_minus_16(call_name, call):
    robot = korobot.Machine()
    with pytest.raises(korobot.Error) as raised:
        call(robot)
    error = raised.value
    assert (error.code, error.call) == (-16, call_name)
    # The kit's code and text, then what to do.
    assert error.text.startswith('"参数为空指针" (null pointer argument): this korobot.Machine is not started: '
                                 'call start() first')
    assert str(error) == f"{call_name} answered -16: {error.text}"
    assert isinstance(error, Exception)


def test_what_needs_no_controller_answers_without_one():
    robot = korobot.Machine()
    assert robot.latest(1) is None
    assert robot.get_report(timeout=0) is None
    assert list(robot.reports(timeout=0.05)) == []
    assert robot.query_hand_movement_joint(2) is None
    assert (robot.dropped, robot.callback_dropped, robot.queue_size) == (0, 0, 4096)
    robot.stop()  # never started: nothing to do


def test_start_without_a_controller_runs_out_of_time_and_leaves_the_kit_stopped():
    robot = korobot.Machine()
    with pytest.raises(korobot.Error) as raised:
        robot.start(timeout=0.3)
    assert (raised.value.code, raised.value.call) == (-1000, "Start")
    assert "应用超时" in raised.value.text
    # The kit gives texts only while its library runs.
    assert korobot.get_error_code(-1000) is None
    # Nothing holds the process's one machine any more.
    other = korobot.Machine()
    with pytest.raises(korobot.Error) as raised:
        other.start(timeout=0.0)
    assert raised.value.code == -1000


def test_error_carries_a_controllers_own_code():
    error = korobot.Error(-20, korobot.error_text(-20), "BeginPV")
    assert error.code == -20 and error.call == "BeginPV" and "Profile.ini" in error.text
    assert korobot.error_text(-1234) == "the controller's own code"
    with pytest.raises(korobot.Error):
        raise error


def test_other_threads_run_while_start_waits():
    import threading
    import time

    ran, stop = [], threading.Event()

    def note():
        while not stop.is_set():
            ran.append(time.monotonic())
            time.sleep(0.001)

    robot = korobot.Machine()
    thread = threading.Thread(target=note)
    thread.start()
    began = time.monotonic()
    try:
        with pytest.raises(korobot.Error):
            robot.start(timeout=1.0)
    finally:
        ended = time.monotonic()
        stop.set()
        thread.join()
    # The other thread went on while start waited: it held no GIL.
    assert len([t for t in ran if began < t < ended]) > 10
