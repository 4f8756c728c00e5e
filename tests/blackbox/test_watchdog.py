# The watchdog task and the daemon's command line, end to end.
import errno
import time

import pytest

from key_reader import wait_key_reader
from velksim import Sim

BANNER = "Control Panel software VELK-5827. Version 2.1.2 (Ansel Brokk 2024)\n"
CTRL_C = "\nCtrl+C signal received. The process will be terminated.\n"
TASK_ERROR = "Error. Function 'watchdog_handler'. "
USAGE = "Usage: velk-5827 [OPTIONS]\n"
HELP = [USAGE, "-h,--help", "-V,--version", "-w,--watchdog"]
OPENED = [("open", b""), ("write", b"V"), ("close", b"")]


def watchdog_ops(sim, *, errors=False):
    """The device's operations in order: (op, bytes), with the errno when asked."""
    ops = []
    for r in sim.log("watchdog"):
        op = (r["op"], bytes.fromhex(r["data"]))
        ops.append(op + (r["errno"],) if errors else op)
    return ops


def wait_closed(sim):
    # The close reaches the device after the process has gone on.
    sim.wait_for(lambda: any(r["op"] == "close" for r in sim.log("watchdog")), what="the watchdog to be closed")


# Both panels disabled, so the links print nothing between the banner and the task's message.
NO_LINKS = """[panel_1]
dst_port = 10010
dst_adr = "127.0.0.1"
enabled = false

[panel_2]
dst_port = 10011
dst_adr = "127.0.0.1"
enabled = false
"""

# args, exit status, texts on stdout after the banner, texts on stderr, the device's operations.
# The rows that keep running end with Ctrl+C well before the first kick is due.
COMMAND_LINES = [
    ([], 0, [CTRL_C], [], []),
    (["-w"], 0, [CTRL_C], [], OPENED),
    (["--watchdog"], 0, [CTRL_C], [], OPENED),
    (["-x"], 2, [], ["-x", USAGE], []),
    (["--watchdog", "--watchdog"], 2, [], ["--watchdog", USAGE], []),
    (["--watchdog=true"], 2, [], ["watchdog", "override", USAGE], []),
    (["-h"], 0, HELP, [], []),
    (["--help"], 0, HELP, [], []),
    (["-V"], 0, ["2.1.2-dirty\n"], [], []),
    (["--version"], 0, ["2.1.2-dirty\n"], [], []),
]


@pytest.mark.parametrize("args, status, stdout, stderr, ops", COMMAND_LINES,
                         ids=[" ".join(row[0]) or "no-flag" for row in COMMAND_LINES])
def test_command_line(args, status, stdout, stderr, ops):
    with Sim(config=NO_LINKS) as sim:
        p = sim.start("velk-5827", args)
        if stdout == [CTRL_C]:
            sim.wait_for(lambda: sim.input_readers() > 0, what="the tasks to start")
            if ops:
                sim.wait_for(lambda: sim.watchdog_opens() == 1, what="the watchdog to be opened")
            p.interrupt()
        assert p.wait_exit() == status
        if ops:
            wait_closed(sim)
        assert watchdog_ops(sim) == ops
        if stdout == [CTRL_C]:
            # Nothing of the watchdog task shows on the console.
            assert p.stdout == BANNER + CTRL_C
            assert p.stderr == ""
            return
        # The command line is read only after the self-test.
        assert p.stdout.startswith(BANNER)
        assert len(sim.led_words()) >= 3
        for text in stdout:
            assert text in p.stdout[len(BANNER):]
        for text in stderr:
            assert text in p.stderr
        if status == 0:
            assert p.stderr == ""


def test_first_kick_five_seconds_after_open_then_every_five_and_v_at_ctrl_c():
    with Sim(config=NO_LINKS) as sim:
        p = sim.start("velk-5827", ["-w"])
        sim.wait_for(lambda: len(sim.watchdog_bytes()) >= 2, timeout=25, what="two kicks")
        p.interrupt()
        assert p.wait_exit() == 0
        assert p.stdout == BANNER + CTRL_C
        wait_closed(sim)
        assert watchdog_ops(sim, errors=True) == [
            ("open", b"", 0), ("write", b"0", 0), ("write", b"0", 0), ("write", b"V", 0), ("close", b"", 0)]
        opened, first, second = (r["t"] for r in sim.log("watchdog")[:3])
        gaps = [first - opened, second - first]
        assert all(5.0 <= g < 6.5 for g in gaps), gaps


def test_second_ctrl_c_during_shutdown_is_ignored():
    lamp, p1_key_1 = bytes.fromhex("54150550"), 15  # the hard reset's colour A on all ten keys
    with Sim(config=NO_LINKS) as sim:
        p = sim.start("velk-5827", ["--watchdog"])
        wait_key_reader(sim, "velk-5827")
        sim.wait_for(lambda: sim.watchdog_opens() == 1, what="the watchdog to be opened")
        # The hard reset's blocking pause after the lamp holds a worker, so the shutdown lasts until it ends.
        pressed = time.monotonic()
        sim.press(p1_key_1)
        sim.wait_for(lambda: any(word == lamp and t >= pressed for t, word in sim.led_words()), 20, "the lamp")
        p.interrupt()
        p.wait_stdout(CTRL_C)
        assert sim.commands() == [], "the pause ended before the second Ctrl+C"
        p.interrupt()
        assert p.wait_exit() == 0
        assert p.stdout.endswith(CTRL_C)
        # The blocking call was finished first, then the watchdog released.
        assert len(sim.commands()) == 3
        wait_closed(sim)
        assert watchdog_ops(sim)[-2:] == [("write", b"V"), ("close", b"")]


def test_failing_kick_ends_the_daemon_after_trying_the_magic_close():
    with Sim(config=NO_LINKS) as sim:
        p = sim.start("velk-5827", ["-w"])
        sim.wait_for(lambda: sim.watchdog_opens() == 1, what="the watchdog to be opened")
        # Every later write fails too, so the "V" can only show as an attempt.
        sim.fail("watchdog", "write", errno.EIO)
        assert p.wait_exit() == 0
        assert p.stdout == BANNER + TASK_ERROR + "Input/output error (os error 5)\n"
        assert p.stderr == ""
        wait_closed(sim)
        assert watchdog_ops(sim, errors=True) == [
            ("open", b"", 0), ("write", b"0", errno.EIO), ("write", b"V", errno.EIO), ("close", b"", 0)]


@pytest.mark.parametrize(
    "absent, failure, report",
    [
        ({"watchdog"}, None, "No such file or directory (os error 2)"),
        (set(), errno.EBUSY, "Device or resource busy (os error 16)"),
    ],
    ids=["missing", "busy"],
)
def test_device_that_cannot_be_opened(absent, failure, report):
    with Sim(config=NO_LINKS, absent=absent) as sim:
        if failure:
            sim.fail("watchdog", "open", failure)
        p = sim.start("velk-5827", ["-w"])
        assert p.wait_exit() == 0
        assert p.stdout == BANNER + TASK_ERROR + report + "\n"
        assert p.stderr == ""
        assert watchdog_ops(sim, errors=True) == ([] if absent else [("open", b"", failure)])
        # No plain file stands in for a missing device.
        if absent:
            assert sim.read_file("/dev/watchdog") is None
