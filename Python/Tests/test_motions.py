"""Motions and what stops them: play and Motion paced on the module's own
thread, several limbs on one clock, streams for a loop of one's own, Rate,
and Ctrl-C, stop, emergency stops and the exit each ending a motion at
once with its stream closed. The simulated controller traces every frame
it receives, so each test reads what went out, in order."""

import _thread
import json
import math
import textwrap
import threading
import time
import types

import numpy as np
import pytest

import korobot
from conftest import Simulator, run_python, wait_for

BEGIN, PUSH, LIMB_STOP, END = 204, 201, 203, 205
# Points go out as single-precision degrees and come back as radians.
TOLERANCE = 1e-5
# What "at once" is held to here; the figures themselves are measured apart.
PROMPT = 2.0


def commands(sim, limb):
    """(sub-command, motor) of each limb command (command 1) of a limb, in
    the order the controller received them."""
    found = []
    for line in sim.frames():
        words = line.split()
        fields = dict(zip(words[1::2], words[2::2]))
        if fields.get("cmd") == "1" and fields.get("group") == str(limb):
            found.append((int(fields["sub"]), int(fields["motor"])))
    return found


def stream_frames(sim, limb):
    """The limb's stream frames and stops: BeginPV, PushPV, EndPV, the limb's stop."""
    return [sub for sub, _ in commands(sim, limb) if sub in (BEGIN, PUSH, END, LIMB_STOP)]


def assert_closed_after(sim, limb, points):
    """BeginPV, exactly `points` points, EndPV, and no point after that."""
    wait_for(lambda: END in stream_frames(sim, limb), f"the EndPV of limb {limb}")
    frames = stream_frames(sim, limb)
    assert frames[:points + 2] == [BEGIN] + [PUSH] * points + [END], frames[:8]
    assert PUSH not in frames[points + 2:]


@pytest.fixture
def traced(tmp_path):
    sim = Simulator(tmp_path, verbose=True)
    robot = korobot.Machine()
    robot.start(timeout=30.0)
    yield robot, sim
    robot.stop()
    sim.close()


def _later(seconds, action):
    """Runs action on another thread after a while; returns when it ran."""
    ran = []

    def run():
        ran.append(time.monotonic())
        action()

    timer = threading.Timer(seconds, run)
    timer.start()
    return ran, timer


# A slow rate, whose next slot lies 10 s off, and the default one.
RATES = [(0.1, 5), (1000.0, 100000)]


@pytest.mark.parametrize("rate_hz, points", RATES)
def test_stop_on_another_thread_ends_play_at_once_and_closes_its_stream(traced, rate_hz, points):
    robot, sim = traced
    ran, timer = _later(0.3, robot.stop)
    with pytest.raises(korobot.Error) as raised:
        robot.play(1, np.zeros((points, 7)), rate_hz=rate_hz)
    took = time.monotonic() - ran[0]
    timer.join()
    error = raised.value
    assert took < PROMPT
    assert error.code == -7 and error.call == f"PushPV (point {error.points_sent})"
    assert isinstance(error.result, korobot.PlayResult) and error.result.points == error.points_sent
    assert 1 <= error.points_sent < points
    assert any("Machine.stop()" in note for note in error.__notes__)
    assert_closed_after(sim, 1, error.points_sent)


@pytest.mark.parametrize("rate_hz, points", RATES)
@pytest.mark.parametrize("how", ["play", "Motion.wait"])
def test_ctrl_c_ends_play_at_once_and_closes_its_stream(traced, how, rate_hz, points):
    robot, sim = traced
    trajectory = np.zeros((points, 7))
    ran, timer = _later(0.3, _thread.interrupt_main)
    motion = None
    with pytest.raises(KeyboardInterrupt) as raised:
        if how == "play":
            robot.play(1, trajectory, rate_hz=rate_hz)
        else:
            motion = robot.play(1, trajectory, rate_hz=rate_hz, wait=False)
            motion.wait()
    took = time.monotonic() - ran[0]
    timer.join()
    interrupt = raised.value
    assert took < PROMPT
    assert 1 <= interrupt.points_sent < points and interrupt.result.points == interrupt.points_sent
    if motion is not None:
        wait_for(lambda: motion.done, "the motion's EndPV")
        assert motion.points_sent == interrupt.points_sent
        # Ended by Ctrl-C in its own wait: its result so far, no error.
        assert motion.wait().points == interrupt.points_sent
    assert_closed_after(sim, 1, interrupt.points_sent)


@pytest.mark.parametrize("stop, motor", [(lambda r: r.emergency_stop(1), 255),
                                         (lambda r: r.emergency_stop_joint(1, 3), 3),
                                         (lambda r: r.emergency_stop_hand(1), 8)],
                         ids=["limb", "joint", "hand on the arm"])
def test_an_emergency_stop_ends_a_play_on_another_thread_before_the_motor_stops(traced, stop, motor):
    robot, sim = traced
    outcome = {}
    playing = threading.Event()

    def play():
        try:
            motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
            playing.set()
            motion.wait()
        except korobot.Error as error:
            outcome["error"] = error

    player = threading.Thread(target=play)
    player.start()
    assert playing.wait(30)
    wait_for(lambda: stream_frames(sim, 1).count(PUSH) >= 5, "a few points")
    stop(robot)
    player.join(30)
    error = outcome["error"]
    assert error.code == -7
    assert any("emergency stop of limb 1" in note for note in error.__notes__)
    # The stream's end, then the stop, and no point after either.
    wait_for(lambda: any(m == motor and sub != PUSH for sub, m in commands(sim, 1)[-3:]), "the stop's frame")
    frames = commands(sim, 1)
    end = frames.index((END, 255))
    assert frames[end - error.points_sent:end] == [(PUSH, 255)] * error.points_sent
    assert frames[end + 1][1] == motor and frames[end + 1][0] != PUSH
    assert (PUSH, 255) not in frames[end:]


def test_a_stream_whose_limb_was_stopped_raises_at_its_next_push(traced):
    robot, sim = traced
    with robot.stream(1, 10) as stream:
        stream.push([0.1] * 7)
        robot.emergency_stop(1)
        with pytest.raises(korobot.Error) as raised:
            stream.push([0.2] * 7)
    assert raised.value.code == -7 and raised.value.points_sent == 1
    wait_for(lambda: LIMB_STOP in stream_frames(sim, 1), "the limb's stop")
    assert stream_frames(sim, 1)[-4:] == [BEGIN, PUSH, END, LIMB_STOP]


def _raise_in_block(robot, stream):
    stream.push([0.0] * 7)
    raise ZeroDivisionError


def _ctrl_c_in_block(robot, stream):
    stream.push([0.0] * 7)
    _thread.interrupt_main()
    for _ in range(10**7):  # the interrupt lands between two bytecodes
        pass


def _stop_in_block(robot, stream):
    stream.push([0.0] * 7)
    threading.Thread(target=robot.stop).start()
    while True:
        stream.push([0.0] * 7)


def _end_of_block(robot, stream):
    stream.push([0.0] * 7)


BLOCK_ENDS = [
    ("an exception", _raise_in_block, ZeroDivisionError),
    ("Ctrl-C", _ctrl_c_in_block, KeyboardInterrupt),
    ("stop on another thread", _stop_in_block, korobot.Error),
    ("the block's end", _end_of_block, None),
]


@pytest.mark.parametrize("body, raises", [c[1:] for c in BLOCK_ENDS], ids=[c[0] for c in BLOCK_ENDS])
def test_a_stream_sends_end_pv_however_its_block_ends(traced, body, raises):
    robot, sim = traced
    with pytest.raises(raises) if raises else _nothing():
        with robot.stream(1, 1000) as stream:
            body(robot, stream)
    assert stream.points_sent >= 1
    assert_closed_after(sim, 1, stream.points_sent)
    if raises is not korobot.Error:
        robot.play(1, np.zeros((2, 7)))  # the limb is free again


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_two_limbs_in_one_play_go_out_slot_by_slot(traced):
    robot, sim = traced
    arm_1 = np.linspace(0.0, 0.2, 40)[:, None] * np.ones(7)
    arm_2 = -arm_1[:, :5]
    # Any mapping; a limb's velocities None are zeros.
    results = robot.play(types.MappingProxyType({1: arm_1, 2: arm_2}), velocities={1: np.zeros((40, 7)), 2: None},
                         rate_hz=500.0)
    assert sorted(results) == [1, 2]
    assert all(isinstance(r, korobot.PlayResult) and r.points == 40 for r in results.values())
    fields = [dict(zip(w[1::2], w[2::2])) for w in (line.split() for line in sim.frames())]
    pushes = [int(f["group"]) for f in fields if f.get("cmd") == "1" and f.get("sub") == str(PUSH)]
    assert pushes == [1, 2] * 40
    np.testing.assert_allclose(robot.get_cur_pv(1)[0], arm_1[-1], atol=TOLERANCE)
    np.testing.assert_allclose(robot.get_cur_pv(2)[0][:5], arm_2[-1], atol=TOLERANCE)


SWING = np.linspace(0.0, 0.3, 6)[:, None] * np.arange(1, 8) / 7.0
LAYOUTS = [
    ("float64", lambda a: a),
    ("a view backwards", lambda a: np.ascontiguousarray(a[::-1])[::-1]),
    ("Fortran order", np.asfortranarray),
    ("every other column of a wider array", lambda a: np.repeat(a, 2, axis=1)[:, ::2]),
    ("big-endian", lambda a: a.astype(">f8")),
    ("float32", lambda a: a.astype(np.float32)),
    ("a list of lists", lambda a: a.tolist()),
    ("an object array of numbers", lambda a: a.astype(object)),
]


@pytest.mark.parametrize("layout", [c[1] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_play_sends_the_same_points_whatever_the_arrays_layout_and_type(traced, layout):
    robot, _ = traced
    # Integer radians would be a leap: ints are checked on a small range.
    robot.play(1, layout(SWING), velocities=layout(SWING), rate_hz=1000.0)
    np.testing.assert_allclose(robot.get_cur_pv(1)[0], SWING[-1], atol=TOLERANCE)
    robot.play(1, np.zeros((2, 7), dtype=np.int16), rate_hz=1000.0)
    np.testing.assert_allclose(robot.get_cur_pv(1)[0], 0.0, atol=TOLERANCE)


PAIR = np.zeros((4, 7))
BAD_PLAYS = [
    ("limbs of unequal counts", lambda r: r.play({1: PAIR, 2: np.zeros((5, 7))}), ValueError),
    ("no limb", lambda r: r.play({}), ValueError),
    ("positions beside the dict", lambda r: r.play({1: PAIR}, PAIR), TypeError),
    ("velocities of other limbs", lambda r: r.play({1: PAIR}, velocities={2: PAIR}), ValueError),
    ("velocities as one array", lambda r: r.play({1: PAIR}, velocities=PAIR), TypeError),
    ("a limb as text", lambda r: r.play({"1": PAIR}), TypeError),
    ("limb 7 of several", lambda r: r.play({1: PAIR, 7: PAIR}), ValueError),
    ("a rate as text", lambda r: r.play(1, PAIR, rate_hz="5"), TypeError),
    ("an infinite rate", lambda r: r.play(1, PAIR, rate_hz=math.inf), ValueError),
    ("wait as a number", lambda r: r.play(1, PAIR, wait=1), TypeError),
    ("text for positions", lambda r: r.play(1, [["0.0"] * 7] * 2), TypeError),
    ("an object array of text", lambda r: r.play(1, np.array([["0.5"] * 7] * 2, dtype=object)), TypeError),
    ("a masked array", lambda r: r.play(1, np.ma.masked_array(PAIR, mask=PAIR == 0)), TypeError),
    ("NaN in a float32 cast", lambda r: r.play(1, np.vstack([PAIR, [[math.nan] * 7]]).astype(np.float32)),
     ValueError),
    ("a stream of limb 0", lambda r: r.stream(0, 1), ValueError),
    ("a stream of a negative count", lambda r: r.stream(1, -1), ValueError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in BAD_PLAYS], ids=[c[0] for c in BAD_PLAYS])
def test_bad_plays_raise_before_anything_is_sent(traced, call, error):
    robot, sim = traced
    before = len(sim.frames())
    with pytest.raises(error):
        call(robot)
    time.sleep(0.05)
    assert [f for f in sim.frames()[before:] if " sub 20" in f] == []


def test_a_motion_runs_on_while_python_goes_on_and_its_limb_is_busy(traced):
    robot, sim = traced
    motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
    assert isinstance(motion, korobot.Motion) and not motion.done
    with pytest.raises(TimeoutError):
        motion.wait(timeout=0.05)
    wait_for(lambda: motion.points_sent >= 10, "ten points")
    with pytest.raises(RuntimeError, match="limb 1 is busy"):
        robot.play(1, PAIR)
    with pytest.raises(RuntimeError, match="limb 1 is busy"):
        with robot.stream(1, 4):
            pass
    with pytest.raises(RuntimeError, match="limb 1 is busy"):
        robot.play({2: PAIR, 1: PAIR})
    assert robot.play(2, PAIR, rate_hz=1000.0).points == 4  # another limb is free
    motion.stop()
    # stop() waits for the EndPV a bounded time; the limb is free once it went out.
    wait_for(lambda: motion.done, "the motion's EndPV")
    result = motion.wait()
    assert result.points == motion.points_sent
    assert_closed_after(sim, 1, motion.points_sent)
    assert robot.play(1, PAIR).points == 4  # free again


def test_a_motion_waited_for_returns_what_play_returns(traced):
    robot, _ = traced
    single = robot.play(1, PAIR, rate_hz=1000.0, wait=False)
    several = robot.play({2: PAIR, 3: np.zeros((4, 2))}, rate_hz=1000.0, wait=False)
    assert single.wait(timeout=30).points == 4
    assert {k: v.points for k, v in several.wait(timeout=30).items()} == {2: 4, 3: 4}
    assert single.done and single.points_sent == 4 and several.points_sent == 4


def test_a_rate_so_slow_that_its_slots_pass_the_clocks_end_waits_as_asked(traced):
    robot, sim = traced
    motion = robot.play(1, np.zeros((3, 7)), rate_hz=1e-10, wait=False)
    wait_for(lambda: motion.points_sent == 1, "the first point")
    time.sleep(0.3)
    assert motion.points_sent == 1 and not motion.done
    motion.stop()
    assert_closed_after(sim, 1, 1)


ENDINGS = {
    "the exit": "",
    "the machine's release": """
        del robot
        assert motion.done and motion.points_sent >= 20
        try:
            motion.wait()
        except korobot.Error as error:
            assert "its Machine was released" in error.__notes__[0], error.__notes__
            print("raised", error.code)
    """,
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_the_exit_and_the_machines_release_end_a_motion_and_close_its_stream(tmp_path, ending):
    sim = Simulator(tmp_path, verbose=True)
    try:
        result = run_python(textwrap.dedent("""
            import numpy as np, korobot
            robot = korobot.Machine()
            robot.start(timeout=30.0)
            motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
            while motion.points_sent < 20:
                pass
        """) + textwrap.dedent(ENDINGS[ending]), timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout == ("raised -7\n" if ENDINGS[ending] else "")
        frames = stream_frames(sim, 1)
        assert_closed_after(sim, 1, frames.count(PUSH))
    finally:
        sim.close()


def test_rate_sleeps_to_its_slots_and_says_how_late_a_pass_came():
    rate = korobot.Rate(50.0)
    started = time.monotonic()
    assert [rate.sleep() for _ in range(3)] == [0.0, 0.0, 0.0]
    assert time.monotonic() - started >= 3 / 50.0 - 0.002
    time.sleep(0.03)  # past its slot, by less than a period
    late = rate.sleep()
    assert 0.0 < late < 1.0
    assert rate.hz == 50.0


def test_ctrl_c_ends_a_rates_sleep():
    rate = korobot.Rate(0.01)  # a pass every 100 s
    ran, timer = _later(0.2, _thread.interrupt_main)
    with pytest.raises(KeyboardInterrupt):
        rate.sleep()
    assert time.monotonic() - ran[0] < PROMPT
    timer.join()


@pytest.mark.parametrize("hz, error", [(0.0, ValueError), (-1.0, ValueError), (math.nan, ValueError),
                                       (math.inf, ValueError), ("5", TypeError), (None, TypeError),
                                       (True, TypeError)])
def test_a_rate_takes_a_finite_number_above_0(hz, error):
    with pytest.raises(error):
        korobot.Rate(hz)


def test_play_copies_a_large_trajectory_once_and_keeps_the_gil_free_meanwhile(tmp_path):
    # 2e6 points: positions as float64 (copied from its buffer without the
    # GIL) and velocities as float32 (cast by numpy a slice at a time).
    sim = Simulator(tmp_path)
    try:
        result = run_python(textwrap.dedent("""
            import json, resource, threading, time
            import numpy as np, korobot

            def peak():
                return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

            robot = korobot.Machine()
            robot.start(timeout=30.0)
            positions = np.random.default_rng(1).random((2_000_000, 7))
            velocities = np.zeros((2_000_000, 7), dtype=np.float32)
            before = peak()
            gaps, done = [], threading.Event()

            def tick():
                last = time.perf_counter()
                while not done.is_set():
                    time.sleep(0.001)
                    now = time.perf_counter()
                    gaps.append(now - last)
                    last = now

            ticker = threading.Thread(target=tick)
            ticker.start()
            time.sleep(0.05)
            motion = robot.play(1, positions, velocities, rate_hz=1.0, wait=False)
            time.sleep(0.05)
            done.set()
            ticker.join()
            growth = peak() - before
            motion.stop()
            robot.stop()
            print(json.dumps({"input": positions.nbytes + velocities.nbytes, "growth": growth,
                              "gap": max(gaps)}))
        """), timeout=300)
        assert result.returncode == 0, result.stderr
        figures = json.loads(result.stdout.splitlines()[-1])
        print(figures)
        # Once: positions and velocities as float64, 1.33 times the input.
        assert figures["growth"] <= 1.5 * figures["input"]
        assert figures["gap"] < 0.2
    finally:
        sim.close()


def test_a_child_of_fork_leaves_its_parents_motion_and_stream_alone(tmp_path):
    sim = Simulator(tmp_path, verbose=True)
    try:
        result = run_python(textwrap.dedent("""
            import os, numpy as np, korobot
            robot = korobot.Machine()
            robot.start(timeout=30.0)
            motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
            with robot.stream(2, 3) as stream:
                stream.push([0.0] * 7)
                pid = os.fork()
                if pid == 0:
                    calls = (motion.wait, motion.stop, lambda: motion.done, lambda: stream.push([0.0] * 7),
                             lambda: stream.__exit__(None, None, None))
                    raised = []
                    for call in calls:
                        try:
                            call()
                        except RuntimeError as error:
                            raised.append("parent process's" in str(error))
                    os._exit(0 if raised == [True] * 4 else 3)
                assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
                stream.push([0.0] * 7)
            assert not motion.done
            motion.stop()
            print(motion.points_sent)
        """), timeout=60)
        assert result.returncode == 0, result.stderr
        assert_closed_after(sim, 1, int(result.stdout))
        assert_closed_after(sim, 2, 2)
    finally:
        sim.close()
