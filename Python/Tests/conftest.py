"""Fixtures of the korobot tests: the simulated controller on 127.0.0.1:8088
(the kit's built-in address; CTest runs these suites one at a time under the
port's lock, in a private network where it can) and started machines."""

import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

import korobot

# The suites talk to simulated controllers on loopback; a controller named
# for a robot in the shell must not take their place, also when pytest runs
# by hand (CTest clears it too). The tests of the variable set it themselves.
os.environ.pop("KOROBOT_CONTROLLER_ADDRESS", None)

SIMULATOR = os.environ.get("KOROBOT_SIMULATOR", "KoRobotSimulator")
SOURCE_DIR = pathlib.Path(os.environ.get("KOROBOT_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


class Simulator:
    """The simulated controller in a process of its own. With verbose=True
    it traces every frame it receives (and every connection), one line
    each, into ``log``. By default it listens where the kit looks,
    127.0.0.1:8088; given an address it listens there (loopback only) on a
    port the system picks, and ``address`` and ``port`` say where."""

    def __init__(self, tmp_path, verbose=False, address=None):
        self.log = tmp_path / ("simulator.log" if address is None else "simulator-%s.log" % address)
        args = [SIMULATOR] + (["--verbose"] if verbose else [])
        if address is not None:
            args += ["--address", address, "--port", "0"]
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        self._out = open(self.log, "w")
        self.process = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 60
        while True:
            found = re.search(r"listening on (\S+):(\d+)", self.text())
            if found and (address is not None or found.group(0) == "listening on 127.0.0.1:8088"):
                self.address, self.port = found.group(1), int(found.group(2))
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                pytest.fail("the simulator did not start:\n" + self.text())
            time.sleep(0.02)

    def text(self):
        return self.log.read_text(errors="replace")

    def frames(self):
        """The frames received so far, one trace line each."""
        return [line for line in self.text().splitlines() if " cmd " in line]

    def connections(self):
        """The connections accepted so far (verbose only)."""
        return self.text().count(" accepted")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=60)
        self._out.close()


@pytest.fixture
def simulator(tmp_path):
    sim = Simulator(tmp_path)
    yield sim
    sim.close()


@pytest.fixture
def machine(simulator):
    robot = korobot.Machine()
    robot.start(timeout=30.0)
    yield robot
    robot.stop()


def wait_for(condition, what, timeout=30.0):
    """Polls until condition() is true; fails after a generous bound."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("waited in vain for " + what)
        time.sleep(0.01)


def run_python(code, timeout=120, **kwargs):
    """Runs code in a new interpreter (this one, with this one's path)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, **kwargs)
