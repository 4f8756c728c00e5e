"""Whether a program in the simulator has begun reading the key device.

A reader that has just opened event0 has not yet read the key state, and that read drops the key
events queued so far, as the kernel does. So a test presses keys only once the program waits on the
device: the open file of event0 is registered with one of the program's epoll instances.
"""
import os
import re
from pathlib import Path

KEY_DEVICE = "/dev/input/event0"


def _children():
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append(int(pid))
    return children


def program_pids(sim, name):
    """The host's process ids of the programs `name` (the base name of argv[0]) in the simulator."""
    children = _children()
    found, pending = [], list(children.get(sim.runner.pid, []))
    while pending:
        pid = pending.pop()
        pending += children.get(pid, [])
        try:
            argv0 = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode()
        except OSError:
            continue
        if os.path.basename(argv0) == name:
            found.append(pid)
    return found


def _watches_key_device(pid):
    try:
        links = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        devices = [fd for fd, link in links.items() if link.endswith(KEY_DEVICE)]
        for fd, link in links.items():
            if link == "anon_inode:[eventpoll]":
                info = Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
                if any(re.search(rf"^tfd:\s+{device}\s", info, re.M) for device in devices):
                    return True
    except OSError:
        pass
    return False


def wait_key_reader(sim, name, timeout=20):
    """Waits until the program `name` (the base name of its argv[0]) waits on the key device."""
    sim.wait_for(lambda: any(map(_watches_key_device, program_pids(sim, name))), timeout,
                 f"{name} to wait on {KEY_DEVICE}")
