"""The destination stand-in, driven by a plain socket in the daemon's place."""

import queue
import socket
import struct
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from destination import (COMMAND, HANDSHAKE, KEEPALIVE, KEEPALIVE_ANSWER, Destination,  # noqa: E402
                         frame, key_frame)

KEEPALIVE_FRAME = bytes.fromhex("0000000B0000000001" "0000")


def receive(sock, count, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def destination():
    with Destination() as running:
        yield running


def linked(destination):
    """A client that has done the daemon's side of the handshake, and its connection."""
    sock = socket.create_connection(("127.0.0.1", destination.port))
    assert receive(sock, 8) == HANDSHAKE
    sock.sendall(HANDSHAKE)
    connection = destination.wait_connection()
    assert connection.wait_echo() == HANDSHAKE
    return sock, connection


def test_frames_as_the_daemon_builds_them():
    assert frame(KEEPALIVE) == KEEPALIVE_FRAME
    assert key_frame(3) == bytes.fromhex("0000000B0002000301" "0001")
    assert frame(COMMAND, 258, 772) == bytes.fromhex("0000000B0002010201" "0304")
    assert frame(COMMAND, 1, 1, length=3)[:4] == b"\0\0\0\3"


def test_records_frames_with_times_and_answers_keepalives(destination):
    sock, connection = linked(destination)
    before = time.monotonic()
    sock.sendall(key_frame(2) + KEEPALIVE_FRAME[:5])
    sock.sendall(KEEPALIVE_FRAME[5:])
    assert receive(sock, 11) == frame(KEEPALIVE_ANSWER)
    keepalive = connection.wait_frame(lambda f: f.kind == KEEPALIVE)
    press = connection.frames()[0]
    assert (press.kind, press.value1, press.value2, press.raw) == (COMMAND, 2, 1, key_frame(2))
    assert before <= press.time <= keepalive.time <= time.monotonic()
    assert connection.data() == HANDSHAKE + key_frame(2) + KEEPALIVE_FRAME
    assert sum(len(c.data) for c in connection.chunks()) == 30


def test_each_whole_frame_is_handed_on_once_in_order():
    seen = queue.Queue()
    with Destination(on_frame=lambda connection, f: seen.put((connection, f.kind, f.value1))) as destination:
        sock, connection = linked(destination)
        sock.sendall(key_frame(2)[:4])
        sock.sendall(key_frame(2)[4:] + KEEPALIVE_FRAME + key_frame(5)[:6])
        sock.sendall(key_frame(5)[6:])
        got = [seen.get(timeout=5) for _ in range(3)]
        assert got == [(connection, COMMAND, 2), (connection, KEEPALIVE, 0), (connection, COMMAND, 5)]


def test_silent_answers_and_commands(destination):
    destination.answer_keepalives = False
    sock, connection = linked(destination)
    sock.sendall(KEEPALIVE_FRAME)
    connection.wait_frame(lambda f: f.kind == KEEPALIVE)
    connection.send_command(key=4, colour=1)
    connection.send(b"garbage")
    assert receive(sock, 18) == frame(COMMAND, 4, 1) + b"garbage"
    sent = connection.sent()
    assert [c.data for c in sent] == [HANDSHAKE, frame(COMMAND, 4, 1), b"garbage"]
    assert connection.opened <= sent[0].time <= sent[1].time <= sent[2].time


@pytest.mark.parametrize("handshake", [b"XXXXXXXX", b""])
def test_other_handshakes(handshake):
    with Destination(handshake=handshake or None) as destination:
        sock = socket.create_connection(("127.0.0.1", destination.port))
        destination.wait_connection()
        if handshake:
            assert receive(sock, 8) == handshake
        else:
            with pytest.raises(TimeoutError):
                receive(sock, 1, timeout=0.3)


def test_end_of_stream_keeps_reading(destination):
    sock, connection = linked(destination)
    connection.end_stream()
    assert receive(sock, 1) == b""
    # A keepalive still arrives; its answer cannot go out any more.
    sock.sendall(KEEPALIVE_FRAME)
    connection.wait_frame(lambda f: f.kind == KEEPALIVE)
    connection.send_command(key=1, colour=1)
    sock.sendall(key_frame(1))
    connection.wait_frame(lambda f: f.kind == COMMAND)
    assert [c.data for c in connection.sent()] == [HANDSHAKE]
    assert connection.ended is None


def test_close_reset_and_the_daemon_ending(destination):
    closed, closed_link = linked(destination)
    closed_link.close()
    assert receive(closed, 1) == b""

    reset, reset_link = linked(destination)
    reset_link.reset()
    with pytest.raises(ConnectionResetError):
        receive(reset, 1)

    ended, ended_link = linked(destination)
    ended.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ended.close()
    assert ended_link.wait_ended() >= ended_link.opened
    assert [c.peer[0] for c in destination.connections()] == ["127.0.0.1"] * 3


def test_stop_closes_every_connection():
    destination = Destination().start()
    sock, _ = linked(destination)
    destination.stop()
    assert receive(sock, 1) == b""
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", destination.port))
