"""What the module says when it is used before it can work: a machine not
started (before start, after stop) says to call start() first, and an
interpreter that cannot load the module says which Python it is built
for and how to run it."""

import math
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import korobot
from conftest import Simulator, run_python
from test_without_controller import CALLS

NOT_STARTED = '"参数为空指针" (null pointer argument): this korobot.Machine is not started: call start() first'


def test_every_call_after_stop_says_to_start_first(simulator):
    robot = korobot.Machine()
    robot.start(timeout=30.0)
    robot.get_cur_pv(1)
    robot.stop()
    for call_name, call in CALLS:
        with pytest.raises(korobot.Error) as raised:
            call(robot)
        assert (raised.value.code, raised.value.call) == (-16, call_name)
        assert raised.value.text.startswith(NOT_STARTED), call_name


def test_an_endless_start_waits_for_a_controller_that_comes_later(tmp_path):
    robot = korobot.Machine()
    waiting, outcome = threading.Event(), []

    def start():
        waiting.set()
        try:
            robot.start(timeout=math.inf)
            outcome.append("started")
        except BaseException as error:  # noqa: B902 - reported below
            outcome.append(error)

    thread = threading.Thread(target=start, daemon=True)
    thread.start()
    assert waiting.wait(30)
    sim = Simulator(tmp_path)
    try:
        thread.join(60)
        assert outcome == ["started"]
        robot.get_cur_pv(1)
    finally:
        robot.stop()
        sim.close()


def _import_in_a_new_python(setup):
    return run_python(setup + "\nimport korobot\n")


def _says_how_to_run_it(stderr):
    built_for = korobot._BUILT_FOR_EXECUTABLE
    last = stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: korobot "), stderr
    assert f"korobot is built for Python {sys.version_info[0]}.{sys.version_info[1]} ({built_for})" in last
    assert f"{built_for} host.py" in last
    return last


@pytest.mark.parametrize(
    "what, setup, says",
    [
        ("without numpy", "import sys; sys.modules['numpy'] = None", "needs numpy"),
        ("of another version", "import sys; sys.version_info = (3, 99, 0, 'final', 0)",
         "cannot be loaded by this Python"),
    ],
)
def test_a_python_that_cannot_load_the_module_is_told_which_one_can(what, setup, says):
    result = _import_in_a_new_python(setup)
    assert result.returncode != 0
    last = _says_how_to_run_it(result.stderr)
    assert says in last
    if what == "without numpy":
        assert "apt install python3-numpy" in last


def test_other_interpreters_here_import_it_or_say_which_python_can():
    # The interpreters on PATH that are not this one (e.g. one of pyenv's,
    # without numpy): each either imports the module or says how to run it.
    mine = os.path.realpath(sys.executable)
    others = set()
    for name in ("python3", f"python{sys.version_info[0]}.{sys.version_info[1]}", "python"):
        found = shutil.which(name)
        if found and os.path.realpath(found) != mine:
            others.add(found)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(korobot.__file__).parents[1]))
    for python in sorted(others):
        result = subprocess.run([python, "-c", "import korobot"], capture_output=True, text=True, timeout=120,
                                env=env)
        if result.returncode != 0 and "korobot" in result.stderr:
            _says_how_to_run_it(result.stderr)
