"""Load on the daemon's web server (port 4000) while other figures are taken: wrk with a number
of keep-alive connections hammering one path for as long as the block runs."""

import os
import shutil
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

WEB_PORT = 4000
ESTABLISHED = "01"


def web_url(path):
    return f"http://127.0.0.1:{WEB_PORT}{path}"


def wait_web_server(timeout=15):
    """Returns once the daemon answers its status page."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(web_url("/app/"), timeout=2) as answer:
                answer.read()
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def served_connections():
    """Connections the web server (IPv4 only) has open in this network namespace."""
    return sum(1 for line in Path("/proc/net/tcp").read_text().splitlines()[1:]
               if (fields := line.split())[1].endswith(f":{WEB_PORT:04X}") and fields[3] == ESTABLISHED)


class WebLoad:
    """wrk against one path of the daemon, started on entry and stopped on exit; afterwards
    `requests_per_second` holds its figure. It runs on the processors this process may use."""

    def __init__(self, path, connections):
        if not shutil.which("wrk"):
            raise RuntimeError("wrk is not installed (scripts/setup.sh installs it)")
        self.path = path
        self.connections = connections
        self.requests_per_second = None
        self._wrk = None
        self._threads = max(1, min(4, len(os.sched_getaffinity(0)), connections))

    def __enter__(self):
        wait_web_server()
        # Stopped by SIGINT long before this duration; wrk then prints its report.
        self._wrk = subprocess.Popen(["wrk", "-t", str(self._threads), "-c", str(self.connections), "-d", "24h",
                                      web_url(self.path)], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 15
        while served_connections() < self.connections:
            if self._wrk.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError(f"wrk did not open {self.connections} connections to the daemon")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        if self._wrk.poll() is None:
            self._wrk.send_signal(signal.SIGINT)
        report, _ = self._wrk.communicate(timeout=30)
        self.requests_per_second = next((float(line.split()[1]) for line in report.splitlines()
                                         if line.startswith("Requests/sec:")), None)
        return False
