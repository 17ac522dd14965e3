"""A fork: a child of a process whose machine is started cannot use the
kit (its memory is the parent's, its threads and connection are not the
child's), so each call raises at once and the child exits at once; the
parent's link goes on unharmed. A child of a process without a started
machine uses the module as any process does. Each case runs in a process
of its own, which forks."""

import textwrap

from conftest import run_python

# Waits for a child with a bound; a child that does not exit is killed.
WAIT_CHILD = """
    def wait_child(pid, bound=30.0):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "did not exit"
"""


def _run(body):
    script = textwrap.dedent("""
        import multiprocessing, os, signal, sys, threading, time, korobot
    """) + textwrap.dedent(WAIT_CHILD) + textwrap.dedent(body)
    return run_python(script)


def test_a_child_of_a_started_machine_raises_at_once_and_exits_with_its_own_status(simulator):
    result = _run("""
        robot = korobot.Machine()
        robot.start(timeout=30.0)
        robot.on_report(lambda report: None)
        joint = robot.query_movement_joint(1, 1)
        # Waiting for reports at the fork: the child's copy of the queue
        # counts a waiter that never leaves there.
        threading.Thread(target=lambda: robot.get_report(None), daemon=True).start()
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            for name, call in [("get_cur_pv", lambda: robot.get_cur_pv(1)), ("stop", robot.stop),
                               ("a joint", joint.get_status), ("a new machine", korobot.Machine)]:
                began = time.monotonic()
                try:
                    call()
                    print(name, "went through")
                except RuntimeError as error:
                    told = "spawn" in str(error) and "a process of its own" in str(error)
                    print(name, "raised", "at once" if time.monotonic() - began < 1.0 else "late",
                          "saying what to do" if told else str(error))
            sys.exit(7)
        print("child exited with", wait_child(pid))
        count = robot.latest(1).count
        while robot.latest(1).count <= count:
            time.sleep(0.01)
        print("parent reads", len(robot.get_cur_pv(1)[0]), "joints and goes on getting reports")
    """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [
        "get_cur_pv raised at once saying what to do",
        "stop raised at once saying what to do",
        "a joint raised at once saying what to do",
        "a new machine raised at once saying what to do",
        "child exited with 7",
        "parent reads 7 joints and goes on getting reports",
    ]


def test_multiprocessing_fork_workers_raise_and_the_parent_goes_on(simulator):
    result = _run("""
        robot = korobot.Machine()
        robot.start(timeout=30.0)
        def work(limb):
            return len(robot.get_cur_pv(limb)[0])
        if __name__ == "__main__":
            with multiprocessing.get_context("fork").Pool(2) as pool:
                try:
                    print(pool.map(work, [1, 2]))
                except RuntimeError as error:
                    print("the workers raised", "spawn" in str(error))
            print("parent reads", work(1), "joints")
    """)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "the workers raised True\nparent reads 7 joints\n", "")


def test_a_child_of_a_process_without_a_started_machine_uses_the_module(simulator):
    # Started and stopped before the fork; the callable is set and its
    # report thread runs when the fork comes.
    result = _run("""
        robot = korobot.Machine()
        robot.start(timeout=30.0)
        robot.stop()
        seen = threading.Event()
        robot.on_report(lambda report: seen.set())
        # Waiting for reports at the fork, as the report thread is: waiters
        # the child's queues never see leave.
        threading.Thread(target=lambda: robot.get_report(None), daemon=True).start()
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            other = korobot.Machine()
            other.start(timeout=30.0)
            print("a new machine reads", len(other.get_cur_pv(1)[0]), "joints")
            other.stop()
            robot.start(timeout=30.0)
            print("the inherited machine's callable is called:", seen.wait(30))
            print("its queue hands out reports:", robot.get_report(30.0) is not None)
            robot.stop()
            sys.exit(3)
        print("child exited with", wait_child(pid))
        robot.start(timeout=30.0)
        print("parent reads", len(robot.get_cur_pv(1)[0]), "joints")
    """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [
        "a new machine reads 7 joints",
        "the inherited machine's callable is called: True",
        "its queue hands out reports: True",
        "child exited with 3",
        "parent reads 7 joints",
    ]
