# velk-5827-btn-color: clears the ten key LEDs, then lights every pressed key in colour A for good.
import errno
import os
import signal

import pytest

from velksim import EV_KEY, EV_SYN, KEY_CODES, SYN_REPORT, Sim

PROGRAM = "velk-5827-btn-color"
OFF = bytes(4)
COLOUR_A = 1
# Panel 1 keys 1-5, then panel 2 keys 1-5, as Sim.led_colours lists them.
KEYS = sorted(KEY_CODES)


def words(sim):
    return [word for _, word in sim.led_words()]


def wait_words(sim, count):
    """The LED words once at least `count` of them have been sent and latched."""
    sim.wait_for(lambda: len(words(sim)) >= count and sim.latch_pulses() >= count, what=f"{count} LED writes")
    return words(sim)


def lit(*keys):
    return [COLOUR_A if key in keys else 0 for key in KEYS]


def start(sim):
    """The program after its two clears, with its key reader open."""
    program = sim.start(PROGRAM)
    program.wait_stdout("Start fn get_event")
    assert wait_words(sim, 2) == [OFF, OFF]
    sim.wait_for(lambda: sim.input_readers() == 1, what="the key reader")
    return program


@pytest.fixture
def running():
    with Sim(arm_events=True) as sim:
        program = start(sim)
        yield sim, program
        program.interrupt()
        program.wait_exit()


def test_key_5_of_panel_2_lights_led_9_and_stays_lit_after_its_release(running):
    sim, _ = running
    sim.press(34)
    sim.release(34)
    sim.press(KEY_CODES[(1, 1)])
    written = wait_words(sim, 4)
    assert written[2] == bytes.fromhex("00000100")
    assert sim.led_colours(written[3]) == lit((2, 5), (1, 1))
    assert len(sim.led_words()) == 4
    assert sim.latch_pulses() == 4


def test_an_interrupt_ends_it_at_once_with_the_leds_as_they_were(running):
    sim, program = running
    sim.press(34)
    wait_words(sim, 3)
    program.interrupt()
    assert program.wait_exit() == 128 + signal.SIGINT
    assert program.stderr == ""
    assert words(sim) == [OFF, OFF, bytes.fromhex("00000100")]


def test_every_key_lights_its_own_led_and_all_stay_lit(running):
    sim, _ = running
    for count, key in enumerate(KEYS, start=1):
        sim.press(KEY_CODES[key])
        assert sim.led_colours(wait_words(sim, 2 + count)[-1]) == lit(*KEYS[:count])
    assert wait_words(sim, 12)[-1] == bytes.fromhex("54150550")


def test_pressing_a_lit_key_writes_the_same_word_again(running):
    sim, _ = running
    sim.press(34)
    sim.release(34)
    sim.press(34)
    assert wait_words(sim, 4)[2:] == [bytes.fromhex("00000100")] * 2


@pytest.mark.parametrize("events", [
    [(EV_KEY, 15, 0)],
    [(EV_KEY, 15, 2)],
    [(EV_KEY, 15, -1)],
    [(EV_SYN, SYN_REPORT, 0)],
    [(4, 15, 1)],
    [(EV_KEY, 30, 1)],
], ids=["release", "auto-repeat", "negative value", "sync only", "other type", "code outside the table"])
def test_events_other_than_a_key_press_change_nothing(running, events):
    sim, _ = running
    for event in events:
        sim.inject(*event)
    sim.syn_report()
    # The channel keeps the order, so the press behind them shows whether they wrote.
    sim.press(34)
    assert wait_words(sim, 3)[2] == bytes.fromhex("00000100")
    assert len(sim.led_words()) == 3


def test_the_key_device_is_only_read(running):
    sim, _ = running
    sim.tap(34)
    wait_words(sim, 3)
    log = sim.log("event0")
    assert [r["op"] for r in log if r["op"] not in ("open", "close", "inject", "read")] == []
    assert all(r["value"] & os.O_ACCMODE == os.O_RDONLY for r in log if r["op"] == "open")


def test_without_key_device_it_clears_the_leds_and_ends_with_status_0():
    with Sim(arm_events=True, absent={"event0"}) as sim:
        program = sim.start(PROGRAM)
        assert program.wait_exit() == 0
        assert words(sim) == [OFF, OFF]
        assert sim.latch_pulses() == 2
        assert "Start fn get_event\n" in program.stdout
        assert program.stderr == ("Error: Bad path to switches: '/dev/input/event0'\n\n"
                                  "Caused by:\n    No such file or directory (os error 2)\n")


def test_a_read_error_ends_the_program_with_status_0_and_the_leds_as_they_were():
    with Sim(arm_events=True) as sim:
        program = start(sim)
        sim.press(34)
        wait_words(sim, 3)
        sim.fail("event0", "read", errno.EIO)
        assert program.wait_exit() == 0
        assert program.stderr == "Error: Input/output error (os error 5)\n"
        assert words(sim) == [OFF, OFF, bytes.fromhex("00000100")]


def test_without_spi_device_it_fails_with_status_1_and_writes_nothing():
    with Sim(arm_events=True, absent={"spidev"}) as sim:
        program = sim.start(PROGRAM)
        assert program.wait_exit() == 1
        assert program.stderr == ("Error: Bad path to spi LEDs: '/dev/spidev0.0'\n\n"
                                  "Caused by:\n    No such file or directory (os error 2)\n")
        assert sim.led_words() == []
        assert sim.latch_opens() == 0
