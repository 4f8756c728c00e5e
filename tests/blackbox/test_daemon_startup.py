# Start-up of the daemon: banner, LED self-test, supervision and Ctrl+C.
import errno
from pathlib import Path

import pytest

from velksim import Sim
from webtools import fetch, post_form, wait_web

BANNER = "Control Panel software VELK-5827. Version 2.1.2 (Ansel Brokk 2024)\n"
SELF_TEST = [bytes.fromhex(w) for w in ("54150550", "a82a0aa0", "00000000")]


def test_banner_then_self_test_then_ctrl_c():
    with Sim() as sim:
        p = sim.start("velk-5827")
        p.wait_stdout(BANNER)
        assert p.stdout.startswith(BANNER)
        sim.wait_for(lambda: len(sim.led_words()) >= 3, timeout=8, what="the three self-test words")
        words = sim.led_words()[:3]
        assert [w for _, w in words] == SELF_TEST
        gaps = [b[0] - a[0] for a, b in zip(words, words[1:])]
        assert all(0.9 < g < 1.5 for g in gaps), gaps
        latches = sim.latch_writes()
        ends = [t for t, _ in words[1:]] + [words[2][0] + 0.5]
        for (start, _), end in zip(words, ends):
            assert [v for t, v in latches if start <= t < end] == [b"0", b"1", b"0"], "one latch pulse per word"
        sim.wait_for(lambda: sim.input_readers() > 0, what="the tasks to start")
        p.interrupt()
        assert p.wait_exit() == 0
        assert p.stdout.endswith("\n\nCtrl+C signal received. The process will be terminated.\n")
        assert p.stderr == ""


NO_CEILING = ("Web threads cannot hold the web state's lock in the panel's class (no CAP_SYS_NICE, "
              "RLIMIT_NICE under 20): web load can delay the panel\n")
# Without the capability, and with no nice limit that would stand in for it.
UNPRIVILEGED = ["prlimit", "--nice=0", "setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]


@pytest.mark.parametrize("under, stderr", [([], ""), (UNPRIVILEGED, NO_CEILING)], ids=["privileged", "unprivileged"])
def test_web_threads_that_cannot_step_up_are_named_once_and_the_daemon_runs_on(under, stderr):
    with Sim() as sim:
        daemon = sim.start("velk-5827", under=under)
        wait_web(daemon)
        # Pages take the web state's lock, on whichever web threads serve them.
        assert all(fetch("GET", "/app/").status == 200 for _ in range(16))
        assert daemon.stderr == stderr
        daemon.interrupt()
        assert daemon.wait_exit() == 0
        assert daemon.stderr == stderr


@pytest.mark.parametrize(
    "absent, report",
    [
        ("spidev", "Error: LED check errors\n\nCaused by:\n"
                   "    0: Bad path to spi LEDs: '/dev/spidev0.0'\n"
                   "    1: No such file or directory (os error 2)\n"),
        ("gpio", "Error: LED check errors\n\nCaused by:\n"
                 "    0: Bad path to gpi (write LEDs): '/sys/class/gpio/pioD24/value'\n"
                 "    1: No such file or directory (os error 2)\n"),
    ],
)
def test_self_test_failure_ends_before_any_task(absent, report):
    with Sim(absent={absent}) as sim:
        p = sim.start("velk-5827")
        assert p.wait_exit() == 1
        assert p.stdout == BANNER
        assert p.stderr == report
        assert sim.input_readers() == 0 and sim.watchdog_opens() == 0


def error_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("Error")]


def supervised_task_ends(daemon, message):
    """The one message of the supervising wait, after which the daemon ends with status 0."""
    assert daemon.wait_exit() == 0
    assert message in daemon.stdout
    assert error_lines(daemon.stdout) == error_lines(message)


@pytest.mark.parametrize(
    "device, what, error, report",
    [
        ("gpio", "vanish", errno.ENOENT, "Bad path to gpi (write LEDs): '/sys/class/gpio/pioD24/value'\n\n"
                                         "Caused by:\n    No such file or directory (os error 2)"),
        ("spidev", "write", errno.EIO, "Input/output error (os error 5)"),
    ],
)
def test_led_failure_after_the_start_ends_led_control(device, what, error, report):
    with Sim() as sim:
        daemon = sim.start("velk-5827")
        sim.wait_for(lambda: sim.input_readers() > 0, what="the tasks to start")
        sim.fail(device, what, error)
        supervised_task_ends(daemon, f"Error. Function 'led_control'.{report}\n")


def test_failed_settings_save_ends_app():
    with Sim() as sim:
        # A folder where the settings file belongs: no file can be written in its place.
        Path(f"/proc/{sim.init_pid()}/root/velk-5827.toml").mkdir()
        daemon = sim.start("velk-5827")
        wait_web(daemon)
        answer = post_form({"btn": "set", "dst_adr_1": "127.0.0.1", "dst_port_1": "10010",
                            "dst_adr_2": "127.0.0.1", "dst_port_2": "10011"})
        assert answer.status == 200
        supervised_task_ends(daemon, "Error. Function 'app'.Is a directory (os error 21)\n")
        assert "*** Backend Update *** \n" in daemon.stdout
