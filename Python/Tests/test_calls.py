"""Each call of korobot.Machine against the simulated controller, which
moves a joint to each point as it arrives and reads finger values back as
written."""

import math
import textwrap
import threading
import time

import numpy as np
import pytest

import korobot
from conftest import Simulator, run_python, wait_for

ARM = 1
# Points go out as single-precision degrees and come back as radians.
TOLERANCE = 1e-5


def test_get_cur_pv_returns_new_float64_arrays_one_value_per_joint(machine):
    count = machine.get_joint_count(ARM)
    positions, velocities = machine.get_cur_pv(ARM)
    assert count == 7
    for array in (positions, velocities):
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.shape == (count,)
    positions[:] = 5.0
    assert not np.allclose(machine.get_cur_pv(ARM)[0], 5.0)


def test_a_pushed_point_is_where_the_limb_reads_back(machine):
    machine.begin_pv(ARM, 2)
    machine.push_pv(ARM, 0, [0.1] * 7)
    machine.push_pv(ARM, 1, (0.2, -0.3), velocities=[0.0, 0.0], accelerations=np.zeros(2))
    machine.end_pv(ARM, wait=False)
    positions, _ = machine.get_cur_pv(ARM)
    np.testing.assert_allclose(positions, [0.2, -0.3, 0.1, 0.1, 0.1, 0.1, 0.1], atol=TOLERANCE)


def test_a_raw_point_is_taken_as_degrees(machine):
    machine.begin_pv(ARM, 1)
    machine.push_pv(ARM, 7, np.full(7, 180.0), raw=True)
    machine.end_pv(ARM)
    np.testing.assert_allclose(machine.get_cur_pv(ARM)[0], math.pi, atol=TOLERANCE)


def test_play_sends_every_point_and_ends_at_the_last(machine):
    start, _ = machine.get_cur_pv(ARM)
    phase = np.linspace(0.0, 2.0 * np.pi, 120)[:, None]
    swing = start + 0.2 * np.sin(phase / 2.0) * np.arange(1, 8) / 7.0
    result = machine.play(ARM, swing, rate_hz=500.0)
    assert isinstance(result, korobot.PlayResult)
    assert result.points == 120
    assert result.worst_lateness >= 0.0 and 0 <= result.late <= 120
    np.testing.assert_allclose(machine.get_cur_pv(ARM)[0], swing[-1], atol=TOLERANCE)


def test_a_failing_point_ends_play_with_its_code(machine, monkeypatch, tmp_path):
    # Stopping on another thread makes the point in flight answer -7 and
    # every later call -16: play raises the failing point's code.
    import threading

    threading.Timer(0.3, machine.stop).start()
    with pytest.raises(korobot.Error) as raised:
        machine.play(ARM, np.zeros((100000, 7)), rate_hz=1000.0)
    assert raised.value.code in (-7, -16)
    assert raised.value.call.startswith("PushPV (point ")


def test_finger_values_read_back_as_set(machine):
    for left, values in ((True, [10.0, 20.5, 30.0, 40.0, 50.0, 60.0, 70.0]), (False, np.arange(7.0))):
        machine.set_finger_pos(left, values)
        read = machine.get_finger_pos(left)
        assert read.dtype == np.float64
        np.testing.assert_allclose(read, values, atol=0.05)
    machine.set_finger_pos(False, [1.0] * 7, wait=False)


def test_every_stop_is_taken(machine):
    machine.emergency_stop(ARM)
    machine.emergency_stop_joint(ARM, 3)
    machine.emergency_stop_hand(1)
    machine.emergency_stop_hand(2)


def test_devices_answer_and_raise_the_kits_code_once_stopped(machine):
    joint = machine.query_movement_joint(ARM, 2)
    hand = machine.query_hand_movement_joint(2)
    control = machine.query_ctrl_movement()
    assert joint.get_robot_joint_type() == 2 and joint.get_name()
    assert len(joint.get_properties()) == 3
    joint.enable(True)
    assert joint.is_enable()
    joint.set_speed(10.0)
    assert joint.get_speed() == pytest.approx(10.0)
    assert hand.get_hand_type() == 2 and hand.get_finger_count() == 7
    hand.set_absolute_position([1, 2, 3, 4, 5, 6, 7])
    assert hand.get_absolute_position() == [1, 2, 3, 4, 5, 6, 7]
    assert control.get_version_code() == 1
    assert machine.query_movement_joint(ARM, 9) is None

    machine.stop()
    for call in (joint.get_absolute_position, hand.get_absolute_position, control.get_status):
        with pytest.raises(korobot.Error) as raised:
            call()
        assert raised.value.code in (-7, -16)
    assert machine.query_hand_movement_joint(1) is None


def test_latest_holds_the_last_report_of_each_limb(machine):
    before = time.monotonic()
    wait_for(lambda: machine.latest(ARM) is not None and machine.latest(ARM).time > before, "a report of arm 1")
    first = machine.latest(ARM)
    assert first.limb == ARM and first.positions.dtype == np.float64 and first.positions.shape == (7,)
    assert first.velocities.shape == (7,)
    assert before < first.time <= time.monotonic()
    wait_for(lambda: machine.latest(ARM).count > first.count, "a later report of arm 1")
    assert machine.latest(ARM).time >= first.time


def test_the_queue_hands_out_reports_in_order(machine):
    reports = [machine.get_report(timeout=30.0) for _ in range(24)]
    assert None not in reports
    for limb in range(1, 7):
        counts = [r.count for r in reports if r.limb == limb]
        assert counts == sorted(counts)
    assert [r.time for r in reports] == sorted(r.time for r in reports)
    taken = [r for _, r in zip(range(6), machine.reports(timeout=30.0))]
    assert len(taken) == 6 and taken[0].time >= reports[-1].time


def test_a_full_queue_drops_the_oldest_and_counts_them(simulator):
    robot = korobot.Machine(queue_size=3)
    robot.start()
    wait_for(lambda: robot.dropped > 0, "a dropped report")
    robot.stop()  # no report comes after this
    kept = list(robot.reports(timeout=0))
    assert len(kept) == 3
    # The newest are the ones kept: the last is the last report of its limb.
    assert kept[-1].count == robot.latest(kept[-1].limb).count


def test_a_second_machine_cannot_start_while_one_runs(machine):
    other = korobot.Machine()
    with pytest.raises(RuntimeError, match="another korobot.Machine is started"):
        other.start(timeout=5.0)
    other.stop()  # not started: leaves the running one alone
    machine.get_cur_pv(ARM)
    machine.stop()
    other.start(timeout=30.0)
    other.get_cur_pv(ARM)
    other.stop()


def test_start_on_a_started_machine_answers_at_once_and_keeps_it_started(machine):
    # As the kit's Start answers 0 while running: nothing is redone, and a
    # time-out too short for a start costs nothing.
    machine.start(timeout=0.0)
    assert machine.get_joint_count(ARM) == 7
    other = korobot.Machine()
    with pytest.raises(RuntimeError, match="another korobot.Machine is started"):
        other.start(timeout=0.0)
    machine.stop()
    with pytest.raises(korobot.Error) as raised:
        machine.get_joint_count(ARM)
    assert raised.value.code == -16


def test_a_failing_start_leaves_a_concurrent_start_of_the_machine_alone(tmp_path):
    # No controller yet: the first start waits for one. A second start of
    # the same machine runs out of time meanwhile; the first must still come
    # up once the controller is there, and keep the process's one machine.
    robot = korobot.Machine()
    outcome = []

    def first():
        while True:
            try:
                robot.start(timeout=120.0)
                outcome.append("started")
            except RuntimeError:
                continue  # the probe below held the process's machine for a moment
            except korobot.Error as error:
                outcome.append(error.code)
            return

    starter = threading.Thread(target=first)
    starter.start()
    probe = korobot.Machine()

    def first_owns_the_kit():
        try:
            probe.start(timeout=0.0)
        except RuntimeError:
            return True
        except korobot.Error:
            pass  # the probe's own start ran out of time: not yet
        return False

    sim = None
    try:
        wait_for(first_owns_the_kit, "the first start to take the machine")
        with pytest.raises(korobot.Error) as raised:
            robot.start(timeout=0.0)
        assert raised.value.code == -1000
        sim = Simulator(tmp_path)
        starter.join(150)
        assert outcome == ["started"]
        assert robot.get_joint_count(ARM) == 7
        with pytest.raises(RuntimeError, match="another korobot.Machine is started"):
            probe.start(timeout=0.0)
    finally:
        robot.stop()
        starter.join(150)
        if sim is not None:
            sim.close()


def test_the_kits_texts_are_those_error_carries_without_a_kit(simulator):
    codes = [0, -2, -6, -7, -9, -12, -16, -17, -18, -20, -1000]
    stopped = {code: korobot.error_text(code) for code in codes}
    assert korobot.get_error_code(-7) is None
    with korobot.Machine() as robot:
        for code in codes:
            assert korobot.error_text(code) == stopped[code]
            assert '"' + korobot.get_error_code(code) + '"' in stopped[code]
        assert robot.get_joint_count(ARM) == 7


def test_a_motor_left_out_of_profile_ini_raises_the_kits_code(simulator, tmp_path):
    # Every motor but the head's limb motor (255 of group 3): start succeeds,
    # the head's streams answer -20. In a process of its own: the kit keeps
    # a restriction it has read for later starts of the process.
    motors = [(g, m) for g, n in ((1, 7), (2, 7), (3, 2), (4, 3), (5, 4), (6, 4)) for m in range(1, n + 1)]
    motors += [(1, 8), (2, 8)] + [(g, 255) for g in (1, 2, 4, 5, 6)]
    lines = ["[Global]", "EnableMotorInfo=1", f"MotorCount={len(motors)}"]
    for i, (group, motor) in enumerate(motors):
        lines += [f"[Motor{i}]", f"GroupId={group}", f"MotorId={motor}"]
    (tmp_path / "Profile.ini").write_text("\n".join(lines) + "\n")
    result = run_python(textwrap.dedent("""
        import korobot
        with korobot.Machine() as robot:
            robot.begin_pv(1, 1)
            robot.end_pv(1)
            try:
                robot.begin_pv(3, 1)
            except korobot.Error as error:
                print(error.code, error.call, "不支持" in error.text, "Profile.ini" in error.text)
    """), cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "-20 BeginPV True True\n", "")
