# The web interface in a real browser: tests/browser/web_ui.mjs drives headless Chromium against
# the daemon in the simulator, and asks this test for what happens outside the browser.
import subprocess
import threading

from destination import HANDSHAKE, Destination
from velksim import REPO, Sim, build_dir
from webtools import settings_file, wait_web

SCRIPT = REPO / "tests" / "browser" / "web_ui.mjs"
SETTINGS_PATH = "/velk-5827.toml"


def test_pages_in_chromium():
    # Panel 1's destination sends its handshake only from "link-up" on, so that the page sees
    # the link come up; panel 2's never does.
    with Sim() as sim:
        with Destination(handshake=None) as first, Destination(handshake=None) as second:
            config = settings_file(first.port, "127.0.0.1", True, 0, "127.0.0.1", False)
            sim.write_file(SETTINGS_PATH, config)
            daemon = sim.start("velk-5827")
            wait_web(daemon)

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

            def link_up():
                first.handshake = HANDSHAKE
                for connection in first.connections():  # the daemon's waiting one among them
                    connection.send(HANDSHAKE)

            steps = {"link-up": link_up, "nothing-stored": nothing_stored, "stored": stored, "stop": stop}
            run_browser([str(build_dir() / "screenshots"), str(first.port), str(second.port)], steps)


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
