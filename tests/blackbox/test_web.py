# The daemon's web interface over plain HTTP: routes, the server's own answers, assets, pages and
# the settings post, with the daemon running in the simulator.
import contextlib
import re
import socket
import urllib.parse
from pathlib import Path
from types import SimpleNamespace

import pytest

from destination import HANDSHAKE, Destination
from velksim import REPO, Sim
from webtools import FORM_TYPE, WEB_PORT, Page, fetch, post_form, settings_file, wait_web

HTML = "text/html; charset=utf-8"
PLAIN = "text/plain; charset=utf-8"
NOT_FOUND = b"404 Not Found"
VERSION = "2.1.2 (2025-01-20, 10:54:36 UTC)"
SETTINGS_PATH = "/velk-5827.toml"
DEFAULTS = {"dst_adr_1": "127.0.0.1", "dst_port_1": "10010", "enabled_1": "1",
            "dst_adr_2": "127.0.0.1", "dst_port_2": "10011", "enabled_2": "1"}

# The embedded files: name, size and content type as served. The size of the system's own
# stylesheet is whatever assets/styles.css holds.
ASSETS = [
    ("bootstrap.bundle.min.js", 80721, "text/javascript"),
    ("bootstrap.min.css", 232803, "text/css"),
    ("htmx.min.js", 49567, "text/javascript"),
    ("open-sans/Light/OpenSans-Light.svg", 265315, "image/svg+xml"),
    ("open-sans/Light/OpenSans-Light.ttf", 107460, "font/ttf"),
    ("open-sans/Light/OpenSans-Light.woff", 62844, "application/font-woff"),
    ("open-sans/Light/OpenSans-Light.woff2", 45900, "font/woff2"),
    ("open-sans/Regular/OpenSans-Regular.svg", 273434, "image/svg+xml"),
    ("open-sans/Regular/OpenSans-Regular.ttf", 106252, "font/ttf"),
    ("open-sans/Regular/OpenSans-Regular.woff", 63712, "application/font-woff"),
    ("open-sans/Regular/OpenSans-Regular.woff2", 47016, "font/woff2"),
    ("open-sans/Semibold/OpenSans-Semibold.svg", 1187874, "image/svg+xml"),
    ("open-sans/Semibold/OpenSans-Semibold.ttf", 221328, "font/ttf"),
    ("open-sans/Semibold/OpenSans-Semibold.woff", 69888, "application/font-woff"),
    ("open-sans/Semibold/OpenSans-Semibold.woff2", 63728, "font/woff2"),
    ("open-sans/SemiboldItalic/OpenSans-SemiboldItalic.svg", 297355, "image/svg+xml"),
    ("open-sans/SemiboldItalic/OpenSans-SemiboldItalic.ttf", 130692, "font/ttf"),
    ("open-sans/SemiboldItalic/OpenSans-SemiboldItalic.woff", 75620, "application/font-woff"),
    ("open-sans/SemiboldItalic/OpenSans-SemiboldItalic.woff2", 56660, "font/woff2"),
    ("styles.css", None, "text/css"),
]


def asset_source(name: str) -> Path:
    """The file an embedded asset was made from."""
    modules = REPO / "node_modules"
    if name.startswith("open-sans/"):
        return modules / "open-sans-fonts" / name
    return {
        "bootstrap.bundle.min.js": modules / "bootstrap/dist/js/bootstrap.bundle.min.js",
        "bootstrap.min.css": modules / "bootstrap/dist/css/bootstrap.min.css",
        "htmx.min.js": modules / "htmx.org/dist/htmx.min.js",
        "styles.css": REPO / "assets/styles.css",
    }[name]


def host_macs() -> set[str]:
    return {p.read_text().strip().upper() for p in Path("/sys/class/net").glob("*/address")}


@pytest.fixture(scope="class")
def daemon():
    """The daemon with no settings file, its links held in the handshake by silent destinations
    on the default ports, so that no link status arrives during the first seconds."""
    with Sim() as sim, contextlib.ExitStack() as silent:
        for port in (10010, 10011):
            silent.enter_context(Destination(port=port, handshake=None))
        process = sim.start("velk-5827")
        first_status = wait_web(process)
        yield SimpleNamespace(sim=sim, process=process, first_status=first_status)
        process.interrupt()
        assert process.wait_exit() == 0


# Answers given by the server or the handlers without an asset. Body None: an HTML page.
ANSWERS = [
    ("GET", "/app/", 200, {"Content-Type": HTML}, None),
    ("GET", "/app/system", 200, {"Content-Type": HTML}, None),
    ("GET", "/app/settings", 200, {"Content-Type": HTML}, None),
    ("GET", "/app/system?x=1", 200, {"Content-Type": HTML}, None),
    ("GET", "/app/?dst_adr_1=x", 200, {"Content-Type": HTML}, None),
    ("GET", "/", 404, {"Content-Length": "0"}, b""),
    ("GET", "/app", 404, {"Content-Length": "0"}, b""),
    ("GET", "/app/system/", 404, {"Content-Length": "0"}, b""),
    ("GET", "/app/assets/", 404, {"Content-Length": "0"}, b""),
    ("GET", "/app/assets", 404, {"Content-Length": "0"}, b""),
    ("POST", "/nothing", 404, {"Content-Length": "0"}, b""),
    ("POST", "/app/", 405, {"Allow": "GET,HEAD", "Content-Length": "0"}, b""),
    ("POST", "/app/system", 405, {"Allow": "GET,HEAD"}, b""),
    ("DELETE", "/app/assets/styles.css", 405, {"Allow": "GET,HEAD"}, b""),
    ("PUT", "/app/settings", 405, {"Allow": "GET,HEAD,POST", "Content-Length": "0"}, b""),
    ("GET", "/app/assets/STYLES.CSS", 404, {"Content-Type": PLAIN}, NOT_FOUND),
    ("GET", "/app/assets/nothing.css", 404, {"Content-Type": PLAIN}, NOT_FOUND),
    ("GET", "/app/assets/app/assets/styles.css", 404, {"Content-Type": PLAIN}, NOT_FOUND),
    ("GET", "/app/assets//app/assets/", 404, {"Content-Type": PLAIN}, NOT_FOUND),
    ("GET", "/app/assets/styles%2Ecss", 404, {"Content-Type": PLAIN}, NOT_FOUND),
    ("GET", "/app/assets/open-sans/Bold/OpenSans-Bold.woff2", 404, {"Content-Type": PLAIN}, NOT_FOUND),
]

# Asset paths other than the plain one that still serve an asset.
SERVED_AS = [
    ("/app/assets/styles.css?v=2", "styles.css"),
    ("/app/assets//app/assets/styles.css", "styles.css"),
    ("/app/assets//app/assets//app/assets/htmx.min.js", "htmx.min.js"),
    ("/app/assets/open-sans\\Regular\\OpenSans-Regular.ttf", "open-sans/Regular/OpenSans-Regular.ttf"),
]


def up_status_page(leds: list[str]) -> Page | None:
    """The status page, when its indicators read leds."""
    page = Page(fetch("GET", "/app/").text)
    return page if page.leds == leds else None


def field_pairs(form: dict) -> list:
    return [("btn", "set"), *form.items()]


class TestDaemon:
    """One daemon for all: the tests that change its settings come last."""

    def test_pages_after_start(self, daemon):
        first = Page(daemon.first_status.text)
        assert first.leds == ["0", "0"]
        assert first.values() == ["127.0.0.1", "10010", "Enable", "127.0.0.1", "10011", "Enable"]
        daemon.process.wait_stdout("127.0.0.1:10010 Panel_1 Connection ... \n")
        daemon.process.wait_stdout("127.0.0.1:10011 Panel_2 Connection ... \n")

        systems = [Page(fetch("GET", "/app/system").text) for _ in range(2)]
        mac, version = systems[0].values()
        assert re.fullmatch(r"[0-9A-F]{2}(:[0-9A-F]{2}){5}", mac) and mac != "00:00:00:00:00:00"
        assert mac in host_macs()
        assert version == VERSION
        assert systems[1].values() == [mac, version]

        settings = Page(fetch("GET", "/app/settings").text)
        assert settings.settings() == DEFAULTS
        assert settings.alerts == []

    @pytest.mark.parametrize("method, path, status, headers, body", ANSWERS)
    def test_answer(self, daemon, method, path, status, headers, body):
        answer = fetch(method, path)
        assert answer.status == status
        for name, value in headers.items():
            assert answer.headers[name] == value, name
        if body is None:
            assert answer.body.startswith(b"<!doctype html>\n") and answer.body.endswith(b"</html>\n")
            assert int(answer.headers["Content-Length"]) == len(answer.body)
        else:
            assert answer.body == body

    @pytest.mark.parametrize("name, size, content_type", ASSETS)
    def test_asset(self, daemon, name, size, content_type):
        answer = fetch("GET", f"/app/assets/{name}")
        assert answer.status == 200
        assert answer.headers["Content-Type"] == content_type
        source = asset_source(name).read_bytes()
        assert answer.body == source and size in (None, len(source))
        assert answer.headers["Content-Length"] == str(len(source))
        for header in ("ETag", "Last-Modified", "Cache-Control"):
            assert header not in answer.headers

    @pytest.mark.parametrize("path, name", SERVED_AS)
    def test_asset_under_another_path(self, daemon, path, name):
        answer = fetch("GET", path)
        assert answer.status == 200
        assert answer.body == asset_source(name).read_bytes()

    def test_head_sends_the_headers_alone(self, daemon):
        # A byte of body would show up in front of the second answer on the same connection.
        with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=10) as conn:
            conn.sendall(b"HEAD /app/assets/bootstrap.min.css HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /app/assets/nothing.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        assert lines[0] == "HTTP/1.1 200 OK"
        assert "Content-Type: text/css" in lines and "Content-Length: 232803" in lines
        assert rest.startswith(b"HTTP/1.1 404 Not Found\r\n") and rest.endswith(b"\r\n\r\n" + NOT_FOUND)

    @pytest.mark.parametrize("form, alert", [
        ({"dst_adr_1": "10.0.0.1", "dst_port_1": "08x", "enabled_1": "1",
          "dst_adr_2": "1.2.3", "dst_port_2": "5"}, "Bad destination ip-address"),
        ({"dst_adr_1": "1.2.3.4\"><b>&", "dst_port_1": "1",
          "dst_adr_2": "1.2.3.4", "dst_port_2": "2", "enabled_2": "7"}, "Bad destination ip-address"),
        ({"dst_adr_1": "1.2.3.4", "dst_port_1": "+80", "enabled_1": "1",
          "dst_adr_2": "1.2.3.4", "dst_port_2": "65536", "enabled_2": "1"}, "Bad destination port 2"),
        # Stored, it would make every page and the settings file a megabyte.
        ({"dst_adr_1": "0" * 1000000 + "127.0.0.1", "dst_port_1": "1",
          "dst_adr_2": "1.2.3.4", "dst_port_2": "2"}, "Bad destination ip-address"),
        ({"dst_adr_1": "1.2.3.4", "dst_port_1": "0" * 63 + "80",
          "dst_adr_2": "1.2.3.4", "dst_port_2": "2"}, "Bad destination port 1"),
        ({"dst_adr_1": "1.2.3.4", "dst_port_1": "1",
          "dst_adr_2": "1.2.3.4", "dst_port_2": '"' * 600000}, "Bad destination port 2"),
    ])
    def test_refused_post_shows_the_form_as_typed_and_stores_nothing(self, daemon, form, alert):
        answer = post_form(field_pairs(form))
        assert answer.status == 200 and answer.headers["Content-Type"] == HTML
        page = Page(answer.text)
        assert page.alerts == [alert]
        # Texts as typed, up to 64 characters; a set flag is a checked box, whose value is always "1".
        assert page.settings() == {k: "1" if k.startswith("enabled") else v[:64] for k, v in form.items()}
        assert daemon.sim.read_file(SETTINGS_PATH) is None
        stored = Page(fetch("GET", "/app/settings").text)
        assert stored.settings() == DEFAULTS and stored.alerts == []
        assert "Backend Update" not in daemon.process.stdout

    @pytest.mark.parametrize("fields, content_type, status, body", [
        (field_pairs(DEFAULTS), None, 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"),
        (field_pairs(DEFAULTS), "text/plain", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"),
        (field_pairs({**DEFAULTS, "enabled_1": "on"}), FORM_TYPE, 422,
         "Failed to deserialize form body: invalid digit found in string"),
        (list(DEFAULTS.items()), FORM_TYPE, 422, "Failed to deserialize form body: missing field `btn`"),
        (field_pairs(DEFAULTS) + [("dst_adr_1", "1.1.1.1")], FORM_TYPE, 422,
         "Failed to deserialize form body: duplicate field `dst_adr_1`"),
    ])
    def test_undecodable_post_is_answered_by_the_server(self, daemon, fields, content_type, status, body):
        answer = post_form(fields, content_type)
        assert (answer.status, answer.headers["Content-Type"], answer.text) == (status, PLAIN, body)
        assert daemon.sim.read_file(SETTINGS_PATH) is None

    @pytest.mark.parametrize("raw_address, shown", [
        ("1.2.3.%ff", "1.2.3.\ufffd"),
        ("1.2.3.4%", "1.2.3.4%"),
        ("1.2.3.4+5", "1.2.3.4 5"),
        ("1.2.3.4 5", "1.2.3.4 5"),
        ("%E2%82", "\ufffd"),
    ])
    def test_stray_bytes_reach_the_address_check(self, daemon, raw_address, shown):
        # An ignored key that no strict query parser accepts goes along in every body.
        body = (f"btn=set&%zz|{{\"=%&dst_adr_1={raw_address}&dst_port_1=1&dst_adr_2=1.2.3.4&dst_port_2=2"
                .encode("latin-1"))
        answer = fetch("POST", "/app/settings", body, {"Content-Type": FORM_TYPE})
        assert answer.status == 200 and answer.headers["Content-Type"] == HTML
        page = Page(answer.body.decode("utf-8"))  # strict: the page stays valid UTF-8
        assert page.alerts == ["Bad destination ip-address"]
        assert page.field("dst_adr_1")["value"] == shown
        assert daemon.sim.read_file(SETTINGS_PATH) is None

    @pytest.mark.parametrize("origin", ["http://attacker.example", "null", "http://127.0.0.1:4001",
                                        "http://127.0.0.1", "https://127.0.0.1:4000"])
    def test_post_from_another_origin_is_refused(self, daemon, origin):
        fields = field_pairs({**DEFAULTS, "dst_port_1": "1"})
        # http.client sends "Host: 127.0.0.1:4000".
        answer = fetch("POST", "/app/settings", urllib.parse.urlencode(fields).encode(),
                       {"Content-Type": FORM_TYPE, "Origin": origin})
        assert (answer.status, answer.headers["Content-Type"], answer.text) == (
            403, PLAIN, "Cross-origin form posts are refused")
        assert daemon.sim.read_file(SETTINGS_PATH) is None
        assert Page(fetch("GET", "/app/settings").text).settings() == DEFAULTS
        assert "Backend Update" not in daemon.process.stdout

    @pytest.mark.parametrize("host, origin", [
        ("attacker.example:4000", "http://attacker.example:4000"),
        ("attacker.example:4000", None),
        ("127.0.0.1.attacker.example:4000", "http://127.0.0.1.attacker.example:4000"),
    ])
    def test_post_under_a_name_is_refused_while_pages_are_served(self, daemon, host, origin):
        """What a page of the attacker's sends under a name of the attacker's that resolves to the
        panel (DNS rebinding)."""
        fields = field_pairs({**DEFAULTS, "dst_port_1": "1"})
        headers = {"Host": host, "Content-Type": FORM_TYPE, **({"Origin": origin} if origin else {})}
        answer = fetch("POST", "/app/settings", urllib.parse.urlencode(fields).encode(), headers)
        assert (answer.status, answer.headers["Content-Type"], answer.text) == (
            403, PLAIN, "Host must be an IP address or localhost")
        assert daemon.sim.read_file(SETTINGS_PATH) is None
        page = fetch("GET", "/app/settings", headers={"Host": host})
        assert page.status == 200 and Page(page.text).settings() == DEFAULTS
        assert "Backend Update" not in daemon.process.stdout

    def test_valid_post_is_stored_saved_and_applied_to_both_links(self, daemon):
        p = daemon.process
        with Destination() as first, Destination() as second:
            # btn "cancel" stores like "set"; the port's leading zero goes, unknown keys are ignored.
            fields = [("btn", "cancel"), ("dst_adr_1", "127.0.0.1"), ("dst_port_1", f"0{first.port}"),
                      ("enabled_1", "1"), ("dst_adr_2", "127.0.0.1"), ("dst_port_2", str(second.port)),
                      ("enabled_2", "1"), ("other", "x")]
            answer = post_form(fields, FORM_TYPE + "; charset=UTF-8")
            assert (answer.status, answer.body) == (200, b"")
            assert answer.headers["HX-Location"] == "/app/"
            assert "Content-Type" not in answer.headers

            new = {**DEFAULTS, "dst_port_1": str(first.port), "dst_port_2": str(second.port)}
            assert Page(fetch("GET", "/app/settings").text).settings() == new
            p.wait_stdout("*** Backend Update *** \n")
            expected = settings_file(first.port, "127.0.0.1", True, second.port, "127.0.0.1", True)
            Sim.wait_for(lambda: daemon.sim.read_file(SETTINGS_PATH) == expected, what="the settings file")

            for panel, destination in ((1, first), (2, second)):
                p.wait_stdout(f"127.0.0.1:{destination.port} Panel_{panel} Connection ... \n")
                assert destination.wait_connection().wait_echo() == HANDSHAKE
                p.wait_stdout(f"Connected: 127.0.0.1:{destination.port}\n")
            status = Sim.wait_for(lambda: up_status_page(["2", "2"]), what="both indicators to show the links")
            assert status.values() == ["127.0.0.1", str(first.port), "Enable",
                                       "127.0.0.1", str(second.port), "Enable"]
        assert p.stdout.count("*** Backend Update *** \n") == 1


HOSTILE = "\"><script>alert('x')</script>&amp;"


def test_hand_edited_address_shows_escaped():
    toml_address = HOSTILE.replace("\\", "\\\\").replace('"', '\\"')
    config = (f'[panel_1]\ndst_port = 10010\ndst_adr = "{toml_address}"\nenabled = true\n\n'
              '[panel_2]\ndst_port = 0\ndst_adr = ""\nenabled = false\n')
    with Sim(config=config) as sim:
        p = sim.start("velk-5827")
        status = wait_web(p)
        escaped = "&quot;&gt;&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;&amp;amp;"
        assert f'value="{escaped}"' in status.text
        page = Page(status.text)
        assert page.scripts == ["assets/htmx.min.js", "assets/bootstrap.bundle.min.js", None]
        assert page.values() == [HOSTILE, "10010", "Enable", "", "0", "Disable"]
        assert page.leds[1] == "0"

        settings = Page(fetch("GET", "/app/settings").text)
        assert settings.settings() == {"dst_adr_1": HOSTILE, "dst_port_1": "10010", "enabled_1": "1",
                                       "dst_adr_2": "", "dst_port_2": "0"}
        p.interrupt()
        assert p.wait_exit() == 0


def test_taken_port_leaves_the_rest_of_the_daemon_running():
    with Sim() as sim, socket.create_server(("0.0.0.0", WEB_PORT)):
        with Destination() as destination:
            sim.write_file(SETTINGS_PATH,
                           f'[panel_1]\ndst_port = {destination.port}\ndst_adr = "127.0.0.1"\nenabled = true\n\n'
                           '[panel_2]\ndst_port = 10011\ndst_adr = "127.0.0.1"\nenabled = false\n')
            p = sim.start("velk-5827")
            p.wait_stderr("Address already in use (os error 98)")
            assert str(WEB_PORT) in p.stderr
            p.wait_stdout(f"127.0.0.1:{destination.port} Panel_1 Connection ... \n")
            assert destination.wait_connection().wait_echo() == HANDSHAKE
            p.wait_stdout(f"Connected: 127.0.0.1:{destination.port}\n")
            words = len(sim.led_words())
            sim.wait_for(lambda: len(sim.led_words()) >= words + 3, what="more LED words")
            assert p.exit_status is None
            p.interrupt()
            assert p.wait_exit() == 0
