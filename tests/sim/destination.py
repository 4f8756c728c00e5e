"""A stand-in for a panel's destination, the far end of the daemon's panel link.

It listens on a loopback port, sends the handshake (or other bytes, or nothing) on every
connection it accepts, answers keepalive frames (or not), and records every byte it receives
with its time.monotonic() stamp. Tests make it send command frames, malformed frames or any
bytes, and close or reset a connection. It runs an asyncio loop on a thread of its own, so
tests use it with plain calls:

    with Destination() as destination:
        ...start the daemon with 127.0.0.1:destination.port...
        link = destination.wait_connection()
        link.wait_echo()
        link.send_command(key=3, colour=1)
        keepalive = link.wait_frame(lambda f: f.kind == KEEPALIVE)
"""

from __future__ import annotations

import asyncio
import socket
import struct
import threading
import time
from dataclasses import dataclass

HANDSHAKE = bytes.fromhex("56454C4B35383237")  # "VELK5827"
FRAME_SIZE = 11
KEEPALIVE, KEEPALIVE_ANSWER, COMMAND = 0, 1, 2


def frame(kind: int, value1: int = 0, value2: int = 0, length: int = FRAME_SIZE) -> bytes:
    """A frame as the daemon builds it; `length` only changes the length field."""
    return struct.pack(">IBBHBH", length, 0, kind, value1, 1, value2)


def key_frame(key: int) -> bytes:
    """The frame the daemon sends for a press of `key`."""
    return frame(COMMAND, key, 1)


@dataclass(frozen=True)
class Frame:
    time: float  # when its last byte arrived
    kind: int
    value1: int
    value2: int
    raw: bytes


@dataclass(frozen=True)
class Chunk:
    time: float
    data: bytes


def _poll(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Connection:
    """One accepted connection. Its records are safe to read from any thread."""

    def __init__(self, destination: Destination, writer: asyncio.StreamWriter):
        self._destination = destination
        self._writer = writer
        self._lock = threading.Lock()
        self._chunks: list[Chunk] = []
        self._sent: list[Chunk] = []  # what this side wrote, stamped on the loop's thread
        self._stream_ended = False
        self._frames: list[Frame] = []
        self._pending = b""  # received after the echo, not yet a whole frame
        self._received = 0
        self.peer = writer.get_extra_info("peername")
        self.opened = time.monotonic()
        self.ended: float | None = None  # when the daemon closed or reset it

    # What arrived.
    def chunks(self) -> list[Chunk]:
        with self._lock:
            return list(self._chunks)

    def data(self) -> bytes:
        with self._lock:
            return b"".join(c.data for c in self._chunks)

    def sent(self) -> list[Chunk]:
        """What was written to the daemon, each with the time it was handed to the socket."""
        with self._lock:
            return list(self._sent)

    def echo(self) -> bytes:
        """The first 8 bytes received: the daemon's echo of the handshake."""
        return self.data()[: len(HANDSHAKE)]

    def frames(self) -> list[Frame]:
        """The whole 11-byte frames received after the echo."""
        with self._lock:
            return list(self._frames)

    # Waits.
    def wait_echo(self, timeout: float = 10) -> bytes:
        return _poll(lambda: len(self.data()) >= len(HANDSHAKE) and self.echo(), timeout, "the handshake echo")

    def wait_frame(self, predicate=lambda f: True, timeout: float = 10, after: float = 0) -> Frame:
        """The first frame received after `after` (a monotonic time) that satisfies `predicate`."""
        return _poll(
            lambda: next((f for f in self.frames() if f.time > after and predicate(f)), None),
            timeout,
            "a matching frame",
        )

    def wait_ended(self, timeout: float = 15) -> float:
        return _poll(lambda: self.ended, timeout, "the daemon to end the connection")

    # What to send.
    def send(self, data: bytes):
        self._destination._call(self._send, data)

    def send_frame(self, kind: int, value1: int = 0, value2: int = 0):
        self.send(frame(kind, value1, value2))

    def send_command(self, key: int, colour: int):
        self.send_frame(COMMAND, key, colour)

    def send_answer(self):
        self.send_frame(KEEPALIVE_ANSWER)

    def close(self):
        self._destination._call(self._close, False)

    def end_stream(self):
        """Sends FIN and goes on reading: the daemon sees the end of the stream, its writes still arrive."""
        self._destination._call(self._end_stream)

    def reset(self):
        """Ends the connection with a TCP reset instead of an orderly close."""
        self._destination._call(self._close, True)

    # On the loop's thread.
    def _send(self, data: bytes):
        # After FIN nothing more can be written; answers and commands are dropped.
        if not self._writer.is_closing() and not self._stream_ended:
            with self._lock:
                self._sent.append(Chunk(time.monotonic(), data))
            self._writer.write(data)

    def _end_stream(self):
        if not self._writer.is_closing() and not self._stream_ended:
            self._stream_ended = True
            self._writer.write_eof()

    def _close(self, reset: bool):
        if self._writer.is_closing():
            return
        if reset:
            sock = self._writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._writer.close()

    def _receive(self, data: bytes):
        now = time.monotonic()
        answers = 0
        with self._lock:
            known = len(self._frames)
            self._chunks.append(Chunk(now, data))
            skip = max(0, len(HANDSHAKE) - self._received)
            self._received += len(data)
            self._pending += data[skip:]
            while len(self._pending) >= FRAME_SIZE:
                raw, self._pending = self._pending[:FRAME_SIZE], self._pending[FRAME_SIZE:]
                _, _, kind, value1, _, value2 = struct.unpack(">IBBHBH", raw)
                self._frames.append(Frame(now, kind, value1, value2, raw))
                answers += kind == KEEPALIVE
            arrived = self._frames[known:]
        if self._destination.answer_keepalives:
            for _ in range(answers):
                self._send(frame(KEEPALIVE_ANSWER))
        if self._destination.on_frame:
            for whole in arrived:
                self._destination.on_frame(self, whole)


class Destination:
    """The listener. `handshake` is what each new connection gets first (None: nothing);
    with `answer_keepalives` every keepalive frame gets a KeepaliveAnswer at once. Both may
    be changed while it runs; they apply to the connections and frames that follow.
    `on_frame(connection, frame)`, when given, is called on the loop's thread for every whole
    frame received, after it has been recorded."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, handshake: bytes | None = HANDSHAKE,
                 answer_keepalives: bool = True, on_frame=None):
        self.host = host
        self.handshake = handshake
        self.answer_keepalives = answer_keepalives
        self.on_frame = on_frame
        self._requested_port = port
        self._lock = threading.Lock()
        self._connections: list[Connection] = []
        self._handed_out = 0
        self._handlers: set[asyncio.Task] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server = None
        self.port = port

    def start(self) -> Destination:
        started = threading.Event()
        failure: list[BaseException] = []

        def run():
            self._loop = asyncio.new_event_loop()
            try:
                self._server = self._loop.run_until_complete(
                    asyncio.start_server(self._accept, self.host, self._requested_port))
                self.port = self._server.sockets[0].getsockname()[1]
            except BaseException as error:  # reported to start()
                failure.append(error)
                started.set()
                self._loop.close()
                return
            started.set()
            self._loop.run_forever()
            self._loop.close()

        self._thread = threading.Thread(target=run, name="destination", daemon=True)
        self._thread.start()
        started.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self):
        """Closes the listener and every connection."""
        if not self._thread:
            return
        asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result(timeout=10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._thread = None

    def __enter__(self) -> Destination:
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def connections(self) -> list[Connection]:
        with self._lock:
            return list(self._connections)

    def wait_connection(self, index: int | None = None, timeout: float = 10) -> Connection:
        """Connection number `index` (0 first); by default the next one not yet handed out."""
        if index is None:
            index = self._handed_out
        found = _poll(lambda: len(self.connections()) > index and self.connections()[index], timeout,
                      f"connection {index}")
        self._handed_out = max(self._handed_out, index + 1)
        return found

    # On the loop's thread.
    def _call(self, function, *args):
        self._loop.call_soon_threadsafe(function, *args)

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        connection = Connection(self, writer)
        self._handlers.add(asyncio.current_task())
        with self._lock:
            self._connections.append(connection)
        if self.handshake is not None:
            connection._send(self.handshake)
        try:
            while data := await reader.read(4096):
                connection._receive(data)
        except OSError:
            pass  # a reset: ends the connection as a close does
        connection.ended = time.monotonic()
        writer.close()
        self._handlers.discard(asyncio.current_task())

    async def _shutdown(self):
        self._server.close()
        for connection in self.connections():
            connection._close(False)
        if self._handlers:
            await asyncio.wait(self._handlers, timeout=5)
        await self._server.wait_closed()
