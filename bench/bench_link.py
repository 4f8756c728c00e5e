"""Figures of the daemon's panel links under the hardware simulator, destinations on the loopback
of the simulator's network.

- key latency: a press injected at the key device to its frame at the destination, split into
  the simulator's share (injection to the read that got it) and the daemon's (that read to the frame);
- LED latency: a command frame handed to the destination's socket to the LED word written at the
  SPI device, beside the round trip of a plain 4-byte write to that device from inside the namespace;
- the daemon's processor time over a while with both links up and idle, and with one destination
  ending its stream (FIN) right after every handshake;
- the daemon's resident memory.

Every time is CLOCK_MONOTONIC: the simulator's records, the destination's and ours. It prints
figures and asserts nothing. Needs root and /dev/fuse; scripts/bench-link.sh runs it.
"""

import argparse
import math
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "sim"))

from destination import COMMAND, FRAME_SIZE, HANDSHAKE, KEEPALIVE, KEEPALIVE_ANSWER, Destination, frame  # noqa: E402
from velksim import Sim, key_code  # noqa: E402

PROGRAM = "velk-5827"
KEY = key_code(1, 2)
LED = 1  # panel 1, key 2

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


def settings(*ports):
    return "\n".join(f'[panel_{n}]\ndst_port = {port}\ndst_adr = "127.0.0.1"\nenabled = true\n'
                     for n, port in enumerate(ports, 1))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def show(name, seconds):
    ms = [s * 1000 for s in seconds]
    print(f"  {name:<44} median {statistics.median(ms):7.3f} ms   p99 {percentile(ms, 0.99):7.3f} ms"
          f"   max {max(ms):7.3f} ms   ({len(ms)} events)")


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
                    sock.sendall(frame(KEEPALIVE_ANSWER))

    def wait_linked(self):
        if not self._linked.wait(15):
            raise RuntimeError("the daemon did not connect")

    def presses(self):
        return [t for t, body in self.frames if body[5] == COMMAND]

    def send(self, data):
        """Returns when the bytes were handed to the socket."""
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


def daemon_pid(sim):
    """The daemon's pid on the host: the child of the namespace's init that runs it."""
    init = str(sim.init_pid())
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            command = (entry / "cmdline").read_bytes().split(b"\0")[0].decode()
        except (OSError, IndexError):
            continue
        if fields[1] == init and command.endswith("/" + PROGRAM):
            return int(entry.name)
    raise RuntimeError("the daemon's process was not found")


def cpu_seconds(pid):
    """Time on a processor of all the daemon's threads (their threads live as long as it does)."""
    return sum(int((task / "schedstat").read_text().split()[0]) for task in Path(f"/proc/{pid}/task").iterdir()) / 1e9


def memory_kib(pid):
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


def key_latency(sim, destination, events):
    for n in range(1, events + 1):
        sim.tap(KEY)
        sim.wait_for(lambda: len(destination.presses()) >= n, what="the key frame")
    arrived = destination.presses()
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


def led_latency(sim, destination, events):
    spi, gpio = LogTail(sim, "spidev"), LogTail(sim, "gpio")

    def written(records):
        return [r for r in records if r["op"] == "write" and not r["errno"]]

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


def spi_round_trips(sim, events):
    writer = sim.start("/usr/bin/python3", ["-c", SPI_WRITES, events])
    if writer.wait_exit(60) != 0:
        raise RuntimeError(writer.stderr)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=1000, help="events per latency figure")
    parser.add_argument("--idle", type=float, default=60, help="seconds per processor-time figure")
    parser.add_argument("--cpus", help="runs the daemon on these processors only (taskset -c), e.g. 0 as on the panel")
    args = parser.parse_args()

    with Sim() as sim:
        lean = LeanDestination()
        with Destination() as two:
            sim.write_file("/velk-5827.toml", settings(lean.port, two.port))
            if args.cpus:
                daemon = sim.start("taskset", ["-c", args.cpus, Sim.program_path(PROGRAM)])
            else:
                daemon = sim.start(PROGRAM)
            lean.wait_linked()
            second = linked(two)
            sim.wait_for(lambda: sim.synced_readers() > 0, what="the daemon to read the key state")
            pid = daemon_pid(sim)

            print(f"key press at the key device to its frame at the destination ({args.events} presses):")
            total, simulator, own = key_latency(sim, lean, args.events)
            show("injection to frame", total)
            show("  simulator: injection to the daemon's read", simulator)
            show("  daemon and loopback: read to frame", own)
            show("  loopback alone: plain socket to frame", loopback_floor(args.events))

            print(f"command frame from the destination to the LED word at the SPI device ({args.events} commands):")
            show("frame sent to word written", led_latency(sim, lean, args.events))
            show("  simulator: a 4-byte SPI write's round trip", spi_round_trips(sim, args.events))

            print(f"processor time of the daemon, {args.idle:g} s each:")
            # Both links up and idle from here on; the LED task writes its image every 600 ms.
            print(f"  both links up and idle: {cpu_share(pid, args.idle):.3f} % of one core")
            stop = threading.Event()
            ender = threading.Thread(target=ending_streams, args=(two, stop), daemon=True)
            second.end_stream()
            ender.start()
            ended = cpu_share(pid, args.idle)
            stop.set()
            ender.join()
            print(f"  panel 2's destination ending its stream after every handshake: {ended:.3f} % of one core"
                  f" ({len(two.connections())} connections)")

            rss, peak = memory_kib(pid)
            print(f"resident memory of the daemon: {rss} KiB (peak {peak} KiB)")
            daemon.interrupt()
            daemon.wait_exit()


if __name__ == "__main__":
    main()
