"""A run's processes as /proc shows them: who is in its group, what they
used, and how a run is ended so that nothing it started is left."""

import os
import signal
import time

from . import machine


def process_stat(pid):
    """The fields of /proc/<pid>/stat after the program's name (state, ppid,
    pgrp, ...), or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            stat = f.read()
    except OSError:
        return None
    # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
    return stat[stat.rfind(")") + 2:].split()


def group_members(pgid):
    """The processes of a group that still run: zombies, which the system
    may be slow to reap once their parent is gone, do not count."""
    members = []
    for entry in os.listdir("/proc"):
        fields = process_stat(entry) if entry.isdigit() else None
        if fields and len(fields) > 2 and int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def end_run(pid, pgid, launcher_running, wait=2.0):
    """Ends a run: the launcher, while it runs, kills the program and
    everything it started, wherever it went; then the group is killed, for
    whatever remains of it. The launcher is left for the caller to reap."""
    if launcher_running:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        until = time.monotonic() + wait
        while time.monotonic() < until:
            try:
                if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                    break
            except ChildProcessError:
                break
            time.sleep(0.005)
    kill_group(pgid, wait)


def kill_group(pgid, wait=2.0):
    """Kills every process of the group and waits (a little) until they are gone."""
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        return
    until = time.monotonic() + wait
    while group_members(pgid) and time.monotonic() < until:
        time.sleep(0.01)


def cpu_seconds_of(pids):
    """User plus system time that these processes have used so far."""
    total = 0
    for pid in pids:
        fields = process_stat(pid)
        try:
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (TypeError, IndexError, ValueError):
            continue
    return total / machine.CLOCK_TICK
