# The hard reset in the running daemon: holding key 1 of either panel for 10 s lights the lamp and,
# 2 s later, starts the commands. Each case takes real seconds, so all of them run at once, each in
# its own simulator, and every test waits for its own.
import os
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from pathlib import Path

import pytest

from destination import Destination
from key_reader import program_pids, wait_key_reader
from velksim import Sim
from webtools import RawConnection, settings_file, wait_web

LAMP = bytes.fromhex("54150550")  # colour A on all ten key LEDs
COMMANDS = [["rm", "/etc/network/interfaces"], ["rm", "/velk-5827.toml"], ["reboot"]]
P1_KEY_1, P2_KEY_1 = 15, 25
HOLD, PAUSE = 10, 2
LINK_PORTS = (10110, 10111)


def at(moment, action, code):
    """Acts at a moment of time.monotonic(); returns when it acted."""
    time.sleep(max(0.0, moment - time.monotonic()))
    now = time.monotonic()
    action(code)
    return now


class Daemon:
    def __init__(self, sim, args=()):
        self.sim = sim
        self.process = sim.start("velk-5827", args)
        wait_key_reader(sim, "velk-5827")

    def lamps(self, since):
        return [t for t, word in self.sim.led_words() if word == LAMP and t >= since]

    def wait_lamp(self, since):
        return self.sim.wait_for(lambda: self.lamps(since), HOLD + 10, "the lamp")[0]

    def wait_commands(self):
        self.sim.wait_for(lambda: len(self.sim.commands()) >= len(COMMANDS), PAUSE + 10, "the commands")
        return time.monotonic(), self.sim.commands()

    def stop(self):
        self.process.interrupt()
        self.process.wait_exit()
        return self.process.stdout


def open_descriptors(pid):
    """What each descriptor of a process refers to."""
    return {int(fd.name): os.readlink(fd) for fd in Path(f"/proc/{pid}/fd").iterdir()}


def held_for_the_whole_period(sim):
    """With the watchdog open, both links up and a web connection open, so that everything the
    daemon holds is there when the commands start."""
    with ExitStack() as stack:
        for port in LINK_PORTS:
            stack.enter_context(Destination(port=port))
        d = Daemon(sim, ["--watchdog"])
        wait_web(d.process)
        web = stack.enter_context(RawConnection())
        web.send(b"GET /app/ HTTP/1.1\r\nHost: panel\r\n\r\n")
        assert web.answer().status == 200
        sim.wait_for(lambda: d.process.stdout.count("Connected: ") == 2, what="both links")
        pressed = at(time.monotonic(), sim.press, P1_KEY_1)
        lamp = d.wait_lamp(pressed)
        seen, commands = d.wait_commands()
        (pid,) = program_pids(sim, "velk-5827")
        held = open_descriptors(pid)
        d.stop()
    return dict(pressed=pressed, lamp=lamp, seen=seen, commands=commands, held=held,
                inherited=[{fd: target for fd, target in listing.items() if fd > 2}
                           for listing in sim.command_descriptors()])


def released_before_the_period_ends(sim):
    d = Daemon(sim)
    pressed = at(time.monotonic(), sim.press, P1_KEY_1)
    at(pressed + HOLD - 1, sim.release, P1_KEY_1)
    time.sleep(max(0.0, pressed + HOLD + PAUSE + 1 - time.monotonic()))  # nothing to poll for
    return dict(lamps=d.lamps(pressed), commands=sim.commands(), stdout=d.stop())


def other_panel_released_during_the_hold(sim):
    d = Daemon(sim)
    pressed = at(time.monotonic(), sim.press, P1_KEY_1)
    at(pressed + 1, sim.press, P2_KEY_1)
    at(pressed + 5, sim.release, P2_KEY_1)
    time.sleep(max(0.0, pressed + 1 + HOLD + PAUSE + 1 - time.monotonic()))  # nothing to poll for
    return dict(lamps=d.lamps(pressed), commands=sim.commands(), stdout=d.stop())


def second_press_on_the_other_panel(sim):
    d = Daemon(sim)
    first = at(time.monotonic(), sim.press, P1_KEY_1)
    second = at(first + 6, sim.press, P2_KEY_1)
    lamp = d.wait_lamp(first)
    _, commands = d.wait_commands()
    d.stop()
    return dict(second=second, lamp=lamp, commands=commands)


def rm_cannot_be_started(sim):
    d = Daemon(sim)
    pressed = at(time.monotonic(), sim.press, P1_KEY_1)
    lamp = d.wait_lamp(pressed)
    # Key-1 events until one finds the hard reset gone.
    while d.process.exit_status is None and time.monotonic() < lamp + PAUSE + 10:
        sim.press(P2_KEY_1)
        sim.release(P2_KEY_1)
        time.sleep(0.1)
    return dict(lamp=lamp, ended=time.monotonic(), status=d.process.wait_exit(), stdout=d.process.stdout,
                commands=sim.commands())


CASES = {
    held_for_the_whole_period: {"config": settings_file(LINK_PORTS[0], "127.0.0.1", True,
                                                        LINK_PORTS[1], "127.0.0.1", True).decode()},
    released_before_the_period_ends: {},
    other_panel_released_during_the_hold: {},
    second_press_on_the_other_panel: {},
    rm_cannot_be_started: {"absent": {"rm"}},
}


def run_case(case, options):
    with Sim(**options) as sim:
        return case(sim)


@pytest.fixture(scope="module")
def outcome():
    with ThreadPoolExecutor(len(CASES)) as pool:
        futures = {case: pool.submit(run_case, case, options) for case, options in CASES.items()}
        yield lambda case: futures[case].result()


def test_held_key_lights_the_lamp_then_starts_the_commands(outcome):
    o = outcome(held_for_the_whole_period)
    assert o["lamp"] >= o["pressed"] + HOLD
    assert o["seen"] >= o["lamp"] + PAUSE
    assert o["commands"] == COMMANDS


def test_started_commands_inherit_nothing_but_the_standard_streams(outcome):
    o = outcome(held_for_the_whole_period)
    sockets = [target for target in o["held"].values() if target.startswith("socket:")]
    assert len(sockets) >= 4, f"the web listener, the web connection and both links: {o['held']}"
    assert o["inherited"] == [{}] * len(COMMANDS)


@pytest.mark.parametrize("case", [released_before_the_period_ends, other_panel_released_during_the_hold])
def test_release_of_key_one_cancels(outcome, case):
    o = outcome(case)
    assert o["lamps"] == [] and o["commands"] == []
    assert "Error" not in o["stdout"]


def test_press_on_the_other_panel_starts_the_period_again(outcome):
    o = outcome(second_press_on_the_other_panel)
    assert o["lamp"] >= o["second"] + HOLD
    assert o["commands"] == COMMANDS


def test_command_that_cannot_start_ends_the_hard_reset_and_then_the_daemon(outcome):
    o = outcome(rm_cannot_be_started)
    assert o["status"] == 0
    assert o["ended"] >= o["lamp"] + PAUSE
    errors = [line for line in o["stdout"].splitlines() if line.startswith("Error")]
    assert errors == ["Error. Function 'event_handler'. channel closed"]
    assert o["commands"] == []
