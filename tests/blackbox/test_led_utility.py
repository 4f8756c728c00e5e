# velk-5827-led: the fixed LED sequence on the simulated SPI device and latch line, and the driver's
# failures as the program reports them.
import errno
import os

import pytest

from velksim import Sim

SEQUENCE = [bytes.fromhex(word) for word in (
    "00000000", "a82a0aa0", "54150550", "fc3f0ff0", "00000000",
    "00000100", "00000200", "00000300", "00000000",
    "54140000", "54160aa0", "00000000",
)]
# Word positions followed by a one-second pause.
PAUSED = {0, 1, 2, 3, 4, 5, 6, 7, 10}

SPI_SETUP = [("WR_BITS_PER_WORD", 8), ("WR_MAX_SPEED_HZ", 600000), ("WR_MODE", 0)]

NO_SPI = ("Error: Bad path to spi LEDs: '/dev/spidev0.0'\n\nCaused by:\n"
          "    No such file or directory (os error 2)\n")
NO_GPIO = ("Error: Bad path to gpi (write LEDs): '/sys/class/gpio/pioD24/value'\n\nCaused by:\n"
           "    No such file or directory (os error 2)\n")


def test_the_sequence_writes_twelve_words_each_latched_once_and_prints_nothing():
    with Sim() as sim:
        led = sim.start("velk-5827-led", ["--help", "extra"])
        assert led.wait_exit(30) == 0
        assert led.stdout == "" and led.stderr == ""
        assert sim.spi_ioctls() == SPI_SETUP
        words = sim.led_words()
        assert [word for _, word in words] == SEQUENCE
        assert sim.latch_pulses() == len(SEQUENCE)
        assert sim.latch_opens() == len(SEQUENCE)
        gpio = sim.log("gpio")
        assert sum(r["op"] == "close" for r in gpio) == len(SEQUENCE)
        assert [r["op"] for r in sim.log("spidev")][-1] == "close"
        # A pause is at least its second; the writes without one are not timed.
        for i in PAUSED:
            assert words[i + 1][0] - words[i][0] >= 1.0, f"no pause after word {i}"


def test_without_the_spi_device_nothing_is_written():
    with Sim(absent={"spidev"}) as sim:
        led = sim.start("velk-5827-led")
        assert led.wait_exit() == 1
        assert (led.stdout, led.stderr) == ("", NO_SPI)
        assert sim.log("gpio") == []


def test_without_the_gpio_file_the_first_word_is_sent_and_the_run_ends():
    with Sim(absent={"gpio"}) as sim:
        led = sim.start("velk-5827-led")
        assert led.wait_exit() == 1
        assert (led.stdout, led.stderr) == ("", NO_GPIO)
        assert [word for _, word in sim.led_words()] == [bytes(4)]


@pytest.mark.parametrize("device, what, number, ioctls, words, latch_writes", [
    # The first failing request ends the set-up; nothing is sent.
    ("spidev", "ioctl", errno.EINVAL, SPI_SETUP[:1], 0, 0),
    # A failed SPI write leaves the latch alone.
    ("spidev", "write", errno.EIO, SPI_SETUP, 0, 0),
    # A failed latch write ends the pulse; the file is still closed.
    ("gpio", "write", errno.EIO, SPI_SETUP, 1, 0),
])
def test_a_device_error_is_reported_bare(device, what, number, ioctls, words, latch_writes):
    with Sim() as sim:
        sim.fail(device, what, number)
        led = sim.start("velk-5827-led")
        assert led.wait_exit() == 1
        assert (led.stdout, led.stderr) == ("", f"Error: {os.strerror(number)} (os error {number})\n")
        assert sim.spi_ioctls() == ioctls
        assert len(sim.led_words()) == words
        assert len(sim.latch_writes()) == latch_writes
        gpio_ops = [r["op"] for r in sim.log("gpio")]
        assert gpio_ops.count("open") == gpio_ops.count("close") == (1 if device == "gpio" else 0)
        assert gpio_ops.count("write") == (1 if device == "gpio" else 0)
