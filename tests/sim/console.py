#!/usr/bin/env python3
"""Runs a program (the daemon by default) in the hardware simulator, with a console to press its
keys and look at its LEDs. Ctrl+C or "q" interrupts the program and ends everything."""
import argparse
import sys
from pathlib import Path

from velksim import KEY_CODES, Sim, SimError

HELP = """keys: "p1 3" taps panel 1 key 3, "hold p2 1" presses panel 2 key 1 and keeps it down,
"release p2 1" lets it go; "leds" shows the key LEDs; "q" quits."""
COLOURS = ["off", "A", "B", "AB"]


def key(panel: str, number: str) -> int:
    code = KEY_CODES.get(({"p1": 1, "p2": 2}.get(panel), int(number) if number.isdigit() else 0))
    if code is None:
        raise ValueError(f"no key {panel} {number}: panels p1 and p2, keys 1 to 5")
    return code


def show_leds(sim: Sim):
    words = sim.led_words()
    if not words:
        print("no LED word written yet")
        return
    colours = [COLOURS[c] for c in Sim.led_colours(words[-1][1])]
    print(f"panel 1: {' '.join(colours[:5])}   panel 2: {' '.join(colours[5:])}   word {words[-1][1].hex(' ')}")


def command(sim: Sim, words: list[str]):
    if words == ["leds"]:
        show_leds(sim)
    elif len(words) == 2:
        sim.tap(key(*words))
    elif len(words) == 3 and words[0] == "hold":
        sim.press(key(*words[1:]))
    elif len(words) == 3 and words[0] == "release":
        sim.release(key(*words[1:]))
    else:
        print(HELP)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config", type=Path, help="settings file to place at /velk-5827.toml")
    parser.add_argument("--program", default="velk-5827", help="program of the build folder to run")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="the program's arguments, after --")
    options = parser.parse_args()
    args = options.args[1:] if options.args[:1] == ["--"] else options.args
    config = options.config.read_text() if options.config else None

    # The host's network, so that a browser on the host reaches the web interface.
    with Sim(config=config, host_network=True) as sim:
        program = sim.start(options.program, args, echo=True)
        print(f"{HELP}\nThe web interface listens on http://127.0.0.1:4000/app/ once the daemon is up.")
        try:
            while program.exit_status is None:
                words = input().split()
                if words == ["q"]:
                    break
                if words:
                    try:
                        command(sim, words)
                    except ValueError as problem:
                        print(problem)
        except (KeyboardInterrupt, EOFError):
            pass
        program.interrupt()
        try:
            status = program.wait_exit(10)
        except SimError:
            program.kill()
            status = program.wait_exit()
        print(f"{options.program} ended with status {status}")


if __name__ == "__main__":
    sys.exit(main())
