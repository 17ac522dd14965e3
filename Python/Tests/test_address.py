"""Machine(address=..., port=...) and KOROBOT_CONTROLLER_ADDRESS: a script
reaches a simulated controller on another loopback address and port; with
nothing named the same start goes to the built-in 127.0.0.1:8088, where
nothing listens (CTest holds that port's lock); refused values raise
ValueError before anything is started or sent."""

import re
import time

import pytest

import korobot
from conftest import Simulator

VARIABLE = "KOROBOT_CONTROLLER_ADDRESS"


@pytest.fixture
def robot_sim(tmp_path):
    sim = Simulator(tmp_path, verbose=True, address="127.0.0.7")
    yield sim
    sim.close()


@pytest.fixture(autouse=True)
def no_variable(monkeypatch):
    monkeypatch.delenv(VARIABLE, raising=False)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(address="robot.local"), ValueError, "address must be a dotted IPv4 address"),
    (dict(address="127.0.0.7:9099"), ValueError, "the port goes in port="),
    (dict(address="127.0.0.07"), ValueError, "got '127.0.0.07'"),
    (dict(address=" 127.0.0.7"), ValueError, "dotted IPv4"),
    (dict(address=""), ValueError, "dotted IPv4"),
    (dict(address="127.0.0.7\x00junk"), ValueError, "dotted IPv4"),
    (dict(address="127.0.0.7", port=0), ValueError, "port must be 1 to 65535, got 0"),
    (dict(address="127.0.0.7", port=65536), ValueError, "port must be 1 to 65535, got 65536"),
    (dict(address="127.0.0.7", port=-1), ValueError, "port must be 1 to 65535"),
    (dict(port=9099), ValueError, "port needs address"),
    (dict(address="127.0.0.7", port="9099"), TypeError, "port takes an int"),
    (dict(address="127.0.0.7", port=True), TypeError, "port takes an int"),
    (dict(address=b"127.0.0.7"), TypeError, "address takes a str"),
    (dict(address=2130706439), TypeError, "address takes a str"),
])
def test_a_bad_address_or_port_raises_in_the_constructor(kwargs, error, words):
    with pytest.raises(error, match=re.escape(words)):
        korobot.Machine(**kwargs)


def _reached(sim, machine, timeout=30.0):
    before = sim.connections()
    machine.start(timeout=timeout)
    try:
        assert machine.get_joint_count(1) > 0
        assert sim.connections() == before + 1
    finally:
        machine.stop()


def test_each_way_of_naming_it_reaches_a_simulator_on_another_loopback_address_and_port(
        robot_sim, monkeypatch):
    _reached(robot_sim, korobot.Machine(address=robot_sim.address, port=robot_sim.port))
    monkeypatch.setenv(VARIABLE, "%s:%d" % (robot_sim.address, robot_sim.port))
    _reached(robot_sim, korobot.Machine())
    # address= wins over the variable, which here names where nothing listens.
    monkeypatch.setenv(VARIABLE, "127.0.0.8:1")
    _reached(robot_sim, korobot.Machine(address=robot_sim.address, port=robot_sim.port))


def test_with_nothing_named_the_same_start_goes_to_the_built_in_address_and_fails(robot_sim):
    # An earlier machine's address is no later machine's.
    _reached(robot_sim, korobot.Machine(address=robot_sim.address, port=robot_sim.port))
    with pytest.raises(korobot.Error) as raised:
        korobot.Machine().start(timeout=0.5)
    assert raised.value.code == -1000
    assert robot_sim.connections() == 1


@pytest.mark.parametrize("text, words", [
    ("robot.local", "'robot.local' is not a dotted IPv4 address"),
    ("127.0.0.7:0", "port '0' is not a whole number from 1 to 65535"),
    ("127.0.0.7:65536", "port '65536' is not a whole number from 1 to 65535"),
    ("127.0.0.7:", "port '' is not a whole number"),
])
def test_a_refused_variable_raises_at_start_before_anything_is_sent(robot_sim, monkeypatch, text, words):
    monkeypatch.setenv(VARIABLE, text)
    machine = korobot.Machine()
    began = time.monotonic()
    with pytest.raises(ValueError, match=re.escape(VARIABLE + ": " + words)):
        machine.start(timeout=30.0)
    assert time.monotonic() - began < 2.0, "start did not refuse at once"
    assert robot_sim.connections() == 0
    # The refused start left the kit to whoever starts next.
    monkeypatch.delenv(VARIABLE)
    _reached(robot_sim, korobot.Machine(address=robot_sim.address, port=robot_sim.port))
