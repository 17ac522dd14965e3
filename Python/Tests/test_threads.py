"""Calls from several Python threads at once, and play beside a thread that
keeps the GIL busy."""

import threading

import numpy as np

import korobot

TOLERANCE = 1e-5


def _run_all(targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: B036 - handed to the test's thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert errors == []


def test_several_threads_call_at_once(machine):
    last = np.linspace(0.1, 0.7, 7)

    def stream_arm_1():
        machine.begin_pv(1, 50)
        for i in range(50):
            machine.push_pv(1, i, last * (i + 1) / 50)
        machine.end_pv(1)

    def read_arm_2():
        for _ in range(50):
            assert machine.get_cur_pv(2)[0].shape == (7,)

    def fingers():
        for i in range(50):
            machine.set_finger_pos(i % 2 == 0, [float(i)] * 7)
            machine.get_finger_pos(i % 2 == 0)

    def reports():
        for _ in range(20):
            assert machine.get_report(timeout=30.0) is not None

    def stops_and_devices():
        for _ in range(10):
            machine.emergency_stop(3)
            assert machine.query_movement_joint(4, 1).get_name()

    _run_all([stream_arm_1, read_arm_2, fingers, reports, stops_and_devices])
    np.testing.assert_allclose(machine.get_cur_pv(1)[0], last, atol=TOLERANCE)


def test_play_beside_a_thread_that_keeps_the_gil_busy(machine):
    done = threading.Event()
    spins = [0]

    def busy():
        while not done.is_set():
            sum(range(1000))
            spins[0] += 1

    spinner = threading.Thread(target=busy)
    spinner.start()
    try:
        swing = np.linspace(0.0, 0.3, 300)[:, None] * np.ones(7)
        result = machine.play(1, swing, rate_hz=1000.0)
        spins_during_play = spins[0]
    finally:
        done.set()
        spinner.join()
    assert result.points == 300
    assert spins_during_play > 0
    np.testing.assert_allclose(machine.get_cur_pv(1)[0], swing[-1], atol=TOLERANCE)


def test_stop_on_another_thread_ends_waiting_calls(machine):
    failures = []

    def stream():
        try:
            machine.play(2, np.zeros((100000, 7)), rate_hz=1000.0)
        except korobot.Error as error:
            failures.append(error.code)

    def read():
        try:
            while True:
                machine.get_cur_pv(1)
        except korobot.Error as error:
            failures.append(error.code)

    threads = [threading.Thread(target=stream), threading.Thread(target=read)]
    for thread in threads:
        thread.start()
    machine.get_report(timeout=30.0)
    machine.stop()
    for thread in threads:
        thread.join(120)
    assert not any(t.is_alive() for t in threads)
    assert sorted(failures) and all(code in (-7, -16) for code in failures) and len(failures) == 2
