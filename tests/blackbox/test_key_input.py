# Key input: what the key device's events become on the two panel channels (seen through the
# probe program, which runs the key input task alone), what reaches the panels' destinations from
# the daemon, and how the daemon reports a missing device.
import errno

import pytest

from destination import COMMAND, Destination
from key_reader import wait_key_reader
from velksim import EV_KEY, KEY_CODES, Sim, build_dir

EV_MSC, MSC_SCAN = 4, 4
PROBE = build_dir() / "tests" / "harness" / "event-handler-probe"


def event_line(panel, key, pressed):
    return (f"key_rx_{panel} VelkEvent {{ panel_num: {panel}, key_number: {key}, "
            f"key_pressed: {'true' if pressed else 'false'} }}")


class Probe:
    def __init__(self, sim):
        self.sim = sim
        self.process = sim.start(str(PROBE))
        wait_key_reader(sim, PROBE.name)
        self.seen = 0

    def lines(self):
        return self.process.stdout.splitlines()

    def expect(self, *lines):
        """The next lines, in any order across the two channels but in order within each."""
        count = self.seen + len(lines)
        self.sim.wait_for(lambda: len(self.lines()) >= count, what=f"{lines}")
        new = self.lines()[self.seen:]
        self.seen = len(self.lines())
        for panel in (1, 2):
            prefix = f"key_rx_{panel} "
            assert [l for l in new if l.startswith(prefix)] == [l for l in lines if l.startswith(prefix)], new


@pytest.fixture
def probe():
    with Sim() as sim:
        yield Probe(sim)


def test_every_key_reaches_its_panel_and_nothing_else_does(probe):
    sim = probe.sim
    for (panel, key), code in KEY_CODES.items():
        sim.press(code)
        sim.release(code)
        probe.expect(event_line(panel, key, True), event_line(panel, key, False))
    # Repeats, codes outside the table and other event types give nothing: the release that
    # follows them is the next line.
    sim.inject(EV_KEY, 34, 1)
    sim.inject(EV_MSC, MSC_SCAN, 34)
    sim.syn_report()
    for _ in range(3):
        sim.inject(EV_KEY, 34, 2)
        sim.syn_report()
    sim.press(1)
    sim.release(1)
    sim.release(34)
    probe.expect(event_line(2, 5, True), event_line(2, 5, False))


def test_lost_events_are_made_up_from_the_key_state(probe):
    sim = probe.sim
    # Dropped in the middle of a press: the packet never completes, the resync finds the key down.
    sim.inject(EV_KEY, 15, 1)
    sim.syn_dropped()
    probe.expect(event_line(1, 1, True))
    sim.release(15)
    probe.expect(event_line(1, 1, False))
    # A press lost altogether.
    sim.syn_dropped(held={25})
    probe.expect(event_line(2, 1, True))
    sim.release(25)
    probe.expect(event_line(2, 1, False))
    # A release lost while another key was pressed in the meantime.
    sim.press(34)
    probe.expect(event_line(2, 5, True))
    sim.syn_dropped(held={26})
    probe.expect(event_line(2, 5, False), event_line(1, 2, True))
    # Reading goes on normally afterwards.
    sim.release(26)
    probe.expect(event_line(1, 2, False))
    assert len(probe.lines()) == probe.seen


def test_read_error_ends_the_task_with_the_os_error_alone(probe):
    probe.sim.press(4)
    probe.expect(event_line(1, 5, True))
    probe.sim.fail("event0", "read", errno.ENODEV)
    probe.sim.release(4)
    probe.process.wait_stdout("ended: No such device (os error 19)\n")
    assert probe.process.wait_exit() == 0


def test_daemon_without_key_device_reports_the_path():
    with Sim(absent={"event0"}) as sim:
        p = sim.start("velk-5827")
        assert p.wait_exit(20) == 0
        # The links' connection lines may come in between.
        lines = [line for line in p.stdout.splitlines(True) if " Connection " not in line]
        assert "".join(lines) == ("Control Panel software VELK-5827. Version 2.1.2 (Ansel Brokk 2024)\n"
                                  "Error. Function 'event_handler'. Bad path to switches: '/dev/input/event0'\n"
                                  "\n"
                                  "Caused by:\n"
                                  "    No such file or directory (os error 2)\n")


def panel_config(port_1, port_2):
    return "".join(f'[panel_{n}]\ndst_port = {port}\ndst_adr = "127.0.0.1"\nenabled = true\n\n'
                   for n, port in ((1, port_1), (2, port_2))).rstrip("\n") + "\n"


def test_daemon_sends_each_press_once_to_its_panels_destination():
    with Sim() as sim, Destination() as panel_1, Destination() as panel_2:
        sim.write_file("/velk-5827.toml", panel_config(panel_1.port, panel_2.port))
        sim.start("velk-5827")
        links = {1: panel_1.wait_connection(timeout=20), 2: panel_2.wait_connection(timeout=20)}
        for link in links.values():
            link.wait_echo()
        wait_key_reader(sim, "velk-5827")

        def keys(panel):
            return [f.value1 for f in links[panel].frames() if f.kind == COMMAND]

        def wait_keys(panel, expected):
            sim.wait_for(lambda: keys(panel) == expected, what=f"keys {expected} at panel {panel}")

        sim.tap(KEY_CODES[(1, 3)])
        wait_keys(1, [3])
        sim.tap(KEY_CODES[(2, 5)])
        wait_keys(2, [5])
        # Lost events in the middle of a press: the resync's press is the only one.
        sim.inject(EV_KEY, KEY_CODES[(1, 2)], 1)
        sim.syn_dropped()
        wait_keys(1, [3, 2])
        sim.release(KEY_CODES[(1, 2)])
        sim.tap(KEY_CODES[(1, 4)])
        wait_keys(1, [3, 2, 4])
        assert keys(2) == [5]
