# The run command's console: the daemon's key frames arrive at its destinations and a typed LED
# command comes back through a destination to the LEDs.
import os
import subprocess
import threading
import time

import pytest

from velksim import REPO, build_dir


class Console:
    def __init__(self, *args):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-u", str(REPO / "tests" / "sim" / "console.py"), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env={**os.environ, "VELK_BUILD": str(build_dir())})
        self.output = ""
        self._changed = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            with self._changed:
                self.output += line
                self._changed.notify_all()

    def seen(self, text, timeout) -> bool:
        with self._changed:
            self._changed.wait_for(lambda: text in self.output or "no destination" in self.output, timeout)
        if "no destination" in self.output:
            self.quit()
            pytest.skip(f"a default destination port is taken:\n{self.output}")
        return text in self.output

    def wait(self, text, timeout=15):
        assert self.seen(text, timeout), f"{text!r} did not appear:\n{self.output}"

    def type(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def quit(self):
        self.type("q")
        return self.process.wait(15)


def test_key_frames_reach_the_destinations_and_led_commands_come_back():
    console = Console()
    try:
        console.wait("Connected: 127.0.0.1:10010\n")
        console.wait("Connected: 127.0.0.1:10011\n")
        # A tap before the daemon has read the key state would vanish into it: tap until one arrives.
        deadline = time.monotonic() + 10
        console.type("p1 3")
        while not console.seen("destination of panel 1: key 3\n", 0.5) and time.monotonic() < deadline:
            console.type("p1 3")
        console.wait("destination of panel 1: key 3\n", 0)
        console.type("p2 5")
        console.wait("destination of panel 2: key 5\n")
        console.type("led p1 2 B")
        console.wait("panel 1: off B off off off   panel 2: off off off off off")
        console.type("led p2 4 ab")
        console.wait("panel 1: off B off off off   panel 2: off off off AB off")
        assert console.quit() == 0
        assert console.output.endswith("velk-5827 ended with status 0\n")
    finally:
        console.process.kill()
        console.process.wait()
