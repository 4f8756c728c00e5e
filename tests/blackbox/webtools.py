"""Helpers of the web tests: plain HTTP to the daemon on port 4000 and page parsing. They run inside a
Sim block, in the simulator's network."""

import http.client
import socket
import time
import urllib.parse
from html.parser import HTMLParser
from typing import NamedTuple

WEB_PORT = 4000
FORM_TYPE = "application/x-www-form-urlencoded"


class Response(NamedTuple):
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    @property
    def text(self) -> str:
        return self.body.decode()


def fetch(method: str, path: str, body: bytes | None = None, headers: dict | None = None) -> Response:
    """One request on a connection of its own; the path goes out exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", WEB_PORT, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return Response(answer.status, answer.headers, answer.read())
    finally:
        conn.close()


class RawAnswer(NamedTuple):
    status: int
    headers: dict
    body: bytes


class RawConnection:
    """A connection to the web port that sends bytes exactly as given and reads the answers one
    after another, 1xx answers included."""

    def __init__(self, timeout: float = 10, source: str = "127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=timeout, source_address=(source, 0))
        self._pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _fill(self) -> bool:
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        self._pending += chunk
        return bool(chunk)

    def answer(self) -> RawAnswer | None:
        """The next answer, or None when the connection closes before one begins."""
        while b"\r\n\r\n" not in self._pending:
            if not self._fill():
                assert self._pending == b"", f"connection closed inside an answer: {self._pending!r}"
                return None
        head, self._pending = self._pending.split(b"\r\n\r\n", 1)
        status_line, *lines = head.decode("latin-1").split("\r\n")
        status = int(status_line.split(" ")[1])
        headers = dict(line.split(": ", 1) for line in lines)
        length = 0 if status < 200 else int(headers.get("Content-Length", "0"))
        while len(self._pending) < length:
            assert self._fill(), "connection closed inside an answer body"
        body, self._pending = self._pending[:length], self._pending[length:]
        return RawAnswer(status, headers, body)

    def closed(self) -> bool:
        """True when the server closes the connection without sending anything more."""
        while self._fill():
            pass
        return self._pending == b""


def post_form(fields, content_type: str | None = FORM_TYPE) -> Response:
    """POST /app/settings with fields, a dict or (key, value) pairs, URL-encoded."""
    headers = {"Content-Type": content_type} if content_type else {}
    return fetch("POST", "/app/settings", urllib.parse.urlencode(fields).encode(), headers)


def wait_web(process, timeout: float = 10) -> Response:
    """Waits until the daemon answers on the web port, then gives its status page."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return fetch("GET", "/app/")
        except OSError:
            if process.exit_status is not None or time.monotonic() >= deadline:
                raise AssertionError(f"the web server did not start\n{process.stdout}\n{process.stderr}") from None
        time.sleep(0.05)


class Page(HTMLParser):
    """What the tests read from a page: its inputs, indicators, alerts and scripts."""

    def __init__(self, text: str):
        super().__init__()
        self.inputs = []   # attribute dicts, in page order
        self.leds = []     # data-value of each indicator
        self.alerts = []   # text of each alert
        self.scripts = []  # src of each script, None for inline ones
        self._in_alert = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = a.get("class", "").split()
        if tag == "input":
            self.inputs.append(a)
        elif tag == "script":
            self.scripts.append(a.get("src"))
        if "led" in classes:
            self.leds.append(a.get("data-value"))
        if a.get("role") == "alert":
            self.alerts.append("")
            self._in_alert = True

    def handle_endtag(self, tag):
        self._in_alert = False

    def handle_data(self, data):
        if self._in_alert:
            self.alerts[-1] += data

    def values(self) -> list[str]:
        return [a.get("value") for a in self.inputs]

    def field(self, name: str) -> dict:
        [found] = [a for a in self.inputs if a.get("name") == name]
        return found

    def settings(self) -> dict:
        """The settings form as the browser would post it (checked boxes only)."""
        form = {n: self.field(n)["value"] for n in ("dst_adr_1", "dst_port_1", "dst_adr_2", "dst_port_2")}
        for n in ("enabled_1", "enabled_2"):
            if "checked" in self.field(n):
                form[n] = self.field(n)["value"]
        return form


def settings_file(port_1, adr_1, enabled_1, port_2, adr_2, enabled_2) -> bytes:
    """The exact text the daemon writes to its settings file."""
    def panel(name, port, adr, enabled):
        return f'[{name}]\ndst_port = {port}\ndst_adr = "{adr}"\nenabled = {str(enabled).lower()}\n'
    return (panel("panel_1", port_1, adr_1, enabled_1) + "\n" + panel("panel_2", port_2, adr_2, enabled_2)).encode()
