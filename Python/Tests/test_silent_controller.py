"""What stops a motion with a controller that stopped answering: Ctrl-C in
play or in Motion.wait, Motion.stop() and Ctrl-C leaving a stream block give
control back after a short bound, not after the kit's time-outs of the point
in flight and of the EndPV (5 s each). The motion's own thread sends the
EndPV once the controller answers again, no point follows it, and the limb
stays busy until then. The controller is the simulator, paused with SIGSTOP."""

import _thread
import os
import signal
import threading
import time

import numpy as np
import pytest

import korobot
from conftest import wait_for
from test_motions import BEGIN, END, PROMPT, PUSH, stream_frames, traced  # noqa: F401


class _Silence:
    """Pauses the simulator once a few points went out, long enough for
    the point in flight to wait for its answer; resumes it at the end."""

    def __init__(self, sim):
        self.sim = sim
        self.paused = False

    def __call__(self):
        wait_for(lambda: stream_frames(self.sim, 1).count(PUSH) >= 20, "a few points")
        os.kill(self.sim.process.pid, signal.SIGSTOP)
        self.paused = True
        time.sleep(0.5)

    def resume(self):
        if self.paused:
            os.kill(self.sim.process.pid, signal.SIGCONT)
            self.paused = False


def _interrupt_later(silence, asked):
    def run():
        silence()
        asked.append(time.monotonic())
        _thread.interrupt_main()

    helper = threading.Thread(target=run)
    helper.start()
    return helper


# Each returns (seconds from the stop to control coming back, what was
# raised or None, the Motion or None, points the call says went out).
def _ctrl_c_in_play(robot, silence):
    asked = []
    helper = _interrupt_later(silence, asked)
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0)
        took = time.monotonic() - asked[0]
    finally:
        helper.join()
    return took, raised.value, None, raised.value.points_sent


def _ctrl_c_in_wait(robot, silence):
    motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
    asked = []
    helper = _interrupt_later(silence, asked)
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            motion.wait()
        took = time.monotonic() - asked[0]
    finally:
        helper.join()
    return took, raised.value, motion, raised.value.points_sent


def _motion_stop(robot, silence):
    motion = robot.play(1, np.zeros((100000, 7)), rate_hz=1000.0, wait=False)
    silence()
    asked = time.monotonic()
    motion.stop()
    return time.monotonic() - asked, None, motion, motion.points_sent


def _ctrl_c_in_stream_block(robot, silence):
    asked = []
    with pytest.raises(KeyboardInterrupt):
        with robot.stream(1, 1000) as stream:
            for _ in range(20):
                stream.push([0.0] * 7)
            silence()  # no push in flight: the EndPV is what waits
            asked.append(time.monotonic())
            _thread.interrupt_main()
            for _ in range(10**7):  # the interrupt lands between two bytecodes
                pass
    return time.monotonic() - asked[0], None, None, stream.points_sent


def _ctrl_c_in_a_push(robot, silence):
    asked = []
    helper = _interrupt_later(silence, asked)
    rate = korobot.Rate(1000.0)
    try:
        with pytest.raises(KeyboardInterrupt):
            with robot.stream(1, 100000) as stream:
                while True:
                    stream.push([0.0] * 7)  # the last waits for the kit's time-out
                    rate.sleep()
        took = time.monotonic() - asked[0]
    finally:
        helper.join()
    return took, None, None, stream.points_sent


# The kit's time-out of a call the controller does not answer: a push in
# flight is no Python wait, and Ctrl-C lands when it returns.
KIT_TIMEOUT = 5.0

# (name, the stop, how long it may hold on past the bound of a stop)
STOPS = [
    ("Ctrl-C in play", _ctrl_c_in_play, 0.0),
    ("Ctrl-C in Motion.wait", _ctrl_c_in_wait, 0.0),
    ("Motion.stop", _motion_stop, 0.0),
    ("Ctrl-C leaving a stream block", _ctrl_c_in_stream_block, 0.0),
    ("Ctrl-C during a stream's push", _ctrl_c_in_a_push, KIT_TIMEOUT),
]


@pytest.mark.parametrize("stop, push_wait", [s[1:] for s in STOPS], ids=[s[0] for s in STOPS])
def test_a_stop_returns_promptly_while_the_controller_is_silent_and_the_end_pv_follows(traced, stop, push_wait):
    robot, sim = traced
    silence = _Silence(sim)
    try:
        took, raised, motion, points = stop(robot, silence)
        print(f"stop to control back with the controller silent: {took * 1000:.0f} ms")
        assert took < push_wait + PROMPT
        assert points >= 20
        if raised is not None:
            assert raised.points_sent == points and raised.result.points == points
            assert any("sends its EndPV once" in note for note in raised.__notes__)
        # Until the EndPV went out, the limb is held: a new play raises at once.
        with pytest.raises(RuntimeError, match="limb 1 is busy"):
            robot.play(1, np.zeros((2, 7)))
    finally:
        silence.resume()
    wait_for(lambda: END in stream_frames(sim, 1), "the EndPV")
    frames = stream_frames(sim, 1)
    sent = frames.count(PUSH)
    # The point that was in flight went out before the stop: it may be
    # answered later, but nothing follows the EndPV.
    assert sent in (points, points + 1)
    assert frames == [BEGIN] + [PUSH] * sent + [END]
    if motion is not None:
        motion.wait(timeout=30.0)
        assert motion.done and motion.points_sent == sent

    def free():
        try:
            robot.play(1, np.zeros((2, 7)))
            return True
        except RuntimeError:
            return False

    wait_for(free, "limb 1 to be free again")
