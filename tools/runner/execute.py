"""Runs one deliverable, without a shell, and measures what it cost."""

import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass


@dataclass
class Outcome:
    stdout: str
    stderr: str
    exit_code: int          # -1 when ended by a signal
    signal: int             # 0 unless ended by a signal
    timed_out: bool
    timeout: float
    wall_seconds: float
    user_seconds: float
    system_seconds: float
    voluntary_switches: int
    involuntary_switches: int
    max_rss_kib: int


def _drain(stream, sink):
    sink.append(stream.read())
    stream.close()


def run_program(path, timeout, cpus=None):
    """Runs path with no arguments and no input; kills it after timeout seconds."""
    def restrict():
        if cpus:
            os.sched_setaffinity(0, cpus)

    start = time.monotonic()
    proc = subprocess.Popen([path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=restrict,
                            close_fds=True)
    out, err = [], []
    readers = [threading.Thread(target=_drain, args=(proc.stdout, out), daemon=True),
               threading.Thread(target=_drain, args=(proc.stderr, err), daemon=True)]
    for r in readers:
        r.start()
    timed_out = False
    try:
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > timeout:
                timed_out = True
                os.killpg(proc.pid, signal.SIGKILL)
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.005)
    except BaseException:
        # Interrupted (Ctrl-C): take the child down with us.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
            os.wait4(proc.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        proc.returncode = -1
        raise
    wall = time.monotonic() - start
    for r in readers:
        r.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    term = os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0
    return Outcome(
        stdout=out[0].decode("utf-8", "replace") if out else "",
        stderr=err[0].decode("utf-8", "replace") if err else "",
        exit_code=os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1,
        signal=0 if timed_out else term,
        timed_out=timed_out, timeout=timeout, wall_seconds=wall,
        user_seconds=usage.ru_utime, system_seconds=usage.ru_stime,
        voluntary_switches=usage.ru_nvcsw, involuntary_switches=usage.ru_nivcsw,
        max_rss_kib=usage.ru_maxrss)
