# The run command (scripts/run.sh) and its console: the daemon's key frames arrive at its
# destinations and a typed LED command comes back through a destination to the LEDs; a hard reset
# shows its recorded commands; the utilities run under it too; a closed terminal ends the run as "q"
# does; what cannot work, a usage error and --help are answered before anything starts.
import os
import select
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from velksim import REPO, build_dir

WEB_LINE = "The web interface listens on"
PYTHON = "/usr/bin/python3"
# What holding key 1 of a panel for 10 s, and 2 s more, records.
HARD_RESET = ["recorded: rm /etc/network/interfaces", "recorded: rm /velk-5827.toml", "recorded: reboot"]

RUN = str(REPO / "scripts" / "run.sh")
CONSOLE = str(REPO / "tests" / "sim" / "console.py")

# The console keeps its caller's network: a network namespace of its own, with loopback up, keeps
# port 4000 and the destinations' ports away from the host's.
OWN_NETWORK = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


class Console:
    def __init__(self, *args):
        self.process = subprocess.Popen(
            [*OWN_NETWORK, PYTHON, "-u", CONSOLE, *args],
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
            return self._changed.wait_for(lambda: text in self.output, timeout)

    def wait(self, text, timeout=15):
        assert self.seen(text, timeout), f"{text!r} did not appear:\n{self.output}"

    def type(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def quit(self):
        self.type("q")
        return self.process.wait(15)

    def close(self):
        self.process.kill()
        self.process.wait()

    def tap_until_it_arrives(self, panel, key):
        """A tap before the daemon has read the key state would vanish into it."""
        typed, arrived = f"{panel} {key}", f"destination of panel {panel[1:]}: key {key}\n"
        deadline = time.monotonic() + 10
        self.type(typed)
        while not self.seen(arrived, 0.5) and time.monotonic() < deadline:
            self.type(typed)
        self.wait(arrived, 0)


def test_key_frames_reach_the_destinations_and_led_commands_come_back():
    console = Console()
    try:
        console.wait("Connected: 127.0.0.1:10010\n")
        console.wait("Connected: 127.0.0.1:10011\n")
        console.tap_until_it_arrives("p1", 3)
        console.type("p2 5")
        console.wait("destination of panel 2: key 5\n")
        console.type("led p1 2 B")
        console.wait("panel 1: off B off off off   panel 2: off off off off off")
        console.type("led p2 4 ab")
        console.wait("panel 1: off B off off off   panel 2: off off off AB off")
        assert console.quit() == 0
        assert console.output.endswith("velk-5827 ended with status 0\n")
        assert WEB_LINE in console.output
    finally:
        console.close()


@pytest.mark.parametrize("program, shown", [
    ("velk-5827-dump-input", "VelkEvent { panel_num: 1, key_number: 3, key_pressed: true }\n"),
    ("velk-5827-btn-color", "panel 1: off off A off off   panel 2: off off off off off"),
], ids=["dump-input", "btn-color"])
def test_the_key_utilities_read_the_keys_typed(program, shown):
    console = Console("--program", program)
    try:
        # Taps until the utility has opened the device and shows one.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            console.type("p1 3")
            console.type("leds")
            if console.seen(shown, 0.5):
                break
        console.wait(shown, 0)
        assert console.quit() == 130  # neither has a handler of its own for the interrupt
        assert console.output.endswith(f"{program} ended with status 130\n")
        assert "Error" not in console.output and WEB_LINE not in console.output
    finally:
        console.close()


def test_a_hard_reset_shows_each_command_as_it_is_recorded():
    console = Console()
    try:
        console.tap_until_it_arrives("p2", 1)
        console.type("hold p2 1")
        for line in HARD_RESET:
            console.wait(line + "\n", 30)  # 10 s of holding, then 2 s of the lamp
        console.type("release p2 1")
        assert console.quit() == 0
        recorded = [line for line in console.output.splitlines() if line.startswith("recorded: ")]
        assert sorted(recorded) == sorted(HARD_RESET)  # recorders run side by side
    finally:
        console.close()


def read_until(terminal: int, text: str, timeout=15):
    output = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in output:
        left = deadline - time.monotonic()
        assert left > 0 and select.select([terminal], [], [], left)[0], f"{text!r} did not appear:\n{output}"
        output += os.read(terminal, 65536)


def test_a_closed_terminal_ends_the_run_as_q_does(tmp_path):
    """The console leads the terminal's session, as a shell does in a terminal window that closes:
    the hangup reaches it as SIGHUP, and the terminal is gone for what it still prints."""
    terminal, console_side = os.openpty()
    process = subprocess.Popen(["setsid", "--ctty", *OWN_NETWORK, PYTHON, CONSOLE],
                               stdin=console_side, stdout=console_side, stderr=console_side,
                               env={**os.environ, "VELK_BUILD": str(build_dir()), "TMPDIR": str(tmp_path)})
    os.close(console_side)
    try:
        read_until(terminal, "Connected: 127.0.0.1:10011")
        assert [p.name[:9] for p in tmp_path.iterdir()] == ["velk-sim-"]
        os.close(terminal)  # hangs it up
        assert process.wait(30) == 0  # the daemon's status on its interrupt
        assert list(tmp_path.iterdir()) == []
    finally:
        process.kill()
        process.wait()


def test_a_program_that_ends_by_itself_ends_the_console_with_its_status():
    console = Console("--program", "sh", "--", "-c", "exit 7")
    try:
        assert console.process.wait(15) == 7  # nothing typed
        assert console.output.endswith("sh ended with status 7\n") and WEB_LINE not in console.output
    finally:
        console.close()


# As nobody, from the script's text: a clone under root's home cannot be read by that user.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", Path(RUN).read_text(), RUN]


@pytest.mark.parametrize("command", [
    [RUN, "--config", "{missing}"],
    [RUN, "--no-destinations", "--config={folder}"],
    NOBODY,
    [PYTHON, CONSOLE, "--config", "{missing}"],
    [PYTHON, CONSOLE, "--config", "{folder}"],
], ids=["run-missing", "run-folder", "run-not-root", "console-missing", "console-folder"])
def test_what_cannot_work_is_one_line_before_any_set_up(tmp_path, command):
    words = [w.replace("{missing}", str(tmp_path / "missing.toml")).replace("{folder}", str(tmp_path))
             for w in command]
    result = subprocess.run(words, cwd="/", capture_output=True, text=True, timeout=60,
                            env={**os.environ, "VELK_BUILD": str(build_dir())})
    assert (result.returncode, result.stdout, result.stderr.count("\n")) == (2, "", 1), result.stderr


@pytest.mark.parametrize("words, status", [
    (["--help"], 0),
    (["--no-destinations", "-h"], 0),
    (["--verbose"], 2),
    (["--program", "velk-5827", "--config"], 2),
], ids=["help", "short-help", "unknown-option", "no-file"])
def test_help_and_usage_errors_are_answered_before_the_set_up(tmp_path, words, status):
    # A PATH with only what the script needs before its set-up: a set-up or build fails at once.
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("bash", "id", "dirname"):
        (tools / tool).symlink_to(shutil.which(tool))
    result = subprocess.run([RUN, *words], cwd="/", capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PATH": str(tools)})
    answer, rest = (result.stdout, result.stderr) if status == 0 else (result.stderr, result.stdout)
    assert (result.returncode, rest) == (status, ""), result.stderr
    assert answer.startswith("usage: scripts/run.sh [-h] [--config FILE]")
    assert status == 0 or answer.splitlines()[-1].startswith("scripts/run.sh: error: ")
