# The panel links end to end: key presses at the destinations, their commands at the LEDs, the
# connection cycles, settings from the web page and the blinking of a panel without a link.
import threading
import time
import urllib.request
from urllib.parse import urlencode

from destination import COMMAND, HANDSHAKE, KEEPALIVE, Destination, frame
from velksim import Sim, key_code

OFF, COLOUR_A, COLOUR_B, COLOUR_AB = 0, 1, 2, 3
WRONG_HANDSHAKE = b"XXXXXXXX"
KEEPALIVE_BYTES = bytes.fromhex("0000000B000000000100" "00")
ALL_OFF, ALL_COLOUR_B = bytes.fromhex("00000000"), bytes.fromhex("a82a0aa0")
SELF_TEST_WORDS = 3
SETTINGS_URL = "http://127.0.0.1:4000/app/settings"
SETTINGS_PATH = "/velk-5827.toml"
UPDATE_LINE = "*** Backend Update *** \n"


def press_bytes(key):
    return bytes.fromhex(f"0000000B0002000{key}010001")


def settings(*panels):
    """The settings file for (address, port, enabled) of panel 1, then panel 2."""
    return "\n".join(f'[panel_{n}]\ndst_port = {port}\ndst_adr = "{address}"\nenabled = {str(enabled).lower()}\n'
                     for n, (address, port, enabled) in enumerate(panels, 1))


def linked(destination, timeout=10):
    """The destination's next connection, once the daemon has echoed the handshake."""
    connection = destination.wait_connection(timeout=timeout)
    assert connection.wait_echo() == HANDSHAKE
    return connection


def up_at(connection):
    """When the echo arrived: the daemon's frame exchange starts right after it."""
    return connection.chunks()[0].time


def presses(connection):
    return [f.value1 for f in connection.frames() if f.kind == COMMAND]


def keepalives(connection):
    return [f for f in connection.frames() if f.kind == KEEPALIVE]


def wait_presses(connection, count):
    Sim.wait_for(lambda: len(presses(connection)) >= count, what=f"{count} key frames")
    return presses(connection)


def wait_keys_ready(sim):
    # A key pressed before the daemon has read the key state would vanish into that state.
    sim.wait_for(lambda: sim.synced_readers() > 0, what="the daemon to read the key state")


def colours_after(sim, after):
    """The LED words written from `after` on, as (time, colours of the ten keys)."""
    return [(t, Sim.led_colours(w)) for t, w in sim.led_words() if t >= after]


def wait_words(sim, after, count):
    """The first `count` LED words written from `after` on."""
    def enough():
        words = colours_after(sim, after)
        return words[:count] if len(words) >= count else None
    return sim.wait_for(enough, what=f"{count} LED words")


def wait_word(sim, after, wanted, what):
    """The first LED word from `after` on whose colours satisfy `wanted`."""
    return sim.wait_for(lambda: next(((t, c) for t, c in colours_after(sim, after) if wanted(c)), None), what=what)


def wait_dark_held(sim, after, span, what):
    """The time from which panel 1 has been dark in every LED word written after `after`, once that
    has held for `span` seconds."""
    def held():
        words = colours_after(sim, after)
        lit = [t for t, c in words if c[:5] != [OFF] * 5]
        dark = [t for t, _ in words if not lit or t > lit[-1]]
        return dark[0] if dark and dark[-1] - dark[0] >= span else None
    return sim.wait_for(held, what=what)


class Flood:
    """Keeps every open connection of `destination` commanding its five keys in colour AB."""

    COMMANDS = b"".join(frame(COMMAND, key, COLOUR_AB) for key in range(1, 6))

    def __init__(self, destination):
        self._destination = destination
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="flood", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)

    def _run(self):
        while not self._stop.wait(0.001):
            for connection in self._destination.connections():
                if connection.ended is None:
                    connection.send(self.COMMANDS)


def post_settings(*panels):
    """Stores (address, port, enabled) of both panels through the settings form."""
    fields = [("btn", "set")]
    for n, (address, port, enabled) in enumerate(panels, 1):
        fields += [(f"dst_adr_{n}", address), (f"dst_port_{n}", port)] + ([(f"enabled_{n}", 1)] if enabled else [])
    request = urllib.request.Request(SETTINGS_URL, data=urlencode(fields).encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        assert answer.status == 200
        assert answer.headers["HX-Location"] == "/app/"


def wait_web_server(daemon, ports):
    """The daemon's web server, once its settings page shows our ports."""
    def ours():
        assert "cannot listen" not in daemon.stderr, daemon.stderr
        try:
            with urllib.request.urlopen(SETTINGS_URL, timeout=5) as answer:
                page = answer.read().decode()
        except OSError:
            return False
        return all(f'value="{port}" name="dst_port_{n}"' in page for n, port in enumerate(ports, 1))
    Sim.wait_for(ours, what="the daemon's web server")


def stop(daemon):
    daemon.interrupt()
    assert daemon.wait_exit() == 0
    assert daemon.stderr.splitlines() == []


def test_presses_reach_their_panels_destination_once_and_releases_send_nothing():
    with Sim() as sim:
        with Destination() as one, Destination() as two:
            # The file's other forms: a host name, a hexadecimal port, an extra key, a panel as an array.
            sim.write_file(SETTINGS_PATH, f'panel_2 = [{two.port}, "127.0.0.1", true]\n\n'
                           f'[panel_1]\ndst_port = 0x{one.port:x}\ndst_adr = "localhost"\nenabled = true\nnote = "x"\n')
            daemon = sim.start("velk-5827")
            first, second = linked(one), linked(two)
            out = daemon.wait_stdout(f"Connected: 127.0.0.1:{two.port}\n")
            daemon.wait_stdout(f"Connected: 127.0.0.1:{one.port}\n")
            assert f"localhost:{one.port} Panel_1 Connection ... \n" in out
            assert f"127.0.0.1:{two.port} Panel_2 Connection ... \n" in out
            wait_keys_ready(sim)

            key_2, key_3 = key_code(1, 2), key_code(1, 3)
            sim.tap(key_2)
            sim.tap(key_2)
            sim.press(key_2)
            wait_presses(first, 3)
            # Events lost while the key is held: the resync finds it still down.
            sim.syn_dropped(held={key_2})
            wait_keys_ready(sim)
            sim.release(key_2)
            sim.tap(key_3)
            wait_presses(first, 4)
            # A press lost in the overflow: the resync reports it.
            sim.syn_dropped(held={key_2})
            wait_presses(first, 5)
            sim.release(key_2)
            sim.tap(key_3)
            assert wait_presses(first, 6) == [2, 2, 2, 3, 2, 3]

            sim.tap(key_code(2, 5))
            sim.tap(key_code(2, 3))
            assert wait_presses(second, 2) == [5, 3]
            assert [f.raw for f in second.frames() if f.kind == COMMAND] == [press_bytes(5), press_bytes(3)]
            assert {f.raw for f in first.frames() if f.kind == COMMAND} == {press_bytes(2), press_bytes(3)}
            assert presses(first) == [2, 2, 2, 3, 2, 3]
            stop(daemon)


def test_addresses_the_settings_page_accepts_connect_to_the_decimal_address():
    # Read as octal, "127.0.0.010" would be 127.0.0.8, where nothing listens.
    with Sim() as sim:
        with Destination(host="127.0.0.10") as one, Destination(host="127.0.0.10") as two:
            sim.write_file(SETTINGS_PATH, settings(("127.0.0.010", one.port, True), ("+127.000.0.10", two.port, True)))
            daemon = sim.start("velk-5827")
            linked(one)
            linked(two)
            daemon.wait_stdout(f"Connected: 127.0.0.10:{one.port}\n")
            out = daemon.wait_stdout(f"Connected: 127.0.0.10:{two.port}\n")
            assert f"127.0.0.010:{one.port} Panel_1 Connection ... \n" in out
            assert f"+127.000.0.10:{two.port} Panel_2 Connection ... \n" in out
            stop(daemon)


def test_keepalives_liveness_limit_commands_and_reconnects():
    with Sim() as sim:
        with Destination() as answering, Destination(answer_keepalives=False) as silent:
            sim.write_file(SETTINGS_PATH, settings(("127.0.0.1", answering.port, True), ("127.0.0.1", silent.port, True)))
            daemon = sim.start("velk-5827")
            kept, dropped = linked(answering), linked(silent)

            # An LED command between the silent destination's keepalives lights the key and does
            # not postpone the liveness limit.
            first = dropped.wait_frame(lambda f: f.kind == KEEPALIVE, timeout=8)
            assert 4.5 < first.time - up_at(dropped) < 6.0
            assert first.raw == KEEPALIVE_BYTES
            before = Sim.led_colours(sim.led_words()[-1][1])
            dropped.send_command(key=4, colour=COLOUR_A)
            _, lit = wait_word(sim, dropped.sent()[-1].time, lambda c: c[8] == COLOUR_A, "panel 2 key 4 in colour A")
            assert lit[:8] + lit[9:] == before[:8] + before[9:]

            ended = dropped.wait_ended()
            assert 9.5 < ended - up_at(dropped) < 11.5
            assert 1 <= len(keepalives(dropped)) <= 2
            # The next attempt after the pause; its destination ends the stream at once, which the
            # link notices only at its liveness limit, writing keepalives meanwhile.
            again = linked(silent)
            assert 1.8 < again.opened - ended < 3.0
            again.end_stream()

            # Answered keepalives every 5 s keep the link up beyond the limit.
            third = kept.wait_frame(lambda f: f.kind == KEEPALIVE and f.time - up_at(kept) > 14, timeout=10)
            times = [up_at(kept)] + [f.time for f in keepalives(kept)]
            assert len(times) == 4 and all(4.5 < b - a < 5.5 for a, b in zip(times, times[1:])), times
            assert kept.ended is None and third.raw == KEEPALIVE_BYTES
            # A received keepalive breaks the protocol: the cycle ends at once, the next one 2 s later.
            kept.send_frame(KEEPALIVE)
            closed = kept.wait_ended(timeout=3)
            assert closed - kept.sent()[-1].time < 1
            assert 1.8 < linked(answering).opened - closed < 3.0

            ended = again.wait_ended()
            assert 9.5 < ended - up_at(again) < 11.5
            assert len(keepalives(again)) >= 1
            linked(silent)
            out = daemon.stdout
            assert out.count(f"127.0.0.1:{silent.port} Panel_2 Connection ... \n") == 3
            assert out.count(f"Connected: 127.0.0.1:{answering.port}\n") == 2
            stop(daemon)


def assert_blinking(words):
    """Both panels dark, then both in colour B, in turn about every 600 ms."""
    assert [w for _, w in words[:2]] in ([ALL_OFF, ALL_COLOUR_B], [ALL_COLOUR_B, ALL_OFF])
    assert all(a != b for (_, a), (_, b) in zip(words, words[1:]))
    assert {w for _, w in words} == {ALL_OFF, ALL_COLOUR_B}
    gaps = [b - a for (a, _), (b, _) in zip(words, words[1:])]
    assert all(0.45 < g < 0.75 for g in gaps), gaps


def test_blinking_handshakes_and_settings_from_the_web_page():
    with Sim() as sim:
        with Destination(handshake=WRONG_HANDSHAKE) as one, Destination(handshake=WRONG_HANDSHAKE) as two, \
                Destination() as other:
            sim.write_file(SETTINGS_PATH, settings(("127.0.0.1", one.port, True), ("127.0.0.1", two.port, True)))
            daemon = sim.start("velk-5827")
            # A wrong handshake: closed without a byte written, and tried again 2 s later.
            refused = one.wait_connection()
            ended = refused.wait_ended()
            assert refused.data() == b""
            retried = one.wait_connection()
            assert 1.8 < retried.opened - ended < 3.0
            one.handshake = HANDSHAKE
            first = linked(one)

            # Both links down: from the first tick at 600 ms all ten LEDs dark, then in colour B.
            words = [(t, w) for t, w in sim.led_words()[SELF_TEST_WORDS:] if t < up_at(first)]
            assert len(words) >= 4 and words[0][1] == ALL_OFF
            assert_blinking(words)
            # Panel 1's link is up: it keeps what it shows, panel 2 blinks on.
            later = wait_words(sim, up_at(first), 5)[1:]
            assert len({tuple(c[:5]) for _, c in later}) == 1
            assert [c[5:] for _, c in later] in ([[OFF] * 5, [COLOUR_B] * 5] * 2, [[COLOUR_B] * 5, [OFF] * 5] * 2)
            assert "Connected: 127.0.0.1:" + str(two.port) not in daemon.stdout

            # New settings: panel 1's link ends and starts at once with them.
            wait_web_server(daemon, [one.port, two.port])
            posted = time.monotonic()
            post_settings(("127.0.0.1", other.port, True), ("127.0.0.1", two.port, True))
            moved = linked(other)
            assert first.wait_ended() > posted and moved.opened - posted < 1.0
            assert f"127.0.0.1:{other.port} Panel_1 Connection ... \n" in daemon.wait_stdout(UPDATE_LINE)

            # Disabled, panel 1 goes dark and stays so, without connecting.
            moved.send_command(key=2, colour=COLOUR_AB)
            wait_word(sim, moved.sent()[-1].time, lambda c: c[1] == COLOUR_AB, "panel 1 key 2 in colour AB")
            posted = time.monotonic()
            post_settings(("127.0.0.1", other.port, False), ("127.0.0.1", two.port, True))
            assert moved.wait_ended() > posted
            cleared, _ = wait_word(sim, posted, lambda c: c[:5] == [OFF] * 5, "panel 1 to go dark")
            dark = wait_words(sim, cleared, 6)
            assert all(c[:5] == [OFF] * 5 for _, c in dark)
            assert len({tuple(c[5:]) for _, c in dark}) == 2
            assert len(other.connections()) == 1
            assert daemon.stdout.count(UPDATE_LINE) == 2
            assert daemon.stdout.split(UPDATE_LINE)[-1].count("Panel_1") == 0
            assert sim.read_file(SETTINGS_PATH).decode() == settings(
                ("127.0.0.1", other.port, False), ("127.0.0.1", two.port, True))
            stop(daemon)


def test_a_flooding_panel_disabled_on_the_settings_page_goes_dark_each_time():
    # Commands merged before a disable reach the LEDs after it; none may light the disabled panel.
    with Sim() as sim:
        with Destination() as flooding, Flood(flooding):
            enabled, disabled = ("127.0.0.1", flooding.port, True), ("127.0.0.1", flooding.port, False)
            other = ("127.0.0.1", 10011, False)
            sim.write_file(SETTINGS_PATH, settings(enabled, other))
            enabled_at = time.monotonic()
            daemon = sim.start("velk-5827")
            wait_web_server(daemon, [flooding.port, 10011])
            for round_number in range(10):
                if round_number:
                    enabled_at = time.monotonic()
                    post_settings(enabled, other)
                wait_word(sim, enabled_at, lambda c: c[:5] == [COLOUR_AB] * 5, f"round {round_number}: panel 1 lit")
                posted = time.monotonic()
                post_settings(disabled, other)
                wait_dark_held(sim, posted, 1.5, f"round {round_number}: panel 1 dark for 1.5 s")
            assert len(flooding.connections()) == 10
            stop(daemon)
