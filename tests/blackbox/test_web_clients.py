# The daemon's web server against hostile and sloppy clients: ambiguous framing, malformed
# requests, slow senders, idle connections at the cap and clients that wait for 100 Continue.
import contextlib
import select
import socket
import time

import pytest

from velksim import Sim
from webtools import FORM_TYPE, RawConnection, wait_web

# Both links disabled: nothing but the web server is at work.
SETTINGS = ('[panel_1]\ndst_port = 10010\ndst_adr = "127.0.0.1"\nenabled = false\n\n'
            '[panel_2]\ndst_port = 10011\ndst_adr = "127.0.0.1"\nenabled = false\n')
VALID_FORM = b"btn=set&dst_adr_1=127.0.0.1&dst_port_1=10010&dst_adr_2=127.0.0.1&dst_port_2=10011"
NEXT = b"GET /app/system HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture(scope="module")
def daemon():
    with Sim(config=SETTINGS) as sim:
        process = sim.start("velk-5827")
        wait_web(process)
        yield process
        process.interrupt()
        assert process.wait_exit() == 0


# Settings are posted under the address they are sent to.
POST_HOST = b"Host: 127.0.0.1:4000\r\n"


def form_post(framing: bytes, body: bytes, content_type: bytes = FORM_TYPE.encode()) -> bytes:
    return (b"POST /app/settings HTTP/1.1\r\n" + POST_HOST + b"Content-Type: " + content_type + b"\r\n" + framing +
            b"\r\n" + body)


# A body that the server must never take for a request of its own.
SMUGGLED = b"GET /app/assets/nothing.css HTTP/1.1\r\nHost: x\r\n\r\n"
CHUNKED = b"Transfer-Encoding: chunked\r\n"
CLOSED = "closed"  # the request ends early; the connection closes without an answer

# Bytes sent, the status answered or CLOSED, and whether a next request on the connection is served.
HOSTILE = [
    pytest.param(form_post(b"Transfer-Encoding: gzip\r\n", SMUGGLED), 400, False, id="coding not chunked"),
    pytest.param(form_post(b"Transfer-Encoding: chunked, gzip\r\n", SMUGGLED), 400, False, id="chunked not last"),
    pytest.param(form_post(b"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", SMUGGLED), 400, False,
                 id="coding and length"),
    pytest.param(form_post(b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", SMUGGLED), 400, False,
                 id="length and chunked"),
    pytest.param(form_post(b"Content-Length: 3\r\nContent-Length: 4\r\n", SMUGGLED), 400, False,
                 id="two lengths"),
    pytest.param(form_post(b"Content-Length: 3\r\nContent-Length: 3\r\n", b"a=1"), 422, True,
                 id="one length twice"),
    pytest.param(b"GET /app/\r\n\r\n", 400, False, id="no version"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost x\r\n\r\n", 400, False, id="field without colon"),
    pytest.param(b"GET /app/ HTTP/2.0\r\nHost: x\r\n\r\n", 505, False, id="HTTP/2.0"),
    pytest.param(b"GET /app/" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414, False, id="long target"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431, False,
                 id="long header"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost: x\r\n", CLOSED, False, id="header cut short"),
    pytest.param(form_post(b"Content-Length: 3000000\r\n", b"a" * 3000000, b"text/plain"), 415, False,
                 id="wrong type, whole body sent"),
    pytest.param(form_post(b"Content-Length: 3000000\r\n", b"a" * 3000000), 413, False,
                 id="too long, whole body sent"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, True, id="plain request"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * 52429 + b"\r\n", 431, False,
                 id="256 KiB of small fields"),
    pytest.param(form_post(CHUNKED, b"1;" + b"e" * 1000000), 400, False, id="endless chunk extension"),
    pytest.param(form_post(CHUNKED, b"3\r\na=1\r\n0\r\nX: " + b"a" * 1000000), 431, False, id="endless trailer"),
    pytest.param(form_post(CHUNKED, b"3;n=v\r\na=1\r\n0\r\nX-T: 1\r\n\r\n"), 422, True,
                 id="chunk extension and trailer"),
    pytest.param(b"GET /app/ HTTP/1.1\r\n\r\n", 400, False, id="no Host"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400, False, id="two Hosts"),
    pytest.param(b"GET /app/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400, False, id="bad Host"),
    pytest.param(b"GET http://192.168.1.5:4000/app/ HTTP/1.1\r\nHost: 192.168.1.5:4000\r\n\r\n", 200, True,
                 id="absolute form"),
    pytest.param(b"\r\n\r\nGET /app/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, True, id="empty lines first"),
]


@pytest.mark.parametrize("sent, status, served_on", HOSTILE)
def test_hostile_request(daemon, sent, status, served_on):
    with RawConnection() as conn:
        conn.send(sent)  # whole, before anything is read
        if status == CLOSED:
            conn.sock.shutdown(socket.SHUT_WR)
            assert conn.closed()
            return
        answer = conn.answer()
        assert answer is not None and answer.status == status
        if status >= 400:
            assert answer.headers["Content-Type"] == "text/plain; charset=utf-8" and answer.body
        conn.send(NEXT)
        if served_on:
            assert conn.answer().status == 200
        else:
            assert conn.closed()
    assert daemon.exit_status is None


def test_trickled_request_is_cut_off_30_s_after_its_first_byte(daemon):
    """A request sent one byte a second: one that is complete within 30 s is served, one that
    would take 70 s is closed unanswered, before a connection that has been idle since 5 s earlier
    reaches its 60 s."""
    idle = RawConnection()
    time.sleep(5)  # the head start of the idle connection, not a wait for anything
    slow = b"GET /app/ HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 30 + b"\r\n\r\n"  # 70 bytes
    quick = b"GET /app/ HTTP/1.0\r\n\r\n"  # 22 bytes
    with idle, RawConnection() as trickled, RawConnection() as in_time:
        answered = None
        for second, byte in enumerate(slow):
            trickled.send(bytes([byte]))
            if second < len(quick):
                in_time.send(quick[second:second + 1])
            waiting = [idle.sock, trickled.sock] + ([in_time.sock] if answered is None else [])
            readable, _, _ = select.select(waiting, [], [], 1)
            assert idle.sock not in readable, "the idle connection was closed first"
            if in_time.sock in readable and answered is None:
                answered = in_time.answer()
            if trickled.sock in readable:
                break
        assert trickled.closed()  # without an answer, long before its last byte was due
        assert second < len(slow) - 1
        assert answered is not None and answered.status == 200


def source_of(connection: int) -> str:
    """Of four loopback addresses, sixteen connections each: the most one address may hold."""
    return f"127.0.0.{1 + connection // 16}"


def test_at_the_cap_an_idle_connection_makes_room(daemon):
    idle = []
    try:
        for i in range(64):
            idle.append(RawConnection(source=source_of(i)))
            idle[-1].send(NEXT)
            assert idle[-1].answer().status == 200
        with RawConnection(source="127.0.0.5") as newcomer:
            newcomer.send(NEXT)
            assert newcomer.answer().status == 200
        # One of them gave its place, the others serve on.
        answers = []
        for conn in idle:
            conn.send(NEXT)
            answers.append(conn.answer())
        assert [a and a.status for a in answers].count(None) == 1
        assert all(a.status == 200 for a in answers if a)
    finally:
        for conn in idle:
            conn.sock.close()


def test_one_address_cannot_lock_out_another(daemon):
    """An address holding its share with requests in progress, trying for more, leaves the
    others their places."""
    held = []
    try:
        for _ in range(16):
            held.append(RawConnection())
            held[-1].send(expecting(FORM_TYPE.encode(), b"a=1"))
            assert held[-1].answer().status == 100
        for _ in range(16):
            with RawConnection() as more:
                more.send(NEXT)
                assert more.closed()
        with RawConnection(source="127.0.0.2") as other:
            other.send(NEXT)
            assert other.answer().status == 200
        for conn in held:
            conn.send(b"a=1")
            assert conn.answer().status == 422  # served on: the form has no fields of its own
    finally:
        for conn in held:
            conn.sock.close()


# A request trickled a byte at a time, and what ends it and begins the next in one packet.
TRICKLE = b"GET /app/system HTTP/1.1\r\nHost: x\r\nX-Pad: "
TRICKLE_NEXT = b"\r\n\r\n" + TRICKLE


class Trickler(RawConnection):
    """A client at an address of its own that always has a request in progress, so it is never
    idle between requests: one byte of it each round, and every 16th round its end and the next
    one's beginning."""

    def __init__(self, source: str, phase: int):
        super().__init__(source=source)
        self.rounds = phase
        self.send(NEXT + TRICKLE)
        assert self.answer().status == 200

    def go_on(self) -> bool:
        """One round; False once the server has closed the connection."""
        if select.select([self.sock], [], [], 0)[0]:  # nothing comes unasked but the close
            assert self.closed()
            return False
        self.rounds += 1
        if self.rounds % 16:
            self.send(b"a")
            return True
        self.send(TRICKLE_NEXT)
        answer = self.answer()
        return answer is not None and answer.status == 200


def go_on(tricklers: list[Trickler], rounds: int = 1) -> list[Trickler]:
    """Those that still hold their place after the rounds."""
    for _ in range(rounds):
        tricklers = [t for t in tricklers if t.go_on()]
    return tricklers


def test_many_addresses_cannot_lock_out_another(daemon):
    """64 addresses, as one host can have, each keeping a request in progress: a 65th address is
    served at once, and only one of them gives its place up."""
    with contextlib.ExitStack() as stack:
        tricklers = [stack.enter_context(Trickler(f"127.0.1.{1 + i}", phase=i)) for i in range(64)]
        tricklers = go_on(tricklers, rounds=32)
        assert len(tricklers) == 64
        newcomer = stack.enter_context(RawConnection(source="127.0.1.65"))
        newcomer.send(NEXT)
        deadline = time.monotonic() + 10
        while not select.select([newcomer.sock], [], [], 0.01)[0]:
            assert time.monotonic() < deadline, "the newcomer is neither served nor closed"
            tricklers = go_on(tricklers)
        answer = newcomer.answer()
        assert answer is not None and answer.status == 200
        tricklers = go_on(tricklers, rounds=16)  # each ends a request: a closed one shows
        assert len(tricklers) == 63


def expecting(content_type: bytes, body: bytes) -> bytes:
    return (b"POST /app/settings HTTP/1.1\r\n" + POST_HOST + b"Expect: 100-continue\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")


def test_expect_continue_asks_for_the_body_once_the_checks_pass(daemon):
    with RawConnection() as conn:
        conn.send(expecting(FORM_TYPE.encode(), VALID_FORM))
        assert conn.answer().status == 100
        conn.send(VALID_FORM)
        answer = conn.answer()
        assert (answer.status, answer.headers["HX-Location"]) == (200, "/app/")
    daemon.wait_stdout("*** Backend Update *** \n")

    with RawConnection() as conn:
        conn.send(expecting(b"text/plain", VALID_FORM))
        assert conn.answer().status == 415  # at once, the body never sent
        assert conn.closed()
