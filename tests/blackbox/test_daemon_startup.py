# Start-up of the daemon: banner, LED self-test, supervision and Ctrl+C.
import pytest

from velksim import Sim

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
