"""The web server's peak resident memory (VmHWM, reset to the current figure first) while hostile
clients send what the server must bound: one connection streaming a chunk extension that never
ends, until the server answers or closes; parallel connections sending header sections of small
fields far past the header limit; then settings posts of maximal bodies that cost far more to read
or to answer than their bytes: six cross-site posts of empty pairs at once, one such post from the
panel's own site, sixteen posts of an address of quotes whose clients read the answer slowly, and
64 connections each holding a body one byte short of its end. Prints figures and asserts nothing;
scripts/bench-web.sh runs it.
  web_hostile_memory.py PID [--port 4000] [--connections 32] [--header-bytes 262144] [--hold 3]
"""

import argparse
import select
import socket
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from daemon import memory_kib, open_descriptors
from web_post_flood import BODY, BODY_LIMIT, counted, source_of, status_of

STREAM_PIECE = 65536
STREAM_TIME_LIMIT = 40  # past the server's 30 s request limit
# Where 4 KiB reads cut these fields, a limit counted per read never trips: the case to bound.
HEAD = b"GET /app/ HTTP/1.1\r\nHost: x\r\n"
FIELD = b"a:b\r\n"
CHUNKED_POST = (b"POST /app/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n1;")
# A million empty pairs: each one an entry to a reader that lists every pair.
EMPTY_PAIRS = b"a&" * (BODY_LIMIT // 2)
# A complete form whose address is refused, so that the answer shows it again, each quote as "&quot;".
QUOTES_PREFIX = b"btn=set&dst_port_1=10010&dst_adr_2=127.0.0.1&dst_port_2=10011&dst_adr_1="
QUOTES = QUOTES_PREFIX + b'"' * (BODY_LIMIT - len(QUOTES_PREFIX))
CROSS_SITE = "http://evil.example"
SLOW_RECEIVE_BUFFER = 4096
SLOW_READ_BYTES = 64
SLOW_READ_PERIOD = 0.1
WAIT_LIMIT = 10  # for all the answers to begin, all the bodies to be sent, or the daemon to close them all
GROWTH_TARGET_KIB = 8192
RESIDENT_TARGET_KIB = 32768


def peak_kib(pid: int) -> int:
    return memory_kib(pid)[1]


def reset_peak(pid: int) -> int:
    """Sets the peak back to the resident memory of now, and gives it."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")
    return peak_kib(pid)


def first_answer(conn: socket.socket) -> bytes:
    try:
        return conn.recv(65536)
    except OSError:
        return b""


def settings_post(port: int, body: bytes, origin: str | None = None, length: int | None = None) -> bytes:
    head = (f"POST /app/settings HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            + (f"Origin: {origin}\r\n" if origin else "")
            + f"Content-Length: {len(body) if length is None else length}\r\nConnection: close\r\n\r\n")
    return head.encode() + body


def endless_extension(port: int) -> tuple[int, str]:
    """Streams the extension until the server answers or closes; the bytes sent and the status."""
    piece = b"e" * STREAM_PIECE
    sent = 0
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        conn.sendall(CHUNKED_POST)
        while time.monotonic() - start < STREAM_TIME_LIMIT:
            readable, _, _ = select.select([conn], [], [], 0)
            if readable:
                break
            try:
                conn.sendall(piece)
            except OSError:
                break
            sent += len(piece)
        return sent, status_of(first_answer(conn))


def exchange(port: int, source: str, request: bytes, start: threading.Barrier, statuses: list):
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as conn:
        start.wait()
        try:
            conn.sendall(request)
        except OSError:
            pass  # closed early; the answer may still be there to read
        statuses.append(status_of(first_answer(conn)))


def at_once(port: int, request: bytes, connections: int) -> list:
    """Sends the request on parallel connections, all starting together; the answers' statuses."""
    statuses = []
    start = threading.Barrier(connections)
    threads = [threading.Thread(target=exchange, args=(port, source_of(n), request, start, statuses))
               for n in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


@dataclass
class SlowClient:
    sent: bool = False  # done writing: all of the request, or as much as the server took
    answer: bytes = b""  # the answer's first bytes
    closed: bool = False


def send_until(conn: socket.socket, data: bytes, stop: threading.Event):
    view = memoryview(data)
    while view and not stop.is_set():
        try:
            view = view[conn.send(view):]
        except TimeoutError:
            continue  # the server reads no more for now
        except OSError:
            return


def read_slowly(conn: socket.socket, stop: threading.Event, client: SlowClient):
    """A few bytes now and then until told to stop or the server closes."""
    while not stop.wait(SLOW_READ_PERIOD):
        try:
            piece = conn.recv(SLOW_READ_BYTES)
        except TimeoutError:
            continue
        except OSError:
            piece = b""
        if not piece:
            client.closed = True
            return
        if not client.answer:
            client.answer = piece


def slow_client(port: int, source: str, request: bytes, start: threading.Barrier, stop: threading.Event,
                client: SlowClient):
    with socket.socket() as conn:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RECEIVE_BUFFER)  # before the window is set
        conn.bind((source, 0))
        conn.connect(("127.0.0.1", port))
        conn.settimeout(SLOW_READ_PERIOD)
        start.wait()
        send_until(conn, request, stop)
        client.sent = True
        read_slowly(conn, stop, client)


def slow_clients(port: int, request: bytes, connections: int, ready, hold: float) -> list:
    """Runs slow clients until each is ready (or a limit passes), holds them that much longer,
    then closes them all; the answers' statuses."""
    clients = [SlowClient() for _ in range(connections)]
    start = threading.Barrier(connections)
    stop = threading.Event()
    threads = [threading.Thread(target=slow_client, args=(port, source_of(n), request, start, stop, client))
               for n, client in enumerate(clients)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + WAIT_LIMIT
    while not all(ready(c) for c in clients) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(hold)  # the time they are held is the measurement, nothing to wait for
    stop.set()
    for t in threads:
        t.join()
    return [status_of(c.answer) for c in clients]


def until_closed(pid: int, descriptors: int):
    """Waits for the daemon to close what the case before left open, so that its figure starts clean."""
    deadline = time.monotonic() + WAIT_LIMIT
    while open_descriptors(pid) > descriptors and time.monotonic() < deadline:
        time.sleep(0.01)


def answered(client: SlowClient) -> bool:
    return bool(client.answer) or client.closed


def sent(client: SlowClient) -> bool:
    return client.sent


def body_cases(port: int, hold: float) -> list:
    """What each case sends, and how: its line of the report and a function giving the statuses."""
    cross_site = settings_post(port, EMPTY_PAIRS, origin=CROSS_SITE)
    own_site = settings_post(port, EMPTY_PAIRS)
    quotes = settings_post(port, QUOTES)
    held = settings_post(port, BODY[:-1], length=len(BODY))
    return [
        ("6 cross-site settings posts of 2 MiB of \"a&\" at once", lambda: at_once(port, cross_site, 6)),
        ("1 settings post of 2 MiB of \"a&\", own Host, no Origin", lambda: at_once(port, own_site, 1)),
        (f"16 settings posts of a 2 MiB dst_adr_1 of '\"', answers read slowly for {hold:g} s",
         lambda: slow_clients(port, quotes, 16, answered, hold)),
        (f"64 settings posts (4 addresses x 16) holding 2 MiB - 1 of their body for {hold:g} s",
         lambda: slow_clients(port, held, 64, sent, hold)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--port", type=int, default=4000)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--header-bytes", type=int, default=262144)
    parser.add_argument("--hold", type=float, default=3)
    args = parser.parse_args()

    before = reset_peak(args.pid)
    sent_bytes, status = endless_extension(args.port)
    growth = peak_kib(args.pid) - before
    print(f"endless chunk extension, 1 connection: {before} KiB before, peak +{growth} KiB "
          f"(answer {status}, seen once {sent_bytes // 1024} KiB were written); target under 16384 KiB")

    header = HEAD + FIELD * ((args.header_bytes - len(HEAD)) // len(FIELD)) + b"\r\n"
    before = reset_peak(args.pid)
    statuses = at_once(args.port, header, args.connections)
    growth = peak_kib(args.pid) - before
    print(f"{args.connections} parallel header sections of {args.header_bytes} bytes of \"a:b\" fields: "
          f"{before} KiB before, peak +{growth} KiB ({counted(statuses)})")

    descriptors = open_descriptors(args.pid)
    for label, run in body_cases(args.port, args.hold):
        until_closed(args.pid, descriptors)
        before = reset_peak(args.pid)
        statuses = run()
        peak = peak_kib(args.pid)
        print(f"{label}: {before} KiB before, peak +{peak - before} KiB, {peak} KiB resident at most "
              f"({counted(statuses)}); target under {GROWTH_TARGET_KIB} KiB and {RESIDENT_TARGET_KIB} KiB")


if __name__ == "__main__":
    main()
