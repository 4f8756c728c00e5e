"""Soak of the daemon under the hardware simulator with a mixed load, destinations on loopback:

- panel 1's destination drops its link every 3 s (an orderly close and a reset by turns);
- panel 2's destination sends 100 command frames a second;
- 50 key taps a second, over the ten keys of both panels;
- 20 page requests a second, each on a connection of its own, over the three pages;
- a settings post every 10 s that stores the same two destinations, so both links reconnect.

Every 10 s it prints the daemon's resident memory and open descriptors, then a summary: at the
start, after the first minute, at the end, and the growth after the first minute. It prints
figures and asserts nothing. Needs root and /dev/fuse, and a network namespace of its own (port
4000); scripts/soak.sh runs it.
"""

import argparse
import http.client
import itertools
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "sim"))

from daemon import PROGRAM, daemon_pid, memory_kib, open_descriptors, settings  # noqa: E402
from destination import COMMAND, FRAME_SIZE, Destination  # noqa: E402
from velksim import KEY_CODES, Sim  # noqa: E402
from web_load import WEB_PORT, wait_web_server  # noqa: E402

DROP_EVERY = 3.0
COMMANDS_PER_SECOND = 100
TAPS_PER_SECOND = 50
PAGES_PER_SECOND = 20
POST_EVERY = 10.0
SAMPLE_EVERY = 10.0
FIRST_MINUTE = 60.0
PAGES = ["/app/", "/app/settings", "/app/system"]


class Counter:
    def __init__(self):
        self._lock = threading.Lock()
        self.done = self.failed = 0

    def count(self, worked):
        with self._lock:
            if worked:
                self.done += 1
            else:
                self.failed += 1

    def describe(self, what):
        return f"{self.done + self.failed} {what} ({self.failed} failed)"


def every(period, stop, action):
    """Calls action every period seconds on a thread of its own until stop is set; a round that
    comes late is not made up, so a stall never turns into a burst."""
    def run():
        due = time.monotonic()
        while not stop.wait(max(0.0, due - time.monotonic())):
            action()
            due = max(due + period, time.monotonic())
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def request(method, path, body=None, headers=None):
    """The status of one request on a connection of its own, or None when it failed."""
    connection = http.client.HTTPConnection("127.0.0.1", WEB_PORT, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        answer.read()
        return answer.status
    except OSError:
        return None
    finally:
        connection.close()


def settings_form(*ports):
    fields = [("btn", "set")]
    for n, port in enumerate(ports, 1):
        fields += [(f"dst_adr_{n}", "127.0.0.1"), (f"dst_port_{n}", port), (f"enabled_{n}", 1)]
    return urllib.parse.urlencode(fields).encode()


class MixedLoad:
    """The load's actions, each called on its own paced thread; they count what they did."""

    def __init__(self, sim, dropping, steady):
        self._sim, self._dropping, self._steady = sim, dropping, steady
        self._form = settings_form(dropping.port, steady.port)
        self._keys = itertools.cycle(KEY_CODES.values())
        self._pages = itertools.cycle(PAGES)
        self._commands = itertools.count()
        self._resets = itertools.cycle([False, True])
        self.drops = self.taps = 0
        self.pages, self.posts = Counter(), Counter()

    def drop(self):
        connections = self._dropping.connections()
        if connections and connections[-1].ended is None:
            if next(self._resets):
                connections[-1].reset()
            else:
                connections[-1].close()
            self.drops += 1

    def command(self):
        connections = self._steady.connections()
        if connections:
            n = next(self._commands)
            connections[-1].send_frame(COMMAND, 1 + n % 5, n % 4)

    def tap(self):
        self._sim.tap(next(self._keys))
        self.taps += 1

    def page(self):
        self.pages.count(request("GET", next(self._pages)) == 200)

    def post(self):
        self.posts.count(request("POST", "/app/settings", self._form,
                                 {"Content-Type": "application/x-www-form-urlencoded"}) == 200)

    def start(self, stop):
        return [every(DROP_EVERY, stop, self.drop), every(1 / COMMANDS_PER_SECOND, stop, self.command),
                every(1 / TAPS_PER_SECOND, stop, self.tap), every(1 / PAGES_PER_SECOND, stop, self.page),
                every(POST_EVERY, stop, self.post)]


def key_frames(*destinations):
    return sum(1 for d in destinations for c in d.connections() for f in c.frames() if f.kind == COMMAND)


def commands_sent(destination):
    """Command frames handed to a socket; those meant for a link already gone are not."""
    return sum(1 for c in destination.connections() for chunk in c.sent()
               if len(chunk.data) == FRAME_SIZE and chunk.data[5] == COMMAND)


def summary(name, samples, unit, show):
    """samples: (seconds, value); the first minute is the daemon's warm-up, growth counts after it."""
    start, end = samples[0][1], samples[-1][1]
    warm = next((value for t, value in samples if t >= FIRST_MINUTE), None)
    if warm is None:
        print(f"{name}: start {show(start)}, end {show(end)} (the run was shorter than a minute)")
        return
    print(f"{name}: start {show(start)}, after 1 min {show(warm)}, end {show(end)};"
          f" growth after the first minute {end - warm:+d}{unit}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", type=float, nargs="?", default=1800, help="length of the run (1800)")
    args = parser.parse_args()

    with Destination() as dropping, Destination() as steady:
        # The script's own network namespace holds the daemon, its destinations and the load.
        with Sim(config=settings(dropping.port, steady.port), host_network=True) as sim:
            daemon = sim.start(PROGRAM)
            for destination in (dropping, steady):
                destination.wait_connection(timeout=15).wait_echo()
            sim.wait_for(lambda: sim.synced_readers() > 0, what="the daemon to read the key state")
            wait_web_server()
            pid = daemon_pid(sim)

            load = MixedLoad(sim, dropping, steady)
            stop = threading.Event()
            memory, descriptors = [], []
            started = time.monotonic()
            threads = load.start(stop)
            print(f"{'seconds':>8} {'resident KiB':>13} {'descriptors':>12}")
            due = started
            while True:
                elapsed = time.monotonic() - started
                if daemon.exit_status is not None:
                    print(f"the daemon ended with status {daemon.exit_status} after {elapsed:.0f} s:\n{daemon.stderr}")
                    break
                memory.append((elapsed, memory_kib(pid)[0]))
                descriptors.append((elapsed, open_descriptors(pid)))
                print(f"{elapsed:8.0f} {memory[-1][1]:13d} {descriptors[-1][1]:12d}", flush=True)
                if elapsed >= args.seconds:
                    break
                due = min(due + SAMPLE_EVERY, started + args.seconds)
                time.sleep(max(0.0, due - time.monotonic()))
            stop.set()
            for thread in threads:
                thread.join()

            summary("resident memory", memory, " KiB", lambda kib: f"{kib / 1024:.1f} MB")
            summary("open descriptors", descriptors, "", str)
            print(f"load: {load.taps} key taps ({key_frames(dropping, steady)} key frames arrived),"
                  f" {commands_sent(steady)} commands sent, {load.drops} links dropped ({len(dropping.connections())}"
                  f" connections), {load.pages.describe('page requests')}, {load.posts.describe('settings posts')}")
            if daemon.exit_status is None:
                daemon.interrupt()
                daemon.wait_exit()


if __name__ == "__main__":
    main()
