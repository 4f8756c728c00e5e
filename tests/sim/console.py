#!/usr/bin/env python3
"""Runs a program (the daemon by default) in the hardware simulator, with a console to press its
keys and look at its LEDs. For the daemon it also starts a loopback destination for each enabled
panel, which shows the key frames that arrive and sends the LED commands typed here, and it shows
each command that the recorders of "rm" and "reboot" log (a hard reset). Ctrl+C, "q" or the
terminal's hangup interrupts the program and ends everything."""
import argparse
import contextlib
import os
import queue
import re
import shlex
import signal
import sys
import threading
import tomllib
from pathlib import Path

from destination import COMMAND, Destination
from velksim import KEY_CODES, Sim, SimError

HELP = """keys: "p1 3" taps panel 1 key 3, "hold p2 1" presses panel 2 key 1 and keeps it down,
"release p2 1" lets it go; "led p1 3 A" has panel 1's destination light key 3 (off, A, B, AB);
"leds" shows the key LEDs; "q" quits."""
COLOURS = ["off", "A", "B", "AB"]
PANELS = {"p1": 1, "p2": 2}
DEFAULT_PANELS = {1: ("127.0.0.1", 10010, True), 2: ("127.0.0.1", 10011, True)}
DAEMON = "velk-5827"
# The utilities that read the key device's raw records, which are those of 32-bit ARM.
RECORD_READERS = {"velk-5827-dump-input", "velk-5827-btn-color"}
RECORDER_POLL = 0.1  # s between looks at the recorders' log while nothing is typed


def key_number(number: str) -> int:
    if not number.isdigit() or not 1 <= int(number) <= 5:
        raise ValueError(f"no key {number}: keys 1 to 5")
    return int(number)


def panel_number(panel: str) -> int:
    if panel not in PANELS:
        raise ValueError(f"no panel {panel}: panels p1 and p2")
    return PANELS[panel]


def key(panel: str, number: str) -> int:
    return KEY_CODES[(panel_number(panel), key_number(number))]


def colour_code(name: str) -> int:
    codes = {c.lower(): n for n, c in enumerate(COLOURS)}
    if name.lower() not in codes:
        raise ValueError(f"no colour {name}: off, A, B, AB")
    return codes[name.lower()]


def leds_line(words) -> str:
    colours = [COLOURS[c] for c in Sim.led_colours(words[-1][1])]
    return f"panel 1: {' '.join(colours[:5])}   panel 2: {' '.join(colours[5:])}   word {words[-1][1].hex(' ')}"


def show_leds(sim: Sim):
    words = sim.led_words()
    print(leds_line(words) if words else "no LED word written yet")


def panels_of(config: str | None) -> dict:
    """(address, port, enabled) of each panel as the daemon reads them; the defaults when the file
    is none the daemon would load."""
    if config is None:
        return DEFAULT_PANELS
    try:
        document = tomllib.loads(config)
        panels = {}
        for n in (1, 2):
            panel = document[f"panel_{n}"]
            port, address, enabled = (panel if isinstance(panel, list) else
                                      [panel["dst_port"], panel["dst_adr"], panel["enabled"]])[:3]
            if not (isinstance(port, int) and 0 <= port <= 65535 and isinstance(address, str)
                    and isinstance(enabled, bool)):
                return DEFAULT_PANELS
            panels[n] = (address, port, enabled)
        return panels
    except (tomllib.TOMLDecodeError, KeyError, TypeError, ValueError):
        return DEFAULT_PANELS


def listen_address(address: str) -> str:
    """The daemon reads a dotted address with leading zeros or "+" signs in decimal."""
    parts = address.split(".")
    if len(parts) == 4 and all(re.fullmatch(r"\+?[0-9]+", p) and int(p) <= 255 for p in parts):
        return ".".join(str(int(p)) for p in parts)
    return address


def start_destinations(stack: contextlib.ExitStack, config: str | None) -> dict:
    destinations = {}
    for n, (address, port, enabled) in panels_of(config).items():
        if not enabled:
            continue

        def show_key(connection, frame, n=n):
            if frame.kind == COMMAND:
                print(f"destination of panel {n}: key {frame.value1}")

        try:
            destinations[n] = stack.enter_context(Destination(listen_address(address), port, on_frame=show_key))
        except OSError as problem:
            print(f"no destination for panel {n} at {address}:{port}: {problem}")
    return destinations


def light(sim: Sim, destinations: dict, panel: str, number: str, colour: str):
    """Sends the command frame through the panel's destination and shows the LEDs once they follow."""
    n, k, code = panel_number(panel), key_number(number), colour_code(colour)
    destination = destinations.get(n)
    live = [c for c in destination.connections() if c.ended is None] if destination else []
    if not live:
        print(f"panel {n} has no link to its destination")
        return
    live[-1].send_command(key=k, colour=code)
    sent = len(sim.led_words())
    index = (n - 1) * 5 + k - 1
    try:
        sim.wait_for(lambda: any(Sim.led_colours(w)[index] == code for _, w in sim.led_words()[sent:]), 2)
    except SimError:
        print("the LEDs did not follow the command")
        return
    show_leds(sim)


def command(sim: Sim, destinations: dict, words: list[str]):
    if words == ["leds"]:
        show_leds(sim)
    elif len(words) == 2:
        sim.tap(key(*words))
    elif len(words) == 3 and words[0] == "hold":
        sim.press(key(*words[1:]))
    elif len(words) == 3 and words[0] == "release":
        sim.release(key(*words[1:]))
    elif len(words) == 4 and words[0] == "led":
        light(sim, destinations, *words[1:])
    else:
        print(HELP)


class RecordedCommands:
    """Shows each command that the recorders log, once, as it is logged."""

    def __init__(self, sim: Sim):
        self._sim = sim
        self._next = 0

    def show_new(self):
        commands, self._next = self._sim.command_log(self._next)
        for _, *argv in commands:
            print(f"recorded: {shlex.join(argv)}")


def lose_terminal(signum=None, frame=None):
    """The terminal has gone: what is still printed goes nowhere instead of failing."""
    nowhere = os.open(os.devnull, os.O_WRONLY)
    for stream in (sys.stdout, sys.stderr):
        os.dup2(nowhere, stream.fileno())
    os.close(nowhere)


def begin_shutdown():
    """Later Ctrl+Cs and hangups cannot cut the shutdown short."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, lose_terminal)


def end_run(signum, frame):
    """The first Ctrl+C or hangup ends the run as "q" does."""
    begin_shutdown()
    if signum == signal.SIGHUP:
        lose_terminal()
    raise KeyboardInterrupt


def parse_options(argv: list[str], prog: str | None = None) -> tuple[argparse.Namespace, str | None]:
    """The options and the text of the --config file; prog is the program's name in the usage and
    in the messages (scripts/run.sh checks its words with this before its set-up and build)."""
    # No abbreviations: an option added later must not change what an earlier word meant.
    parser = argparse.ArgumentParser(prog=prog, description=__doc__, allow_abbrev=False)
    parser.add_argument("--config", type=Path, metavar="FILE", help="settings file to place at /velk-5827.toml")
    parser.add_argument("--program", default=DAEMON, metavar="NAME", help="program of the build folder to run")
    parser.add_argument("--no-destinations", action="store_true",
                        help="start no destination: the daemon's links find nobody listening")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="the program's arguments, after --")
    options = parser.parse_args(argv)
    return options, read_config(options.config, parser.prog)


def read_config(path: Path | None, prog: str) -> str | None:
    if path is None:
        return None
    try:
        return path.read_text()
    except (OSError, UnicodeDecodeError) as problem:
        reason = problem.strerror if isinstance(problem, OSError) else "not UTF-8 text"
        print(f"{prog}: --config {path}: {reason}", file=sys.stderr)
        sys.exit(2)


def read_lines(events: queue.Queue):
    """Puts each line typed into events, then None at the end of the input. The descriptor is read
    directly: a thread left blocked in a buffered read could stop the interpreter's exit."""
    pending = b""
    try:
        while chunk := os.read(sys.stdin.fileno(), 4096):
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                events.put(line.decode("utf-8", "replace"))
    except OSError:
        pass
    if pending:
        events.put(pending.decode("utf-8", "replace"))
    events.put(None)


def watch_lines(program) -> queue.Queue:
    """The lines typed, with None once the input ends or the program does."""
    events = queue.Queue()
    threading.Thread(target=read_lines, args=(events,), daemon=True).start()
    threading.Thread(target=lambda: (program.wait_exit(None), events.put(None)), daemon=True).start()
    return events


def next_line(events: queue.Queue, recorded: RecordedCommands) -> str | None:
    """The next line typed, None at the end; the recorded commands show while it waits."""
    while True:
        recorded.show_new()
        try:
            return events.get(timeout=RECORDER_POLL)
        except queue.Empty:
            pass


def run(options, config: str | None) -> int:
    name = Path(options.program).name
    args = options.args[1:] if options.args[:1] == ["--"] else options.args
    with contextlib.ExitStack() as stack:
        destinations = {}
        if name == DAEMON and not options.no_destinations:
            destinations = start_destinations(stack, config)
        # The host's network, so that a browser on the host reaches the web interface.
        sim = stack.enter_context(Sim(config=config, host_network=True, arm_events=name in RECORD_READERS))
        program = sim.start(options.program, args, echo=True)
        recorded = RecordedCommands(sim)
        try:
            print(HELP)
            if name == DAEMON:
                print("The web interface listens on http://127.0.0.1:4000/app/ once the daemon is up.")
            events = watch_lines(program)
            while (line := next_line(events, recorded)) is not None:
                words = line.split()
                if words == ["q"]:
                    break
                if words:
                    try:
                        command(sim, destinations, words)
                    except ValueError as problem:
                        print(problem)
        except KeyboardInterrupt:
            pass
        begin_shutdown()
        program.interrupt()
        try:
            status = program.wait_exit(10)
        except SimError:
            program.kill()
            status = program.wait_exit()
        recorded.show_new()
        print(f"{options.program} ended with status {status}")
        return status


def main() -> int:
    for number in (signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end_run)
    options, config = parse_options(sys.argv[1:])
    try:
        return run(options, config)
    except KeyboardInterrupt:  # during start-up: the clean-ups have run
        return 128 + signal.SIGINT


if __name__ == "__main__":
    sys.exit(main())
