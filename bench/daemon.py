"""The daemon under the hardware simulator as the benchmarks see it: its settings for loopback
destinations, its process on the host and that process's figures from /proc."""

from pathlib import Path

PROGRAM = "velk-5827"


def settings(*ports):
    return "\n".join(f'[panel_{n}]\ndst_port = {port}\ndst_adr = "127.0.0.1"\nenabled = true\n'
                     for n, port in enumerate(ports, 1))


def daemon_pid(sim):
    """The daemon's pid on the host: the child of the namespace's init that runs it."""
    init = str(sim.init_pid())
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            command = (entry / "cmdline").read_bytes().split(b"\0")[0].decode()
        except (OSError, IndexError):
            continue
        if fields[1] == init and command.endswith("/" + PROGRAM):
            return int(entry.name)
    raise RuntimeError("the daemon's process was not found")


def cpu_seconds(pid):
    """Time on a processor of all the daemon's threads (their threads live as long as it does)."""
    return sum(int((task / "schedstat").read_text().split()[0]) for task in Path(f"/proc/{pid}/task").iterdir()) / 1e9


def memory_kib(pid):
    """Resident memory now and its peak so far."""
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


def open_descriptors(pid):
    return sum(1 for _ in Path(f"/proc/{pid}/fd").iterdir())
