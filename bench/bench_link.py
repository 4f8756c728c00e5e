"""Figures of the daemon's panel links under the hardware simulator, destinations on the loopback
of the simulator's network.

- key latency: a press injected at the key device to its frame at the destination, split into
  the simulator's share (injection to the read that got it) and the daemon's (that read to the frame);
- LED latency: a command frame handed to the destination's socket to the LED word written at the
  SPI device, beside the round trip of a plain 4-byte write to that device from inside the namespace;
- with --web-load, both again while wrk floods the status page, then bootstrap.min.css, printed
  beside the quiet figures;
- the daemon's processor time over a while with both links up and idle, and with one destination
  ending its stream (FIN) right after every handshake;
- the daemon's resident memory;
- with --command-flood, a burst of command frames to a fresh daemon: how long after its last byte
  was handed to the socket the last command is on the LEDs, and the daemon's resident memory.

With --cpus the daemon runs on those processors and everything else (this script, the simulator,
wrk) on the others. Every time is CLOCK_MONOTONIC: the simulator's records, the destination's and
ours. It prints figures and asserts nothing. Needs root and /dev/fuse, and a network namespace of
its own (port 4000); scripts/bench-link.sh runs it.
"""

import argparse
import contextlib
import math
import os
import socket
import statistics
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "sim"))

from daemon import PROGRAM, cpu_seconds, daemon_pid, memory_kib, settings  # noqa: E402
from destination import (COMMAND, FRAME_SIZE, HANDSHAKE, KEEPALIVE, KEEPALIVE_ANSWER, Connection,  # noqa: E402
                         Destination, frame)
from velksim import Sim, key_code  # noqa: E402
from web_load import WebLoad  # noqa: E402

KEY = key_code(1, 2)
LED = 1  # panel 1, key 2
WEB_TARGETS = {"status page": "/app/", "bootstrap.min.css": "/app/assets/bootstrap.min.css"}
FLOOD_DEADLINE = 600  # seconds for the last command of a flood to reach the LEDs

# Runs in the namespace: the round trip of the LED driver's write, without the daemon.
SPI_WRITES = """
import os, sys, time
fd = os.open("/dev/spidev0.0", os.O_RDWR)
times = []
for _ in range(int(sys.argv[1])):
    start = time.monotonic()
    os.write(fd, b"\\0\\0\\0\\0")
    times.append(time.monotonic() - start)
print(" ".join(f"{t:.9f}" for t in times))
"""
CELL = 27


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def cell(seconds):
    ms = [s * 1000 for s in seconds]
    return f"{statistics.median(ms):.3f} / {percentile(ms, 0.99):.3f} / {max(ms):.3f}"


def show_table(title, columns):
    """columns: {heading: {figure name: text}}, every column with the same figures."""
    print(title)
    names = next(iter(columns.values()))
    print(f"  {'':<46}" + "".join(f"{heading:>{CELL}}" for heading in columns))
    for name in names:
        print(f"  {name:<46}" + "".join(f"{figures[name]:>{CELL}}" for figures in columns.values()))


def linked(destination):
    connection = destination.wait_connection(timeout=15)
    connection.wait_echo()
    return connection


class LeanDestination:
    """Panel 1's destination for the latency figures: one connection on plain blocking sockets,
    read by a thread blocked in recv, which stamps each frame as it returns and answers keepalives.
    The destination stand-in of the tests runs an asyncio loop, whose wake-ups would add more than
    the daemon takes."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.frames = []  # (time, 11 bytes)
        self._linked = threading.Event()
        self._sock = None
        self._writing = threading.Lock()  # a burst and a keepalive answer must not interleave
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        sock, _ = self._listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(HANDSHAKE)
        if sock.recv(len(HANDSHAKE), socket.MSG_WAITALL) != HANDSHAKE:
            raise RuntimeError("no echo of the handshake")
        self._sock = sock
        self._linked.set()
        pending = b""
        while data := sock.recv(4096):
            now = time.monotonic()
            pending += data
            while len(pending) >= FRAME_SIZE:
                body, pending = pending[:FRAME_SIZE], pending[FRAME_SIZE:]
                self.frames.append((now, body))
                if body[5] == KEEPALIVE:
                    self.send(frame(KEEPALIVE_ANSWER))

    def wait_linked(self):
        if not self._linked.wait(15):
            raise RuntimeError("the daemon did not connect")

    def presses(self):
        return [t for t, body in self.frames if body[5] == COMMAND]

    def send(self, data):
        """Returns when the bytes were handed to the socket, with the time it began handing them."""
        with self._writing:
            sent = time.monotonic()
            self._sock.sendall(data)
        return sent


def loopback_floor(events):
    """A frame from a plain socket to a thread blocked in recv, as the lean destination reads."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = socket.create_connection(listener.getsockname())
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server, _ = listener.accept()
        arrived = []

        def read():
            while len(arrived) < events:
                server.recv(FRAME_SIZE, socket.MSG_WAITALL)
                arrived.append(time.monotonic())
        reader = threading.Thread(target=read)
        reader.start()
        latencies = []
        for n in range(1, events + 1):
            sent = time.monotonic()
            client.sendall(frame(COMMAND, 2, 1))
            Sim.wait_for(lambda: len(arrived) >= n, what="the frame")
            latencies.append(arrived[n - 1] - sent)
        reader.join()
        client.close()
        server.close()
    return latencies


def key_latency(sim, destination, events):
    before = len(destination.presses())
    for n in range(before + 1, before + events + 1):
        sim.tap(KEY)
        sim.wait_for(lambda: len(destination.presses()) >= n, what="the key frame")
    arrived = destination.presses()[before:]
    log = sim.log("event0")
    injected = [r["t"] for r in log if r["op"] == "inject"][-events:]
    reads = [r["t"] for r in log if r["op"] == "read"]
    got = [next(t for t in reads if t >= start) for start in injected]
    return ([a - i for i, a in zip(injected, arrived)], [g - i for i, g in zip(injected, got)],
            [a - g for g, a in zip(got, arrived)])


class LogTail:
    """A device's log, fetched a piece at a time: a whole log would keep the simulator's one thread
    from serving the devices while it writes it out."""

    def __init__(self, sim, device):
        self._sim, self._device = sim, device
        self.records = sim.log(device)

    def update(self):
        self.records += self._sim.log(self._device, len(self.records))
        return self.records


def led_latency(sim, destination, events, probe_files):
    """probe_files: files of spidev opened by spi_round_trips, whose writes are no LED words."""
    spi, gpio = LogTail(sim, "spidev"), LogTail(sim, "gpio")

    def written(records):
        return [r for r in records if r["op"] == "write" and not r["errno"] and r["file"] not in probe_files]

    def latched():
        # Every word written so far has had its latch pulse: the LED task is back in its wait.
        return sum(r["op"] == "close" for r in gpio.update()) == len(written(spi.update()))

    latencies = []
    for n in range(events):
        sim.wait_for(latched, what="the latch pulse")
        colour = 1 + n % 2
        seen = len(spi.records)
        sent = destination.send(frame(COMMAND, LED + 1, colour))

        def word():
            return next((r["t"] for r in written(spi.update()[seen:])
                         if Sim.led_colours(bytes.fromhex(r["data"]))[LED] == colour), None)
        latencies.append(sim.wait_for(word, what="the LED word") - sent)
    return latencies


def spi_round_trips(sim, events, probe_files):
    """Adds the files it opens to probe_files."""
    first = len(sim.log("spidev"))
    writer = sim.start("/usr/bin/python3", ["-c", SPI_WRITES, events])
    if writer.wait_exit(60) != 0:
        raise RuntimeError(writer.stderr)
    probe_files.update(r["file"] for r in sim.log("spidev", first) if r["op"] == "open")
    return [float(t) for t in writer.stdout.split()]


def ending_streams(destination, stop):
    """Ends the stream of every connection right after its handshake, until `stop` is set."""
    while not stop.is_set():
        try:
            connection = destination.wait_connection(timeout=1)
        except TimeoutError:
            continue
        connection.wait_echo()
        connection.end_stream()


def cpu_share(pid, seconds):
    before, start = cpu_seconds(pid), time.monotonic()
    deadline = start + seconds
    while (left := deadline - time.monotonic()) > 0:
        time.sleep(left)
    return (cpu_seconds(pid) - before) / (time.monotonic() - start) * 100


def latency_figures(sim, destination, events, probe_files):
    """The latency rows of the table, each a cell of text."""
    total, simulator, own = key_latency(sim, destination, events)
    return {
        "key press: injection to frame": cell(total),
        "  simulator: injection to the daemon's read": cell(simulator),
        "  daemon and loopback: read to frame": cell(own),
        "  loopback alone: plain socket to frame": cell(loopback_floor(events)),
        "command frame: sent to LED word written": cell(led_latency(sim, destination, events, probe_files)),
        "  simulator: a 4-byte SPI write's round trip": cell(spi_round_trips(sim, events, probe_files)),
    }


def latency_columns(sim, destination, events, web_load, connections):
    """Quiet, then (with web_load) under wrk on each web target."""
    probe_files = set()
    columns = {"quiet": latency_figures(sim, destination, events, probe_files)}
    if not web_load:
        return columns
    columns["quiet"]["wrk requests per second"] = "-"
    for name, path in WEB_TARGETS.items():
        with WebLoad(path, connections) as load:
            figures = latency_figures(sim, destination, events, probe_files)
        columns[f"wrk on {name}"] = figures | {"wrk requests per second": f"{load.requests_per_second:.0f}"}
    return columns


def command_flood(sim, destination, pid, frames):
    """Sends `frames` commands for one LED in one write, the last one alone lighting both colours,
    and follows the SPI device's log until that word is written."""
    burst = b"".join(frame(COMMAND, LED + 1, 1 + n % 2) for n in range(frames - 1)) + frame(COMMAND, LED + 1, 3)
    spi = LogTail(sim, "spidev")
    checked = len(spi.records)
    before = memory_kib(pid)[0]
    Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from here
    started = destination.send(burst)
    ended = time.monotonic()
    words, shown = 0, None
    while shown is None and time.monotonic() - ended < FLOOD_DEADLINE:
        records = spi.update()
        for record in records[checked:]:
            if record["op"] == "write" and not record["errno"]:
                words += 1
                if Sim.led_colours(bytes.fromhex(record["data"]))[LED] == 3:
                    shown = record["t"]
                    break
        checked = len(records)
        time.sleep(0.01)
    now, peak = memory_kib(pid)

    print(f"command flood: {frames} command frames in one write ({len(burst)} bytes,"
          f" handed to the socket in {ended - started:.3f} s):")
    if shown is None:
        print(f"  the last command was not on the LEDs {FLOOD_DEADLINE} s after the burst ended ({words} LED words)")
    else:
        print(f"  last command on the LEDs {(shown - ended) * 1000:.1f} ms after the burst ended"
              f" ({words} LED words written for it)")
    print(f"  resident memory of the daemon: {before} KiB before, peak {peak} KiB (+{peak - before} KiB),"
          f" {now} KiB at the end")


def processors(text):
    """A processor list as taskset -c takes it: "0", "0-1,4"."""
    chosen = set()
    for item in text.split(","):
        first, _, last = item.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return chosen


def pin(daemon_cpus):
    """Keeps this process, and so the simulator and wrk, off the daemon's processors."""
    available = os.sched_getaffinity(0)
    if not daemon_cpus <= available:
        raise SystemExit(f"processors {sorted(daemon_cpus - available)} are not available here")
    rest = available - daemon_cpus
    if not rest:
        print(f"daemon on processors {sorted(daemon_cpus)}, sharing them with everything else: there are no others")
        return
    os.sched_setaffinity(0, rest)
    print(f"daemon on processors {sorted(daemon_cpus)}, everything else on {sorted(rest)}")


@dataclass
class LinkedDaemon:
    sim: Sim
    pid: int
    lean: LeanDestination  # panel 1's
    two: Destination  # panel 2's
    second: Connection  # panel 2's first


@contextlib.contextmanager
def linked_daemon(cpus):
    """A daemon in a simulator of its own, both links up and the key device read."""
    lean = LeanDestination()
    with Destination() as two:
        # The script's own network namespace holds the daemon, its destinations and wrk.
        with Sim(config=settings(lean.port, two.port), host_network=True) as sim:
            if cpus:
                daemon = sim.start("taskset", ["-c", ",".join(map(str, sorted(cpus))), Sim.program_path(PROGRAM)])
            else:
                daemon = sim.start(PROGRAM)
            lean.wait_linked()
            second = linked(two)
            sim.wait_for(lambda: sim.synced_readers() > 0, what="the daemon to read the key state")
            yield LinkedDaemon(sim, daemon_pid(sim), lean, two, second)
            daemon.interrupt()
            daemon.wait_exit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=1000, help="events per latency figure")
    parser.add_argument("--idle", type=float, default=60, help="seconds per processor-time figure")
    parser.add_argument("--cpus", type=processors,
                        help="runs the daemon on these processors only (taskset -c), e.g. 0 as on the panel,"
                        " and everything else on the others")
    parser.add_argument("--web-load", action="store_true",
                        help="measures the latency again under wrk on the status page, then on bootstrap.min.css")
    parser.add_argument("--web-connections", type=int, default=16,
                        help="wrk's connections for --web-load (the server lets one address hold 16)")
    parser.add_argument("--command-flood", type=int, nargs="?", const=200_000, metavar="FRAMES",
                        help="ends with a burst of this many command frames (200000 when no number is given)")
    args = parser.parse_args()
    if args.cpus:
        pin(args.cpus)

    with linked_daemon(args.cpus) as run:
        show_table(f"latency in ms, median / p99 / max of {args.events} events each"
                   f"{f' ({args.web_connections} wrk connections)' if args.web_load else ''}:",
                   latency_columns(run.sim, run.lean, args.events, args.web_load, args.web_connections))

        print(f"processor time of the daemon, {args.idle:g} s each:")
        # Both links up and idle from here on; the LED task writes its image every 600 ms.
        print(f"  both links up and idle: {cpu_share(run.pid, args.idle):.3f} % of one core")
        stop = threading.Event()
        ender = threading.Thread(target=ending_streams, args=(run.two, stop), daemon=True)
        run.second.end_stream()
        ender.start()
        ended = cpu_share(run.pid, args.idle)
        stop.set()
        ender.join()
        print(f"  panel 2's destination ending its stream after every handshake: {ended:.3f} % of one core"
              f" ({len(run.two.connections())} connections)")

        rss, peak = memory_kib(run.pid)
        print(f"resident memory of the daemon: {rss} KiB (peak {peak} KiB)")
    if args.command_flood:
        # A fresh daemon: memory freed by the loads above would hide the flood's growth.
        with linked_daemon(args.cpus) as run:
            command_flood(run.sim, run.lean, run.pid, args.command_flood)

if __name__ == "__main__":
    main()
