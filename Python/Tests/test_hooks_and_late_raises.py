"""The process's life as a host that also uses other libraries lives it:
fork hooks registered before `import korobot` run in an order the module
does not choose (before-hooks after its own, after-in-child hooks before
its own) and may let the GIL go; exit hooks registered before the import run
after the module's; a machine may go before any call took its callable's
raise. Each case runs in a process of its own, bounded, so that a hang fails
instead of stalling the suite."""

import subprocess
import textwrap

import pytest

from conftest import run_python

# What lets the GIL go in the forking thread after the module's before-hook
# has run: logging's own hook (logging is imported first) waiting for its
# lock, which another thread holds for a moment; or any hook of a library
# imported first that sleeps or does I/O.
LET_GO = {
    "logging's lock": """
        import logging
        def hold():
            with logging._lock:
                time.sleep(0.5)
        threading.Thread(target=hold, daemon=True).start()
    """,
    "a hook that sleeps": """
        os.register_at_fork(before=lambda: time.sleep(0.5))
    """,
}


@pytest.mark.parametrize("let_go", sorted(LET_GO))
def test_a_fork_while_another_thread_calls_the_module_does_not_deadlock(let_go):
    # The machine is never started (no controller needed): its calls answer
    # -16, raised after a look at who owns the kit.
    script = textwrap.dedent("""
        import os, threading, time
    """) + textwrap.dedent(LET_GO[let_go]) + textwrap.dedent("""
        import korobot
        robot = korobot.Machine()
        time.sleep(0.1)
        def call():
            time.sleep(0.1)
            try:
                robot.get_cur_pv(1)
            except korobot.Error as error:
                print("the call raised", error.code, flush=True)
        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        pid = os.fork()
        if pid == 0:
            os._exit(5)
        print("child exited with", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
        # The call may come after the fork on a slow machine (emulation):
        # its answer is waited for, boundedly.
        caller.join(20)
    """)
    try:
        result = run_python(script, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the fork and the call deadlocked (the process hung for 30 s)")
    assert (result.returncode, result.stderr) == (0, "")
    assert sorted(result.stdout.splitlines()) == ["child exited with 5", "the call raised -16"]


def test_an_after_fork_hook_registered_before_the_import_cannot_reach_the_parents_connection(simulator):
    # A library's hook, registered before korobot was imported, runs in the
    # child before the module's own: the inherited machine must already
    # refuse, not send on the parent's socket (whose receive thread, in the
    # parent, takes the answer: -6 after 5 s).
    result = run_python(textwrap.dedent("""
        import os, time
        robot = None
        def in_child():
            if robot is None:
                return
            began = time.monotonic()
            try:
                robot.get_cur_pv(1)
                print("the child's call went through", flush=True)
            except RuntimeError as error:
                print("the child's call raised", "at once" if time.monotonic() - began < 1.0 else "late",
                      "spawn" in str(error), flush=True)
            except Exception as error:
                print("the child's call raised", type(error).__name__, getattr(error, "code", None), flush=True)
        os.register_at_fork(after_in_child=in_child)
        import korobot
        robot = korobot.Machine()
        robot.start(timeout=30.0)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent reads", len(robot.get_cur_pv(1)[0]), "joints")
        robot.stop()
    """))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["the child's call raised at once True", "parent reads 7 joints"]


def test_a_report_thread_started_by_an_exit_hook_registered_before_the_import_does_not_hang_the_exit():
    # That hook runs after the module's own; its machine is freed while the
    # interpreter finalizes, when its report thread can no longer take the
    # GIL: the release must not wait for that thread.
    script = textwrap.dedent("""
        import atexit
        def late():
            global other
            other = korobot.Machine()
            other.on_report(lambda report: None)
            print("the hook set a callable", flush=True)
        atexit.register(late)
        import korobot
    """)
    try:
        result = run_python(script, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the exit hung (30 s)")
    assert (result.returncode, result.stdout, result.stderr) == (0, "the hook set a callable\n", "")


@pytest.mark.parametrize("release", ["del", "collected"])
def test_a_kept_raise_of_a_machine_released_before_any_call_took_it_is_printed(simulator, release):
    # No call of the machine comes after the raise, and the machine is gone
    # before the exit hook: the raise must still be told, not lost.
    result = run_python(textwrap.dedent("""
        import gc, threading, korobot
        raised = threading.Event()
        class Host:
            def __init__(self):
                self.robot = korobot.Machine()
                self.robot.start(timeout=30.0)
                self.robot.on_report(self.on_report)
            def on_report(self, report):
                raised.set()
                raise ValueError("the callable failed")
        host = Host()
        assert raised.wait(30)
        if RELEASE == "del":
            # Out of the cycle: the last reference goes at once.
            robot = host.robot
            host.robot = None
            del robot
        del host
        gc.collect()
        print("released", flush=True)
    """).replace("RELEASE", repr(release)))
    assert (result.returncode, result.stdout) == (0, "released\n")
    assert "ValueError: the callable failed" in result.stderr


def test_taking_a_callable_that_never_returns_away_in_an_exit_hook_registered_before_the_import_does_not_hang(
        simulator):
    # The module's exit hook gives such a callable 5 s and goes on; a tidy-up
    # hook that runs after it (registered before the import) and takes the
    # callable away must not wait for it for ever.
    script = textwrap.dedent("""
        import atexit, threading, time
        def late():
            robot.on_report(None)
            print("the hook returned", flush=True)
        atexit.register(late)
        import korobot
        robot = korobot.Machine()
        robot.start(timeout=30.0)
        inside = threading.Event()
        def forever(report):
            inside.set()
            while True:
                time.sleep(1)
        robot.on_report(forever)
        assert inside.wait(30)
    """)
    try:
        result = run_python(script, timeout=40)
    except subprocess.TimeoutExpired:
        pytest.fail("the exit hung (40 s)")
    assert (result.returncode, result.stdout, result.stderr) == (0, "the hook returned\n", "")
