"""Reports in Python: a callable on the module's own thread, which a slow
or raising callable cannot turn into a delay of the kit."""

import contextvars
import gc
import os
import textwrap
import threading
import time
import traceback
import weakref

import pytest

import korobot
from conftest import run_python, wait_for


def test_the_callable_sees_each_limbs_reports_in_order(machine):
    seen = []
    machine.on_report(seen.append)
    wait_for(lambda: len(seen) >= 30, "30 reports")
    machine.on_report(None)
    after = len(seen)
    for limb in range(1, 7):
        counts = [r.count for r in seen if r.limb == limb]
        assert counts == sorted(counts) and len(set(counts)) == len(counts)
    time.sleep(0.2)
    assert len(seen) == after, "the callable ran after on_report(None) returned"


WAITS_FOR_REPORTS = {
    "get_report": lambda robot: iter(lambda: robot.get_report(None), None),
    "reports": lambda robot: robot.reports(timeout=None),
}


@pytest.mark.parametrize("started", [True, False], ids=["started", "never started"])
@pytest.mark.parametrize("how", sorted(WAITS_FOR_REPORTS))
def test_a_stop_ends_a_wait_for_reports_on_another_thread(simulator, how, started):
    robot = korobot.Machine(queue_size=16)
    if started:
        robot.start()
    consumed = threading.Event()

    def consumer():
        ended = threading.Event()

        def consume():
            for _ in WAITS_FOR_REPORTS[how](robot):
                consumed.set()
            ended.set()

        threading.Thread(target=consume, daemon=True).start()
        return ended

    ended = consumer()
    if started:
        assert consumed.wait(30)
    robot.stop()
    # Within 50 ms as a rule; the bound is generous for a loaded machine.
    assert ended.wait(2.0)
    # Begun after the stop: what the queue still holds, then the end.
    assert consumer().wait(2.0)


class Holder:
    """Holds a machine and hands a bound method of its own as the callable."""

    def __init__(self, robot):
        self.robot = robot

    def on_report(self, report):
        pass


def _bound_method(robot):
    robot.on_report(Holder(robot).on_report)


def _closure(robot):
    robot.on_report(lambda report: robot.latest(1))


def _task_count():
    return len(os.listdir("/proc/self/task"))


def _rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("refer_back", [_bound_method, _closure], ids=["bound method", "closure"])
def test_a_machine_its_callable_refers_back_to_is_collected(refer_back):
    # Each machine holds two queues of 4096 reports: about 4 MB.
    gc.collect()
    tasks, rss = _task_count(), _rss()
    machines = []
    for _ in range(100):
        robot = korobot.Machine()
        refer_back(robot)
        machines.append(weakref.ref(robot))
        del robot
        gc.collect()
    assert [m for m in machines if m() is not None] == []
    # The report threads are joined by the machines' release.
    assert _task_count() == tasks
    assert _rss() - rss < 100 * 2**20


def test_the_callable_keeps_its_thread_local_and_context_between_reports(machine):
    local = threading.local()
    counter = contextvars.ContextVar("counter", default=0)
    seen = []

    def count(report):
        local.calls = getattr(local, "calls", 0) + 1
        counter.set(counter.get() + 1)
        seen.append((local.calls, counter.get()))

    machine.on_report(count)
    wait_for(lambda: len(seen) >= 5, "five reports")
    machine.on_report(None)
    assert seen == [(n, n) for n in range(1, len(seen) + 1)]


def test_a_slow_callable_delays_no_call_and_no_report(simulator):
    robot = korobot.Machine(queue_size=8)
    robot.start()
    entered, release = threading.Event(), threading.Event()
    threads = []

    def slow(report):
        threads.append(threading.get_ident())
        entered.set()
        release.wait(60)

    try:
        robot.on_report(slow)
        assert entered.wait(30)
        counts = robot.latest(1).count
        for i in range(20):
            robot.get_cur_pv(1)
            robot.set_finger_pos(True, [float(i)] * 7)
        wait_for(lambda: robot.latest(1).count > counts + 10, "reports while the callable is held")
        wait_for(lambda: robot.callback_dropped > 0, "the callable's queue to overflow")
        release.set()
        robot.on_report(None)
    finally:
        release.set()
        robot.stop()
    assert threading.get_ident() not in threads


def test_a_raise_is_raised_again_by_the_next_call(machine):
    raised = threading.Event()

    def fails(report):
        raised.set()
        raise ValueError(f"bad report of limb {report.limb}")

    machine.on_report(fails)
    assert raised.wait(30)
    with pytest.raises(korobot.CallbackError, match="the report callable raised ValueError: bad report") as error:
        machine.get_cur_pv(1)
    # The original, with the callable's own frame in its traceback.
    cause = error.value.__cause__
    assert isinstance(cause, ValueError) and "bad report of limb" in str(cause)
    assert "fails" in [frame.name for frame in traceback.extract_tb(cause.__traceback__)]
    try:
        machine.on_report(None)  # takes the callable away, then raises what came meanwhile
    except korobot.CallbackError:
        pass
    machine.get_cur_pv(1)


def test_further_raises_are_counted_on_the_first(machine):
    raises = []

    def fails(report):
        raises.append(report.count)
        raise RuntimeError("first" if len(raises) == 1 else "later")

    machine.on_report(fails)
    wait_for(lambda: len(raises) >= 3, "three raises")
    # Takes the callable away, then raises the first, with the count of
    # those after it.
    with pytest.raises(korobot.CallbackError, match="first") as error:
        machine.on_report(None)
    assert str(error.value.__cause__) == "first"
    assert error.value.raised_after == len(raises) - 1
    assert f"{len(raises) - 1} more times after it" in str(error.value)


def test_a_raise_no_call_took_is_printed_at_exit_with_the_callables_traceback(simulator):
    script = textwrap.dedent("""
        import threading, korobot
        robot = korobot.Machine()
        robot.start(timeout=30.0)
        raised = threading.Event()
        def leaves(report):
            if not raised.is_set():
                raised.set()
                raise SystemExit(3)
        robot.on_report(leaves)
        assert raised.wait(30)
    """)
    result = run_python(script)
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.splitlines() == [
        "korobot: at exit, a report callable's raise that no call of its machine took:",
        "Traceback (most recent call last):",
        '  File "<string>", line 9, in leaves',
        "SystemExit: 3",
        "",
        "The above exception was the direct cause of the following exception:",
        "",
        "korobot.CallbackError: the report callable raised SystemExit: 3",
    ]


def test_an_error_hook_takes_the_raises(machine):
    caught = []
    machine.on_report(lambda report: 1 / 0, on_error=caught.append)
    wait_for(lambda: len(caught) >= 2, "two raises handed to the hook")
    machine.on_report(None)
    assert all(isinstance(e, ZeroDivisionError) for e in caught)
    machine.get_cur_pv(1)


def test_a_callable_may_call_the_machine_and_take_itself_away(machine):
    done = threading.Event()
    read = []

    def once(report):
        read.append(machine.latest(report.limb).count >= report.count)
        machine.on_report(None)
        done.set()

    machine.on_report(once)
    assert done.wait(30)
    assert read == [True]


def test_a_machine_released_inside_its_own_callable(simulator):
    # The last reference goes inside the callable, on the module's report
    # thread, which then cannot wait for itself: it ends on its own.
    script = textwrap.dedent("""
        import threading, korobot
        holder = [korobot.Machine()]
        holder[0].start(timeout=30.0)
        done = threading.Event()
        def last(report):
            if holder:
                robot = holder.pop()
                robot.stop()
                del robot
                done.set()
        holder[0].on_report(last)
        assert done.wait(30)
        other = korobot.Machine()
        other.start(timeout=30.0)
        other.get_cur_pv(1)
        print("released", flush=True)
    """)
    result = run_python(script)
    assert (result.returncode, result.stdout, result.stderr) == (0, "released\n", "")


# A finalizer that lets the GIL go while the interpreter finalizes, when
# Python ends a thread that takes the GIL back.
SLOW_FINALIZER = """
    import sys, types
    class SlowFinalizer:
        def __del__(self, write=os.write, sleep=time.sleep):
            sleep(0.5)
            write(1, b"finalized\\n")
    kept = types.ModuleType("kept")
    kept.slow = SlowFinalizer()
    sys.modules["kept"] = kept
    del kept, SlowFinalizer
"""


def test_exit_waits_for_the_callable_of_a_machine_released_inside_it(simulator):
    # Nobody joins that report thread; its callable is still running when
    # the program ends, and must end before the interpreter finalizes.
    script = textwrap.dedent("""
        import os, threading, time, korobot
        holder = [korobot.Machine()]
        holder[0].start(timeout=30.0)
        released = threading.Event()
        def last(report, write=os.write, sleep=time.sleep):
            if holder:
                robot = holder.pop()
                robot.stop()
                del robot
                released.set()
                sleep(0.5)
                write(1, b"callable done\\n")
        holder[0].on_report(last)
        assert released.wait(30)
    """) + textwrap.dedent(SLOW_FINALIZER) + 'print("leaving", flush=True)\n'
    result = run_python(script)
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving\ncallable done\nfinalized\n", "")


def test_a_kept_raise_is_freed_by_the_report_thread_with_the_gil(simulator):
    # The raise is kept for the next call; the machine then goes inside the
    # callable, so the report thread holds the last reference to what it
    # kept, and must let go of it while it still holds the GIL.
    script = textwrap.dedent("""
        import os, threading, time, korobot
        class Kept(Exception):
            def __del__(self, write=os.write):
                write(1, b"freed\\n")
        holder = [korobot.Machine()]
        holder[0].start(timeout=30.0)
        calls = [0]
        released = threading.Event()
        def callable_(report):
            calls[0] += 1
            if calls[0] == 1:
                raise Kept("first")
            if holder:
                holder.pop()
                released.set()
        holder[0].on_report(callable_)
        assert released.wait(30)
        time.sleep(0.5)
        print("leaving", flush=True)
    """)
    result = run_python(script)
    assert (result.returncode, result.stdout) == (0, "freed\nleaving\n")
    # No call of the machine is left to raise it to: it is told, not lost.
    assert result.stderr.startswith("korobot: its machine released, a report callable's raise")
    assert "in callable_" in result.stderr and "CallbackError: the report callable raised Kept: first" in result.stderr


@pytest.mark.parametrize("released", [False, True], ids=["kept", "released inside it"])
def test_a_callable_that_never_returns_does_not_hang_the_exit(simulator, released):
    # The exit hook waits for it a bounded while; afterwards the thread parks
    # where Python would end it, and the process's exit ends it.
    script = textwrap.dedent("""
        import os, threading, time, korobot
        holder = [korobot.Machine()]
        holder[0].start(timeout=30.0)
        entered = threading.Event()
        def forever(report, sleep=time.sleep):
            if RELEASED and holder:
                robot = holder.pop()
                robot.stop()
                del robot
            entered.set()
            while True:
                sleep(0.01)
        holder[0].on_report(forever)
        assert entered.wait(30)
    """).replace("RELEASED", str(released)) + textwrap.dedent(SLOW_FINALIZER) + 'print("leaving", flush=True)\n'
    result = run_python(script)
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving\nfinalized\n", "")
