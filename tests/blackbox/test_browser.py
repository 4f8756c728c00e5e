# The web interface in a real browser: tests/browser/web_ui.mjs drives headless Chromium against
# the daemon in the simulator, and asks this test for what happens outside the browser.
import contextlib
import socket
import subprocess
import threading

import pytest

from destination import HANDSHAKE, Destination
from velksim import REPO, Sim, build_dir
from webtools import WEB_PORT, require_web_port, settings_file, wait_web

SCRIPT = REPO / "tests" / "browser" / "web_ui.mjs"
SETTINGS_PATH = "/velk-5827.toml"


def test_pages_in_chromium():
    require_web_port()
    holder = []
    # Panel 1's destination sends its handshake only from "link-up" on, so that the page sees
    # the link come up; panel 2's never does.
    with Destination(handshake=None) as first, Destination(handshake=None) as second, closing_all(holder):
        config = settings_file(first.port, "127.0.0.1", True, 0, "127.0.0.1", False)
        with Sim(config=config.decode()) as sim:
            daemon = sim.start("velk-5827")
            wait_web(sim, daemon)

            def nothing_stored():
                assert sim.read_file(SETTINGS_PATH) == config
                assert "Backend Update" not in daemon.stdout

            def stored():
                daemon.wait_stdout("*** Backend Update *** \n")
                expected = settings_file(first.port, "127.0.0.1", True, second.port, "127.0.0.1", True)
                sim.wait_for(lambda: sim.read_file(SETTINGS_PATH) == expected, what="the settings file")

            def stop():
                daemon.interrupt()
                assert daemon.wait_exit() == 0
                # Until the page has seen its failed poll, no other program may answer in its place.
                hold_port(holder)

            def link_up():
                first.handshake = HANDSHAKE
                for connection in first.connections():  # the daemon's waiting one among them
                    connection.send(HANDSHAKE)

            steps = {"link-up": link_up, "nothing-stored": nothing_stored, "stored": stored, "stop": stop}
            run_browser([str(build_dir() / "screenshots"), str(first.port), str(second.port)], steps)


def hold_port(holder: list):
    """Takes the web port and closes every connection unanswered."""
    try:
        server = socket.create_server(("0.0.0.0", WEB_PORT))
    except OSError as e:
        pytest.skip(f"another program took port {WEB_PORT} as the daemon stopped: {e}")
    holder.append(server)

    def refuse():
        while True:
            try:
                server.accept()[0].close()
            except OSError:
                return  # closed
    threading.Thread(target=refuse, daemon=True).start()


@contextlib.contextmanager
def closing_all(sockets: list):
    try:
        yield
    finally:
        for s in sockets:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)  # ends a pending accept()
            s.close()


def run_browser(args, steps):
    browser = subprocess.Popen(["node", str(SCRIPT), *args], cwd=REPO, text=True,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(browser.stderr.read()), daemon=True)
    reader.start()
    timer = threading.Timer(120, browser.kill)  # a hung browser must not hang the run
    timer.start()
    log = []
    try:
        for line in browser.stdout:
            log.append(line)
            if line.startswith("STEP "):
                try:
                    steps[line.split()[1]]()
                    answer = "ok"
                except Exception as e:  # the browser gives up, and the test reports why
                    answer = f"{type(e).__name__}: {e}".replace("\n", " ")
                browser.stdin.write(answer + "\n")
                browser.stdin.flush()
        status = browser.wait()
    finally:
        timer.cancel()
        if browser.poll() is None:
            browser.kill()
            browser.wait()
        reader.join(5)
    assert status == 0, "".join(log) + "".join(errors)
