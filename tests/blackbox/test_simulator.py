# The simulator itself: what programs in its namespace see of the devices and the network, what it
# records, and that it leaves nothing behind on the host.
import errno
import os
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from velksim import Sim, SimError, key_code

# Runs in the namespace: the device requests of the LED driver and the watchdog, by hand.
DRIVER = """
import fcntl, os, struct

def iow(nr, size):
    return 1 << 30 | size << 16 | ord("k") << 8 | nr

def ior(nr, size):
    return 2 << 30 | size << 16 | ord("k") << 8 | nr

def attempt(action):
    try:
        action()
        return 0
    except OSError as e:
        return e.errno
"""


def python(sim, code):
    return sim.start("/usr/bin/python3", ["-c", DRIVER + textwrap.dedent(code)])


def raw_reader(sim, record):
    """Reads event0 with plain reads, as the utilities do; prints "type code value" per record."""
    return python(sim, f"""
        fd = os.open("/dev/input/event0", os.O_RDONLY | os.O_NONBLOCK)
        print("nonblocking", attempt(lambda: os.read(fd, 64)), flush=True)
        os.set_blocking(fd, True)
        while True:
            try:
                data = os.read(fd, 4 * struct.calcsize("{record}"))
            except InterruptedError:
                continue
            except OSError as e:
                print("error", e.errno, flush=True)
                break
            print("size", len(data), flush=True)
            for fields in struct.iter_unpack("{record}", data):
                print(*fields[2:], flush=True)
    """)


def test_libevdev_readers_and_raw_readers_see_the_same_keys():
    with Sim() as sim:
        probes = [sim.start("evdev-probe") for _ in range(2)]
        raws = [raw_reader(sim, "qqHHi") for _ in range(2)]
        for probe in probes:
            probe.wait_stdout("ready velk-sim panel keys")
        for raw in raws:
            raw.wait_stdout(f"nonblocking {errno.EAGAIN}")
        sim.wait_for(lambda: sim.input_readers() == 4, what="four readers")
        # Only libevdev reads the key state when it opens the device.
        assert sim.synced_readers() == 2

        sent = time.monotonic()
        sim.press(key_code(1, 1))
        for probe in probes:
            probe.wait_stdout("key 15 1")
        print(f"key press reached a libevdev reader in {float(probes[0].stdout.split()[-1]) - sent:.6f} s")
        sim.release(15)
        sim.inject(1, 34, 2)
        sim.syn_report()
        for probe in probes:
            probe.wait_stdout("key 34 2")
            assert "key 15 0" in probe.stdout
        for raw in raws:
            raw.wait_stdout("1 34 2")
            assert records(raw)[:4] == ["1 15 1", "0 0 0", "1 15 0", "0 0 0"]
        log = sim.log("event0")
        injections = [r for r in log if r["op"] == "inject"]
        reads = [r for r in log if r["op"] == "read"]
        assert [r["value"] for r in injections] == [2, 2, 1, 1]
        assert len({r["file"] for r in reads}) == 4 and reads[0]["t"] >= injections[0]["t"]
        assert sum(r["value"] for r in reads) == 4 * 6
        assert sim.log("event0", len(log) - 2) == log[-2:] and sim.log("event0", len(log)) == []

        # A reader blocked in a read can be killed; a failure answers the blocked reads and wakes pollers.
        raws[0].kill()
        assert raws[0].wait_exit() == 128 + signal.SIGKILL
        sim.fail("event0", "read", errno.ENODEV)
        raws[1].wait_stdout(f"error {errno.ENODEV}")
        for probe in probes:
            probe.wait_stdout("error No such device")


def records(reader):
    return [line for line in reader.stdout.splitlines() if not line.startswith(("size", "nonblocking"))]


def test_events_wait_for_their_report():
    with Sim() as sim:
        # Reads once without waiting when told to (a file in the results folder), then waits.
        p = python(sim, """
            import time
            fd = os.open("/dev/input/event0", os.O_RDONLY | os.O_NONBLOCK)
            print("open", flush=True)
            while not os.path.exists("/velk-sim/results/go"):
                time.sleep(0.001)
            print("early", attempt(lambda: os.read(fd, 24)), flush=True)
            os.set_blocking(fd, True)
            print(*[fields[2:] for fields in struct.iter_unpack("qqHHi", os.read(fd, 48))])
        """)
        p.wait_stdout("open")
        sim.inject(1, 3, 1)
        (sim.results / "go").touch()
        p.wait_stdout("early")
        sim.syn_report()
        assert p.wait_exit() == 0, p.stderr
        early, record = p.stdout.splitlines()[1:]
        assert early == f"early {errno.EAGAIN}"
        assert record == "(1, 3, 1) (0, 0, 0)"


def test_resync_after_syn_dropped_yields_the_differences():
    with Sim() as sim:
        probe = sim.start("evdev-probe")
        probe.wait_stdout("ready")
        sim.press(15)
        probe.wait_stdout("key 15 1")
        sim.syn_dropped(held={34})
        probe.wait_stdout("sync 34 1")
        assert sim.synced_readers() == 1
        lines = [line.split()[:3] for line in probe.stdout.splitlines()[2:]]
        assert ["dropped"] in lines and ["sync", "15", "0"] in lines
        sim.press(26)
        probe.wait_stdout("key 26 1")


def test_arm_mode_delivers_16_byte_records():
    with Sim(arm_events=True) as sim:
        raw = raw_reader(sim, "<IIHHi")
        raw.wait_stdout("nonblocking")
        sim.press(34)
        raw.wait_stdout("0 0 0")
        assert raw.stdout.splitlines()[1:] == ["size 32", "1 34 1", "0 0 0"]


def test_led_and_watchdog_operations_are_recorded_on_the_host_clock():
    before = time.monotonic()
    with Sim() as sim:
        p = python(sim, """
            spi = os.open("/dev/spidev0.0", os.O_RDWR)
            fcntl.ioctl(spi, iow(3, 1), bytes([8]))
            fcntl.ioctl(spi, iow(4, 4), struct.pack("<I", 600000))
            fcntl.ioctl(spi, iow(1, 1), bytes([0]))
            mode = fcntl.ioctl(spi, ior(1, 1), bytes(1))
            os.write(spi, bytes.fromhex("54150550"))
            value = os.open("/sys/class/gpio/pioD24/value", os.O_WRONLY)
            for level in b"010":
                os.write(value, bytes([level]))
            os.close(value)
            dog = os.open("/dev/watchdog", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(dog, b"0")
            os.write(dog, b"V")
            os.close(dog)
            print("done", mode.hex())
        """)
        assert p.wait_exit() == 0, p.stderr
        assert p.stdout == "done 00\n"
        assert sim.spi_ioctls() == [("WR_BITS_PER_WORD", 8), ("WR_MAX_SPEED_HZ", 600000), ("WR_MODE", 0),
                                    ("RD_MODE", 0)]
        [(written, word)] = sim.led_words()
        assert word == bytes.fromhex("54150550") and Sim.led_colours(word) == [1] * 10
        assert [data for _, data in sim.latch_writes()] == [b"0", b"1", b"0"]
        assert sim.latch_pulses() == 1 and sim.latch_opens() == 1
        assert [data for _, data in sim.watchdog_bytes()] == [b"0", b"V"] and sim.watchdog_opens() == 1
        assert before < written < time.monotonic()


@pytest.mark.parametrize("device, what, error, action, works", [
    ("spidev", "ioctl", errno.EIO, 'fcntl.ioctl(os.open("/dev/spidev0.0", os.O_RDWR), iow(3, 1), bytes([8]))', 0),
    ("spidev", "write", errno.EIO, 'os.write(os.open("/dev/spidev0.0", os.O_RDWR), bytes(4))', 0),
    ("gpio", "vanish", errno.ENOENT, 'os.open("/sys/class/gpio/pioD24/value", os.O_WRONLY)', 0),
    ("watchdog", "open", errno.EBUSY, 'os.open("/dev/watchdog", os.O_WRONLY)', 0),
    ("event0", "read", errno.ENODEV,
     'os.read(os.open("/dev/input/event0", os.O_RDONLY | os.O_NONBLOCK), 24)', errno.EAGAIN),
])
def test_failure_switches_fail_and_come_back(device, what, error, action, works):
    with Sim() as sim:
        for switch, expected in ((error, error), (None, works)):
            sim.fail(device, what, switch)
            p = python(sim, f"print(attempt(lambda: {action}))")
            assert p.wait_exit() == 0, p.stderr
            assert p.stdout == f"{expected}\n"


def test_bad_control_requests_are_refused():
    with Sim() as sim:
        with pytest.raises(SimError, match="unknown device"):
            sim.fail("leds", "write", errno.EIO)
        with pytest.raises(SimError, match="bad command"):
            sim._request("events 1 2")


def test_recorders_record_and_remove_nothing():
    with tempfile.NamedTemporaryFile() as host_file, Sim(config="[panel_1]\n") as sim:
        p = sim.start("sh", ["-c", f"rm {host_file.name}; rm /etc/network/interfaces; rm /velk-5827.toml; "
                                   "reboot; cat /velk-5827.toml"])
        assert p.wait_exit() == 0
        assert p.stdout == "[panel_1]\n"
        assert sim.commands() == [["rm", host_file.name], ["rm", "/etc/network/interfaces"],
                                  ["rm", "/velk-5827.toml"], ["reboot"]]
        assert sim.read_file("/velk-5827.toml") == b"[panel_1]\n"
        assert Path(host_file.name).exists()


def test_recorders_started_side_by_side_are_listed_in_start_order():
    with Sim() as sim:
        p = sim.start("sh", ["-c", "for n in 1 2 3 4 5 6 7 8; do rm $n & reboot $n & done; wait"])
        assert p.wait_exit() == 0
        assert sim.commands() == [[name, str(n)] for n in range(1, 9) for name in ("rm", "reboot")]


def test_recorders_list_the_descriptors_they_were_started_with():
    with Sim() as sim:
        p = sim.start("sh", ["-c", "rm before; exec 7</etc/passwd; rm after"])
        assert p.wait_exit() == 0
        listings = sim.command_descriptors()
        assert [sorted(listing) for listing in listings] == [[0, 1, 2], [0, 1, 2, 7]]
        assert listings[1][7] == "/etc/passwd"


def test_absent_files_and_commands():
    with Sim(absent={"event0", "spidev", "gpio", "watchdog", "rm"}) as sim:
        assert sim.read_file("/velk-5827.toml") is None
        p = sim.start("sh", ["-c", "ls /dev/input/event0 /dev/spidev0.0 /dev/watchdog "
                                   "/sys/class/gpio/pioD24/value; rm /velk-5827.toml"])
        assert p.wait_exit() == 127
        assert p.stderr.count("No such file") == 4 and "rm: not found" in p.stderr
        assert sim.commands() == []


@pytest.mark.parametrize("host_network, bind_errno", [(False, 0), (True, errno.EADDRINUSE)])
def test_programs_have_a_network_of_their_own_unless_told_otherwise(host_network, bind_errno):
    # A port held outside is free inside the simulator's network, whose loopback is up.
    with socket.create_server(("127.0.0.1", 0)) as outside, Sim(host_network=host_network) as sim:
        port = outside.getsockname()[1]
        p = python(sim, f"""
            import socket
            def serve():
                with socket.create_server(("127.0.0.1", {port})):
                    socket.create_connection(("127.0.0.1", {port})).close()
            print(attempt(serve))
        """)
        assert p.wait_exit() == 0, p.stderr
        assert p.stdout == f"{bind_errno}\n"


def test_the_calling_thread_is_in_the_simulators_network_until_the_end():
    own = os.readlink("/proc/thread-self/ns/net")
    with Sim() as sim:
        assert os.readlink("/proc/thread-self/ns/net") == os.readlink(f"/proc/{sim.runner.pid}/ns/net") != own
        p = python(sim, """
            import socket
            with socket.create_server(("127.0.0.1", 4000)) as server:
                print("listening", flush=True)
                server.accept()[0].sendall(b"hello")
        """)
        p.wait_stdout("listening")
        with socket.create_connection(("127.0.0.1", 4000), timeout=10) as client:
            assert client.recv(5, socket.MSG_WAITALL) == b"hello"
        assert p.wait_exit() == 0, p.stderr
    assert os.readlink("/proc/thread-self/ns/net") == own


def processes_in(mount_namespace):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") == mount_namespace:
                found.append(pid)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("ending", ["exit", signal.SIGTERM, signal.SIGKILL])
def test_nothing_is_left_on_the_host(ending):
    mounts = Path("/proc/self/mountinfo").read_text()
    with Sim() as sim:
        namespace = os.readlink(f"/proc/{sim.runner.pid}/ns/mnt")
        # A reader blocked inside the device filesystem is the hard case for an orderly end.
        raw = raw_reader(sim, "qqHHi")
        raw.wait_stdout("nonblocking")
        sim.start("sh", ["-c", "sleep 600"])
        sim.wait_for(lambda: len(processes_in(namespace)) >= 4, what="runner, init, reader and sleep")
        if ending != "exit":
            sim.runner.send_signal(ending)
            sim.runner.wait(10)
    Sim.wait_for(lambda: not processes_in(namespace), what="the namespace's processes to end")
    assert Path("/proc/self/mountinfo").read_text() == mounts
    assert not sim.results.exists()


def test_runner_passes_a_program_through(build):
    runner = str(build / "tests" / "sim" / "velk-sim")
    with tempfile.TemporaryDirectory() as results:
        done = subprocess.run([runner, "--results", results, "--", "sh", "-c", "cat; echo out; exit 3"],
                              input=b"in\n", capture_output=True, timeout=30)
        assert (done.returncode, done.stdout) == (3, b"in\nout\n")

        sleeper = subprocess.Popen([runner, "--results", results, "--", "sh", "-c", "echo up; exec sleep 600"],
                                   stdout=subprocess.PIPE)
        assert sleeper.stdout.readline() == b"up\n"
        sleeper.send_signal(signal.SIGINT)
        assert sleeper.wait(10) == 128 + signal.SIGINT
        sleeper.stdout.close()
        assert os.listdir(results) == []
