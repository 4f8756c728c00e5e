# velk-5827-dump-input: the 16-byte key records of the simulated device as the daemon maps them.
import errno
import os
import signal

import pytest

from velksim import EV_KEY, Sim

BANNER = "The utility prints any input event (/dev/input/event0)\n"


def line(panel, key, pressed):
    return f"VelkEvent {{ panel_num: {panel}, key_number: {key}, key_pressed: {str(pressed).lower()} }}\n"


def started(sim):
    dump = sim.start("velk-5827-dump-input")
    dump.wait_stdout(BANNER)
    sim.wait_for(lambda: sim.input_readers() == 1, what="the utility to open event0")
    return dump


def test_mapped_keys_print_one_line_each_and_everything_else_nothing():
    with Sim(arm_events=True) as sim:
        dump = started(sim)
        sim.press(15)
        sim.release(15)
        dump.wait_stdout(line(1, 1, False))

        sim.inject(EV_KEY, 15, 2)      # auto-repeat
        sim.inject(EV_KEY, 1, 1)       # a code outside the table
        sim.inject(4, 15, 1)           # another event type
        sim.inject(EV_KEY, 34, -1)     # a negative value is a release
        sim.syn_report()
        sim.press(4)
        dump.wait_stdout(line(1, 5, True))
        assert dump.stdout == BANNER + line(1, 1, True) + line(1, 1, False) + line(2, 5, False) + line(1, 5, True)
        # No handler of its own: the interrupt ends it the default way.
        dump.interrupt()
        assert dump.wait_exit() == 128 + signal.SIGINT
        assert dump.stderr == ""


def test_without_the_device_the_banner_comes_first_then_the_error():
    with Sim(absent={"event0"}, arm_events=True) as sim:
        dump = sim.start("velk-5827-dump-input")
        assert dump.wait_exit() == 1
        assert dump.stdout == BANNER
        assert dump.stderr == "Error: No such file or directory (os error 2)\n"


@pytest.mark.parametrize(
    "error, report",
    [
        (errno.EIO, f"{os.strerror(errno.EIO)} (os error {errno.EIO})"),
        (0, "failed to fill whole buffer"),  # the end of the file
    ],
)
def test_a_read_error_or_an_early_end_ends_the_program(error, report):
    with Sim(arm_events=True) as sim:
        dump = started(sim)
        sim.fail("event0", "read", error)
        assert dump.wait_exit() == 1
        assert dump.stdout == BANNER
        assert dump.stderr == f"Error: {report}\n"
