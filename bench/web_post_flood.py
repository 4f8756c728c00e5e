"""Rounds of parallel maximal settings posts against a running web server, with the server's
resident memory sampled while each round runs and a few seconds after it. Prints figures and
asserts nothing; scripts/bench-web.sh runs it.
  web_post_flood.py PID [--port 4000] [--connections 64] [--rounds 3] [--settle 3]
"""

import argparse
import socket
import threading
import time

from daemon import memory_kib

BODY_LIMIT = 2097152
# A valid form with both panels disabled, padded with an ignored field to the body limit.
FORM = b"btn=set&dst_adr_1=127.0.0.1&dst_port_1=10010&dst_adr_2=127.0.0.1&dst_port_2=10011&pad="
BODY = FORM + b"x" * (BODY_LIMIT - len(FORM))
REQUEST = (b"POST /app/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Content-Type: application/x-www-form-urlencoded\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY)) + BODY


def rss_kib(pid: int) -> int:
    return memory_kib(pid)[0]


def status_of(answer: bytes) -> str:
    return answer[9:12].decode() if answer.startswith(b"HTTP/1.") else "none"


def counted(statuses: list) -> str:
    return ", ".join(f"{statuses.count(s)}x {s}" for s in sorted(set(statuses)))


def source_of(connection: int) -> str:
    """A loopback address for each sixteen connections, the most the server lets one address hold."""
    return f"127.0.0.{1 + connection // 16}"


def post(port: int, source: str, start: threading.Barrier, statuses: list):
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as conn:
        start.wait()
        conn.sendall(REQUEST)
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    statuses.append(status_of(answer))


def round_of_posts(pid: int, port: int, connections: int) -> tuple[int, list]:
    """Runs one round; the highest resident memory seen meanwhile and the answers' statuses."""
    statuses = []
    start = threading.Barrier(connections)
    threads = [threading.Thread(target=post, args=(port, source_of(i), start, statuses)) for i in range(connections)]
    for t in threads:
        t.start()
    peak = rss_kib(pid)
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kib(pid))
        time.sleep(0.005)
    for t in threads:
        t.join()
    return peak, statuses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--port", type=int, default=4000)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=3)
    args = parser.parse_args()

    print(f"{args.connections} parallel posts of {len(BODY)} bytes per round; resident memory in KiB")
    print(f"before: {rss_kib(args.pid)}")
    for n in range(1, args.rounds + 1):
        peak, statuses = round_of_posts(args.pid, args.port, args.connections)
        time.sleep(args.settle)  # the figure is the memory at this moment, nothing to wait for
        print(f"round {n}: peak during {peak}, {args.settle:g} s after {rss_kib(args.pid)} ({counted(statuses)})")


if __name__ == "__main__":
    main()
