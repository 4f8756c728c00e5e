"""The web server's peak resident memory (VmHWM, reset to the current figure first) while hostile
clients send what the server must bound: one connection streaming a chunk extension that never
ends, until the server answers or closes; then parallel connections sending header sections of
small fields far past the header limit. Prints figures and asserts nothing; scripts/bench-web.sh
runs it.
  web_hostile_memory.py PID [--port 4000] [--connections 32] [--header-bytes 262144]
"""

import argparse
import select
import socket
import threading
import time
from pathlib import Path

from daemon import memory_kib
from web_post_flood import source_of

STREAM_PIECE = 65536
STREAM_TIME_LIMIT = 40  # past the server's 30 s request limit
# Where 4 KiB reads cut these fields, a limit counted per read never trips: the case to bound.
HEAD = b"GET /app/ HTTP/1.1\r\nHost: x\r\n"
FIELD = b"a:b\r\n"
CHUNKED_POST = (b"POST /app/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n1;")


def peak_kib(pid: int) -> int:
    return memory_kib(pid)[1]


def reset_peak(pid: int) -> int:
    """Sets the peak back to the resident memory of now, and gives it."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")
    return peak_kib(pid)


def status_of(answer: bytes) -> str:
    return answer[9:12].decode() if answer.startswith(b"HTTP/1.") else "none"


def first_answer(conn: socket.socket) -> bytes:
    try:
        return conn.recv(65536)
    except OSError:
        return b""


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


def oversized_header(port: int, source: str, header: bytes, start: threading.Barrier, statuses: list):
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as conn:
        start.wait()
        try:
            conn.sendall(header)
        except OSError:
            pass  # closed early; the answer may still be there to read
        statuses.append(status_of(first_answer(conn)))


def parallel_headers(port: int, connections: int, header_bytes: int) -> list:
    header = HEAD + FIELD * ((header_bytes - len(HEAD)) // len(FIELD)) + b"\r\n"
    statuses = []
    start = threading.Barrier(connections)
    threads = [threading.Thread(target=oversized_header, args=(port, source_of(n), header, start, statuses))
               for n in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--port", type=int, default=4000)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--header-bytes", type=int, default=262144)
    args = parser.parse_args()

    before = reset_peak(args.pid)
    sent, status = endless_extension(args.port)
    growth = peak_kib(args.pid) - before
    print(f"endless chunk extension, 1 connection: {before} KiB before, peak +{growth} KiB "
          f"(answer {status}, seen once {sent // 1024} KiB were written); target under 16384 KiB")

    before = reset_peak(args.pid)
    statuses = parallel_headers(args.port, args.connections, args.header_bytes)
    growth = peak_kib(args.pid) - before
    answers = ", ".join(f"{statuses.count(s)}x {s}" for s in sorted(set(statuses)))
    print(f"{args.connections} parallel header sections of {args.header_bytes} bytes of \"a:b\" fields: "
          f"{before} KiB before, peak +{growth} KiB ({answers})")


if __name__ == "__main__":
    main()
