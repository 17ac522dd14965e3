"""Motions at their edges: what stops a robot must stop it whatever else is
pending, and Ctrl-C must keep points from going out however early in play
it comes. Each test shows one fault, or holds a behaviour that was
suspected and found sound."""

import _thread
import os
import signal
import textwrap
import threading
import time

import numpy as np
import pytest

import korobot

from conftest import Simulator, run_python, wait_for
from test_motions import BEGIN, END, LIMB_STOP, PUSH, commands, stream_frames, traced  # noqa: F401


def _raise_once(robot):
    """Sets a report callable whose first call raises; returns once that
    raise is pending (the callable ran again after it)."""
    calls = []

    def callable(report):
        calls.append(report)
        if len(calls) == 1:
            raise RuntimeError("a fault of the report callable")

    robot.on_report(callable)
    wait_for(lambda: len(calls) >= 2, "the callable's raise to be pending")


# Each stop and the frame it sends on limb 1: (sub-command, motor).
EMERGENCY_STOPS = {
    "limb": (lambda r: r.emergency_stop(1), (LIMB_STOP, 255), True),
    "joint": (lambda r: r.emergency_stop_joint(1, 3), (9, 3), True),
    # Hand 1's stop goes out as motor 8 of group 1, arm 1's, whose motion it ends.
    "hand": (lambda r: r.emergency_stop_hand(1), (9, 8), True),
}


@pytest.mark.parametrize("name", sorted(EMERGENCY_STOPS))
def test_an_emergency_stop_stops_even_when_a_report_callable_raised_before(traced, name):
    stop, frame, ends_motion = EMERGENCY_STOPS[name]
    robot, sim = traced
    motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
    wait_for(lambda: motion.points_sent >= 5, "a few points")
    _raise_once(robot)
    # The callable's raise comes back here, as it does from stop(), but
    # only after the stop went out.
    with pytest.raises(korobot.CallbackError, match="fault of the report callable") as raised:
        stop(robot)
    assert isinstance(raised.value.__cause__, RuntimeError)
    robot.on_report(None)
    if ends_motion:
        wait_for(lambda: motion.done, "the emergency stop to end the motion")
    wait_for(lambda: frame in commands(sim, 1), "the stop's frame", timeout=5.0)


def test_ctrl_c_while_play_copies_its_trajectory_sends_no_point(traced):
    robot, sim = traced
    # float32 is cast a slice at a time: the copy takes a while.
    trajectory = np.zeros((4_000_000, 7), dtype=np.float32)
    ran, timer = [], None

    def interrupt():
        ran.append(time.monotonic())
        _thread.interrupt_main()

    timer = threading.Timer(0.02, interrupt)
    began = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt) as raised:
        robot.play(1, trajectory, rate_hz=1000.0)
    took = time.monotonic() - ran[0]
    timer.join()
    print(f"copy+play ran {time.monotonic() - began:.3f} s; signal to raise {took * 1000:.1f} ms; "
          f"points after the signal {getattr(raised.value, 'points_sent', 0)}")
    assert took < 2.0
    assert raised.value.points_sent == 0 and raised.value.result.points == 0
    # The signal came before any point was due: none may go out.
    assert PUSH not in stream_frames(sim, 1)


def test_a_daemon_thread_in_play_at_exit_closes_its_stream_and_the_process_exits(tmp_path):
    sim = Simulator(tmp_path, verbose=True)
    try:
        began = time.monotonic()
        result = run_python(textwrap.dedent("""
            import threading, time, numpy as np, korobot
            robot = korobot.Machine()
            robot.start(timeout=30.0)
            started = threading.Event()
            def play():
                started.set()
                robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0)
            threading.Thread(target=play, daemon=True).start()
            started.wait()
            time.sleep(0.3)
            raise SystemExit(5)
        """), timeout=60)
        took = time.monotonic() - began
        assert result.returncode == 5, result.stderr
        frames = stream_frames(sim, 1)
        points = frames.count(PUSH)
        assert 1 <= points < 100000
        wait_for(lambda: END in stream_frames(sim, 1), "the EndPV")
        frames = stream_frames(sim, 1)
        assert frames[:points + 2] == [BEGIN] + [PUSH] * points + [END]
        print(f"exit took {took:.2f} s, {points} points")
    finally:
        sim.close()


def test_ctrl_c_ends_play_promptly_when_the_controller_stops_answering(traced):
    # stop() waits for a motion's EndPV 200 ms at most, then the kit's Stop
    # cuts the point in flight; Ctrl-C waits for the point's answer (5 s)
    # and then the EndPV's (5 s more).
    robot, sim = traced
    asked = {}

    def hang_then_interrupt():
        wait_for(lambda: stream_frames(sim, 1).count(PUSH) >= 20, "a few points")
        os.kill(sim.process.pid, signal.SIGSTOP)
        time.sleep(0.5)  # the point in flight now waits for its answer
        asked["at"] = time.monotonic()
        _thread.interrupt_main()

    helper = threading.Thread(target=hang_then_interrupt)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0)
        took = time.monotonic() - asked["at"]
    finally:
        helper.join()
        os.kill(sim.process.pid, signal.SIGCONT)
    print(f"Ctrl-C to KeyboardInterrupt with the controller silent: {took:.2f} s")
    assert took < 2.0


def test_a_child_of_fork_cannot_play_or_stream_on_its_parents_connection(tmp_path):
    sim = Simulator(tmp_path, verbose=True)
    try:
        result = run_python(textwrap.dedent("""
            import os, time, numpy as np, korobot
            robot = korobot.Machine()
            robot.start(timeout=30.0)
            pid = os.fork()
            if pid == 0:
                outcomes = []
                for call in (lambda: robot.play(2, np.zeros((5, 7)), rate_hz=100.0),
                             lambda: robot.play(2, np.zeros((5, 7)), rate_hz=100.0, wait=False).wait(),
                             lambda: robot.stream(2, 5).__enter__()):
                    began = time.monotonic()
                    try:
                        call()
                        outcomes.append("returned")
                    except Exception as error:
                        outcomes.append(f"{type(error).__name__} after {time.monotonic() - began:.1f} s")
                print("child:", outcomes, flush=True)
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
            robot.get_cur_pv(1)  # the parent's link still answers
        """), timeout=120)
        print(result.stdout)
        assert result.returncode == 0, result.stderr
        assert "returned" not in result.stdout
        # Nothing of the child's reached the parent's controller.
        assert stream_frames(sim, 2) == []
    finally:
        sim.close()
