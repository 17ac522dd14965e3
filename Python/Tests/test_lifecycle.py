"""Start, stop and the interpreter's end: the context manager when its
block raises, Ctrl-C during start, and exit with a started machine."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import korobot
from conftest import run_python


def test_the_with_block_starts_and_stops_also_when_it_raises(simulator):
    with pytest.raises(ZeroDivisionError):
        with korobot.Machine() as robot:
            assert robot.get_joint_count(1) == 7
            1 / 0
    with pytest.raises(korobot.Error) as raised:
        robot.get_cur_pv(1)
    assert raised.value.code == -16
    # Stopped for good: another machine may start.
    with korobot.Machine() as other:
        other.get_cur_pv(1)


def test_ctrl_c_interrupts_start_and_leaves_the_kit_stopped():
    # No controller: start would wait its whole minute.
    script = textwrap.dedent("""
        import sys, threading, time, korobot
        robot = korobot.Machine()
        # Says "starting" once the main thread is inside start: a SIGINT
        # before that would end the program at another line.
        main = threading.get_ident()
        def say_when_started():
            while sys._current_frames()[main].f_lineno != START_LINE:
                time.sleep(0.01)
            print("starting", flush=True)
        threading.Thread(target=say_when_started, daemon=True).start()
        try:
            robot.start(timeout=600.0)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print("texts while stopped:", korobot.get_error_code(-7), flush=True)
        other = korobot.Machine()
        try:
            other.start(timeout=0.0)
        except korobot.Error as error:
            print("then start answers", error.code, flush=True)
    """)
    start_line = script.splitlines().index("    robot.start(timeout=600.0)") + 1
    script = script.replace("START_LINE", str(start_line))
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    assert process.stdout.readline() == "starting\n"
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    assert out.splitlines() == ["interrupted", "texts while stopped: None", "then start answers -1000"]


EXITS = {
    "plain": ("", ""),
    "with a callable and threads calling": ("", """
        robot.on_report(lambda report: time.sleep(0.01))
        def read():
            while True:
                try:
                    robot.get_cur_pv(2)
                except korobot.Error:
                    pass
        for _ in range(3):
            threading.Thread(target=read, daemon=True).start()
        while robot.latest(1) is None:
            time.sleep(0.01)
    """),
    # Exit hooks run last registered first: this one runs after korobot's.
    "with an exit hook that calls after the module's": ("""
        import atexit
        def late():
            try:
                robot.get_cur_pv(1)
            except korobot.Error as error:
                print("late call answered", error.code)
        atexit.register(late)
    """, ""),
    # As above, from a thread of the hook's own, which the hook joins.
    "with an exit hook that calls from a thread it joins": ("""
        import atexit, threading
        def late_from_a_thread():
            def call():
                try:
                    robot.get_cur_pv(1)
                except korobot.Error as error:
                    print("late call answered", error.code)
            thread = threading.Thread(target=call)
            thread.start()
            thread.join()
        atexit.register(late_from_a_thread)
    """, ""),
    # The hook lets the GIL go while it stops the machines; a daemon thread
    # then drops the last references to machines the hook has yet to reach.
    "with other machines released by a thread while the module stops them": ("", """
        robot.on_report(lambda report: None)
        others = [korobot.Machine(queue_size=16) for _ in range(20)]
        for other in others:
            other.on_report(lambda report: None)
        def release_when_stopped():
            while True:
                try:
                    robot.get_joint_count(1)
                except korobot.Error:
                    break
                time.sleep(0.001)
            others.clear()
        threading.Thread(target=release_when_stopped, daemon=True).start()
    """),
}


@pytest.mark.parametrize("how", sorted(EXITS))
def test_exit_with_a_started_machine_is_clean(simulator, how):
    before, after = (textwrap.dedent(part) for part in EXITS[how])
    script = before + textwrap.dedent("""
        import threading, time, korobot
        robot = korobot.Machine()
        robot.start(timeout=30.0)
    """) + after + 'print("leaving", flush=True)\n'
    # Freed memory filled with a pattern: a read of a released machine shows.
    result = run_python(script, env=dict(os.environ, MALLOC_PERTURB_="165"))
    expected = "leaving\n" + ("late call answered -16\n" if "exit hook" in how else "")
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, "")


def test_a_stop_on_another_thread_ends_a_waiting_start():
    import threading

    robot = korobot.Machine()
    returned = threading.Event()

    # A stop before the start has taken the machine finds nothing to stop:
    # the stopper goes on stopping until the start has returned.
    def stop_until_start_returns():
        while not returned.is_set():
            robot.stop()
            returned.wait(0.01)

    stopper = threading.Thread(target=stop_until_start_returns)
    stopper.start()
    try:
        with pytest.raises(korobot.Error) as raised:
            robot.start(timeout=600.0)
    finally:
        returned.set()
        stopper.join()
    assert raised.value.code in (-7, -1000)


def test_a_stop_during_a_start_leaves_the_next_machines_kit_alone(simulator):
    # Machine A's start is under way when a stop on another thread comes;
    # machine B starts as soon as the kit is free. A's start must not undo
    # its set-up on the kit that B has started by then. The window is
    # narrow: repeated until it has been crossed many times.
    for run in range(200):
        a, b = korobot.Machine(queue_size=16), korobot.Machine(queue_size=16)
        a_done, a_stopped = threading.Event(), threading.Event()
        b_answers = []

        def start_a():
            try:
                a.start(timeout=30.0)
            except (korobot.Error, RuntimeError):
                pass
            a_done.set()

        def stop_a():
            while not a_done.is_set():
                a.stop()
            a.stop()
            a_stopped.set()

        def start_b():
            while True:
                last_try = a_stopped.is_set()
                try:
                    b.start(timeout=5.0)
                    b_answers.append(0)
                    return
                except RuntimeError:  # A still holds the kit
                    if last_try:
                        b_answers.append("A kept the kit")
                        return
                except korobot.Error as error:
                    b_answers.append(error.code)
                    return

        threads = [threading.Thread(target=f) for f in (start_a, start_b, stop_a)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        try:
            assert b_answers == [0], f"run {run}"
            assert b.get_joint_count(1) == 7, f"run {run}"
            b.get_cur_pv(1)
        finally:
            b.stop()
            a.stop()
