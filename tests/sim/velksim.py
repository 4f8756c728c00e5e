"""Drives the hardware simulator from Python tests.

A Sim starts one velk-sim runner: a private mount, PID and network namespace whose root is a
copy-on-write overlay of the host's root, with the simulated device files at the panel's fixed paths
and recorders in place of "rm" and "reboot". Programs started with Sim.start run inside it and share
its devices. Inside the `with Sim()` block the calling thread is in the simulator's network: the
sockets it opens (a destination, a web client) and the processes and threads it starts reach the
programs' ports on loopback. Every time stamp is CLOCK_MONOTONIC, the clock of time.monotonic().
"""

import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

EV_SYN, EV_KEY = 0, 1
SYN_REPORT = 0

# The daemon's key table: (panel, key number) -> Linux key code.
KEY_CODES = {
    (1, 1): 15, (1, 2): 26, (1, 3): 3, (1, 4): 14, (1, 5): 4,
    (2, 1): 25, (2, 2): 2, (2, 3): 13, (2, 4): 24, (2, 5): 34,
}

# The lines (A, B) of the LED word for panel 1 keys 1-5, then panel 2 keys 1-5.
LED_BITS = [(4, 5), (2, 3), (6, 7), (10, 11), (12, 13), (8, 9), (30, 31), (28, 29), (18, 19), (16, 17)]


CLONE_NEWNET = 0x40000000
_LIBC = ctypes.CDLL(None, use_errno=True)


class SimError(Exception):
    pass


def _enter_network(fd: int):
    """Moves the calling thread (only) into the network namespace of `fd`."""
    if _LIBC.setns(fd, CLONE_NEWNET) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def build_dir() -> Path:
    return Path(os.environ.get("VELK_BUILD", REPO / "build"))


def program_build_dir() -> Path:
    """Where the four programs come from: $VELK_PROGRAM_BUILD (a cross build), by default the build folder."""
    return Path(os.environ.get("VELK_PROGRAM_BUILD") or build_dir())


def program_emulator() -> list[str]:
    """$VELK_EMULATOR, e.g. "qemu-arm": the command that runs the programs of a cross build."""
    return shlex.split(os.environ.get("VELK_EMULATOR", ""))


def key_code(panel: int, key: int) -> int:
    return KEY_CODES[(panel, key)]


def _poll(predicate, timeout, what, detail=lambda: ""):
    deadline = time.monotonic() + timeout
    delay = 0.001
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise SimError(f"timed out after {timeout} s waiting for {what}{detail()}")
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


class _Stream:
    """Collects what a program writes to one pipe, optionally echoing it."""

    def __init__(self, fd, echo=None):
        self._data = bytearray()
        self._closed = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(fd, echo), daemon=True)
        self._thread.start()

    def _pump(self, fd, echo):
        with os.fdopen(fd, "rb", buffering=0) as pipe:
            while chunk := pipe.read(65536):
                if echo:
                    try:
                        echo.write(chunk)
                        echo.flush()
                    except OSError:  # a terminal that has gone: the output is still collected
                        echo = None
                with self._changed:
                    self._data += chunk
                    self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    @property
    def text(self) -> str:
        with self._changed:
            return self._data.decode("utf-8", "replace")

    def wait_text(self, text, timeout) -> bool:
        with self._changed:
            self._changed.wait_for(lambda: text in self._data.decode("utf-8", "replace") or self._closed, timeout)
            return text in self._data.decode("utf-8", "replace")

    def join(self, timeout):
        self._thread.join(timeout)


class Process:
    """A program running in the simulator's namespace."""

    def __init__(self, name, conn, stdout_fd, stderr_fd, echo):
        self.name = name
        self._conn = conn
        self._replies = conn.makefile("r", encoding="utf-8")
        self._stdout = _Stream(stdout_fd, sys.stdout.buffer if echo else None)
        self._stderr = _Stream(stderr_fd, sys.stderr.buffer if echo else None)
        self.exit_status = None
        self._exited = threading.Event()
        answer = self._replies.readline().strip()
        if answer != "started":
            raise SimError(f"cannot start {name}: {answer or 'the simulator has gone'}")
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        status = 128 + signal.SIGKILL  # the runner went, and every program with it
        for line in self._replies:
            if line.startswith("exit "):
                status = int(line.split()[1])
                break
        self.exit_status = status
        self._exited.set()

    @property
    def stdout(self) -> str:
        return self._stdout.text

    @property
    def stderr(self) -> str:
        return self._stderr.text

    def _output(self):
        status = "running" if self.exit_status is None else f"exit status {self.exit_status}"
        return f"\n--- {self.name} ({status}) stdout:\n{self.stdout}\n--- stderr:\n{self.stderr}"

    def _wait_text(self, stream, text, timeout, which):
        if not stream.wait_text(text, timeout):
            raise SimError(f"{text!r} did not appear on {which} of {self.name} within {timeout} s{self._output()}")
        return stream.text

    def wait_stdout(self, text: str, timeout: float = 10) -> str:
        return self._wait_text(self._stdout, text, timeout, "stdout")

    def wait_stderr(self, text: str, timeout: float = 10) -> str:
        return self._wait_text(self._stderr, text, timeout, "stderr")

    def wait_exit(self, timeout: float = 15) -> int:
        if not self._exited.wait(timeout):
            raise SimError(f"{self.name} did not end within {timeout} s{self._output()}")
        # Its output is complete once the pipes close; a child that keeps them open is not waited for.
        self._stdout.join(5)
        self._stderr.join(5)
        return self.exit_status

    def send_signal(self, number: int):
        if self.exit_status is None:
            try:
                self._conn.sendall(f"signal {int(number)}\n".encode())
            except OSError:
                pass

    def interrupt(self):
        self.send_signal(signal.SIGINT)

    def kill(self):
        self.send_signal(signal.SIGKILL)


class Sim:
    def __init__(self, config: str | None = None, absent=frozenset(), arm_events: bool = False,
                 host_network: bool = False):
        """host_network keeps the caller's network, so that a browser on the host reaches port 4000."""
        unknown = set(absent) - {"event0", "spidev", "gpio", "watchdog", "rm"}
        if unknown:
            raise ValueError(f"unknown absent files: {sorted(unknown)}")
        self.config = config
        self.absent = set(absent)
        self.arm_events = arm_events
        self.host_network = host_network
        self._outer_network = None
        self.results = None
        self.runner = None

    # --- life cycle -------------------------------------------------------------------------

    def __enter__(self):
        self.results = Path(tempfile.mkdtemp(prefix="velk-sim-"))
        try:
            self._start()
        except BaseException:  # a Ctrl+C too: the runner and the results folder must go
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        command = [str(build_dir() / "tests" / "sim" / "velk-sim"), "--results", str(self.results)]
        if self.config is not None:
            fixture = self.results / "fixture.toml"
            fixture.write_text(self.config)
            command += ["--config", str(fixture)]
        if self.absent:
            command += ["--absent", ",".join(sorted(self.absent))]
        if self.arm_events:
            command.append("--arm-events")
        if self.host_network:
            command.append("--host-network")
        log_read, log_write = os.pipe()
        self._log = _Stream(log_read)
        try:
            # Its own session keeps the terminal's Ctrl+C away; it ends when its stdin closes.
            self.runner = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                           stderr=log_write, start_new_session=True)
        finally:
            os.close(log_write)
        self._lock = threading.Lock()
        self._control = _poll(self._connect, 10, "the simulator to start", self._runner_output)
        if not self.host_network:
            self._join_network()
        self._replies = self._control.makefile("r", encoding="utf-8")

    def __exit__(self, exc_type, *exc):
        self._leave_network()
        control = getattr(self, "_control", None)
        if control:
            control.close()
        status = 0
        if self.runner:
            running = self.runner.poll() is None
            self.runner.stdin.close()
            try:
                self.runner.wait(10)
            except subprocess.TimeoutExpired:
                self.runner.kill()
                self.runner.wait()
            self._log.join(5)
            if running:
                status = self.runner.returncode
        self._remove_results()
        # A runner that was still there must end cleanly; one a test has killed is its own business.
        if status and exc_type is None:
            raise SimError(f"the simulator failed{self._runner_output()}")
        return False

    def _join_network(self):
        # The runner enters its namespace before its control socket accepts, so it is settled here.
        self._outer_network = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        inner = os.open(f"/proc/{self.runner.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _enter_network(inner)
        finally:
            os.close(inner)

    def _leave_network(self):
        if self._outer_network is not None:
            _enter_network(self._outer_network)
            os.close(self._outer_network)
            self._outer_network = None

    def _remove_results(self):
        if self.results:
            shutil.rmtree(self.results, ignore_errors=True)

    def _runner_output(self):
        status = self.runner.poll()
        state = "running" if status is None else f"ended with {status}"
        return f"\n--- velk-sim ({state}) stderr:\n{self._log.text}"

    def _connect(self):
        if self.runner.poll() is not None:
            raise SimError(f"the simulator did not start{self._runner_output()}")
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(str(self.results / "control.sock"))
        except (FileNotFoundError, ConnectionRefusedError):
            conn.close()
            return None
        return conn

    def _request(self, line: str) -> str:
        with self._lock:
            self._control.sendall((line + "\n").encode())
            answer = self._replies.readline().strip()
        if not answer:
            raise SimError(f"the simulator has gone{self._runner_output()}")
        if answer.startswith("error"):
            raise SimError(f"{line}: {answer}")
        return answer

    # --- programs ---------------------------------------------------------------------------

    @staticmethod
    def program_path(program: str) -> str:
        """A name is looked up in the build folders; other names are left to the namespace's PATH."""
        return Sim._command(program)[-1]

    @staticmethod
    def _command(program: str) -> list[str]:
        """The program's path, after the emulator when it is one of the four programs."""
        if "/" in program:
            return [str(Path(program).resolve())]
        build = build_dir()
        folders = [(program_build_dir() / "src", program_emulator()), (build / "tests" / "sim", []), (build, [])]
        for folder, emulator in folders:
            candidate = folder / program
            if candidate.is_file() and os.access(candidate, os.X_OK):
                return [*emulator, str(candidate)]
        return [program]

    def start(self, program: str, args=(), env: dict | None = None, echo: bool = False, under=()) -> Process:
        """Starts a program in the namespace; env adds variables, echo copies its output to ours, and
        under is a command line that runs it (such as setpriv with its options)."""
        entries = [f"{name}={value}" for name, value in (env or {}).items()]
        argv = [*under, *self._command(program), *map(str, args)]
        words = ["spawn", str(len(entries))] + [text.encode().hex() for text in entries + argv]
        out_read, out_write = os.pipe()
        err_read, err_write = os.pipe()
        stdin = os.open(os.devnull, os.O_RDONLY)
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(str(self.results / "control.sock"))
            socket.send_fds(conn, [(" ".join(words) + "\n").encode()], [stdin, out_write, err_write])
        finally:
            for fd in (stdin, out_write, err_write):
                os.close(fd)
        return Process(program, conn, out_read, err_read, echo)

    def init_pid(self) -> int:
        """The host's pid of the namespace's init; every program started runs as its child."""
        return int(self._request("root"))

    def read_file(self, path: str) -> bytes | None:
        """A file as the programs see it (the overlay), or None; only while the simulator runs."""
        root = f"/proc/{self.init_pid()}/root"
        try:
            return Path(root, path.lstrip("/")).read_bytes()
        except (FileNotFoundError, NotADirectoryError):
            return None

    def write_file(self, path: str, data: str | bytes):
        """Writes a file as the programs see it, e.g. a settings file that names destinations
        started inside the simulator's network; only while the simulator runs."""
        root = f"/proc/{self.init_pid()}/root"
        Path(root, path.lstrip("/")).write_bytes(data.encode() if isinstance(data, str) else data)

    def command_log(self, start: int = 0) -> tuple[list[list[str]], int]:
        """The recorders' complete lines (process id, name, arguments) from byte `start` of their
        log, and the byte where the next look starts, for following the log as it grows. The lines
        are put in the order of their starts by process id, which rises in the fresh namespace,
        while the log itself is in the order of the writes: recorders run side by side."""
        try:
            with open(self.results / "commands.log", "rb") as log:
                log.seek(start)
                data = log.read()
        except FileNotFoundError:
            return [], start
        complete = data[:data.rfind(b"\n") + 1]
        lines = [line.decode("utf-8", "replace").split("\t") for line in complete.split(b"\n")[:-1]]
        return sorted(lines, key=lambda fields: int(fields[0])), start + len(complete)

    def commands(self) -> list[list[str]]:
        """The argv lines of "rm" and "reboot" started in the namespace, in the order of their starts."""
        return [fields[1:] for fields in self.command_log()[0]]

    def command_descriptors(self) -> list[dict[int, str]]:
        """For each command of commands(), the descriptors it was started with: number and what it
        refers to, as /proc shows it ("socket:[...]", a path, ...)."""
        listings = []
        for pid, *_ in self.command_log()[0]:
            listing = (self.results / f"descriptors.{pid}").read_text()
            entries = (line.split(" -> ", 1) for line in listing.splitlines() if " -> " in line)
            listings.append({int(left.split()[-1]): target for left, target in entries
                             if not re.fullmatch(r"/proc/\d+/fd", target)})  # the listing's own directory
        return listings

    @staticmethod
    def wait_for(predicate, timeout: float = 10, what: str = "the condition"):
        return _poll(predicate, timeout, what)

    # --- key device -------------------------------------------------------------------------

    def _events(self, *events):
        self._request("events " + " ".join(f"{t} {c} {v}" for t, c, v in events))

    def inject(self, type: int, code: int, value: int):
        """Readers see it once a SYN_REPORT completes the packet, as with the kernel."""
        self._events((type, code, value))

    def syn_report(self):
        self._events((EV_SYN, SYN_REPORT, 0))

    def press(self, code: int):
        self._events((EV_KEY, code, 1), (EV_SYN, SYN_REPORT, 0))

    def release(self, code: int):
        self._events((EV_KEY, code, 0), (EV_SYN, SYN_REPORT, 0))

    def tap(self, code: int):
        self._events((EV_KEY, code, 1), (EV_SYN, SYN_REPORT, 0), (EV_KEY, code, 0), (EV_SYN, SYN_REPORT, 0))

    def syn_dropped(self, held=None):
        """Every reader's unread events are lost and SYN_DROPPED is queued, as on a kernel overflow.
        held: the keys down from now on (a set of codes), changed without events, so that the
        reader's resync finds the difference; None keeps the key state."""
        self._request("dropped" if held is None else " ".join(["dropped", "held", *map(str, held)]))

    def input_readers(self) -> int:
        """Open files of event0; events reach only the readers open when they are injected."""
        return int(self._request("readers"))

    def synced_readers(self) -> int:
        """Open files of event0 whose key state has been read since they were opened or lost events
        (EVIOCGKEY, as libevdev does when it opens the device and when it resyncs after SYN_DROPPED).
        That read folds the keys queued before it into the state, so a press reaches a libevdev
        reader as an event only when it is injected after this counts the reader."""
        return int(self._request("synced"))

    # --- recorded device operations ---------------------------------------------------------

    def log(self, device: str, first: int = 0) -> list[dict]:
        """Every open, close, write and ioctl of a device ("event0", "spidev", "gpio", "watchdog"):
        dicts with t, op, file (one number per open), errno (0 when it worked), value, name, data (hex).
        event0 records its opens and closes, each injection ("inject", value the number of events)
        and each read that got events ("read", value the number of records). `first` skips the
        records before that number, for polling a long log."""
        return json.loads(self._request(f"log {device} {int(first)}"))

    def _writes(self, device):
        return [(r["t"], bytes.fromhex(r["data"])) for r in self.log(device) if r["op"] == "write" and not r["errno"]]

    def _opens(self, device):
        return sum(1 for r in self.log(device) if r["op"] == "open" and not r["errno"])

    def led_words(self) -> list[tuple[float, bytes]]:
        """Every SPI write that went through (the LED driver writes the 4-byte word at once)."""
        return self._writes("spidev")

    def spi_ioctls(self) -> list[tuple[str, int]]:
        """Every SPI request tried, failed ones too: ("WR_BITS_PER_WORD", 8), ..."""
        return [(r["name"], r["value"]) for r in self.log("spidev") if r["op"] == "ioctl"]

    def latch_writes(self) -> list[tuple[float, bytes]]:
        return self._writes("gpio")

    def latch_opens(self) -> int:
        return self._opens("gpio")

    def latch_pulses(self) -> int:
        """Complete "0", "1", "0" sequences, each within one open of the value file."""
        per_open = {}
        for r in self.log("gpio"):
            if r["op"] == "write" and not r["errno"]:
                per_open.setdefault(r["file"], []).append(bytes.fromhex(r["data"]))
        pulses = 0
        for writes in per_open.values():
            i = 0
            while i + 3 <= len(writes):
                if writes[i:i + 3] == [b"0", b"1", b"0"]:
                    pulses += 1
                    i += 3
                else:
                    i += 1
        return pulses

    def watchdog_bytes(self) -> list[tuple[float, bytes]]:
        return self._writes("watchdog")

    def watchdog_opens(self) -> int:
        return self._opens("watchdog")

    def fail(self, device: str, what: str, errno: int | None):
        """what: "open", "read", "write", "ioctl" (fail with errno) or "vanish" (lookups and opens
        answer ENOENT); errno None makes it work again; a read errno of 0 is the end of the file."""
        self._request(f"fail {device} {what} {'off' if errno is None else int(errno)}")

    @staticmethod
    def led_colours(word: bytes) -> list[int]:
        """Colours 0..3 (bit 0 line A, bit 1 line B) of panel 1 keys 1-5, then panel 2 keys 1-5."""
        def line(n):
            return (word[n // 8] >> (n % 8)) & 1
        return [line(a) | line(b) << 1 for a, b in LED_BITS]
