"""Runs one deliverable, without a shell, through the launcher that measures
it, and makes sure that nothing it started outlives the run. The launcher's
report is one line of fields on a descriptor of its own, read back with
nothing more allowed, since the program can reach it too."""

import os
import select
import subprocess
import time
from dataclasses import dataclass

from .. import RunnerError, plain
from ..files.folders import pinned_descriptors
from ..stop import check_stop
from . import machine
from .processes import cpu_seconds_of, end_run, group_members
from .streams import Lines, pseudo_terminal, read_chunk


# Bytes of environment padding per placement step, and how many steps: the
# stack, and with it the chopstick table, moves by 16 bytes a step.
PLACEMENT_STEP = 16
PLACEMENTS = 16
PLACEMENT_VARIABLE = "FORKBENCH_PLACEMENT"
# How long processes left behind by a program that has exited may take to go.
_STRAGGLER_GRACE = 0.2
# A valid run writes 2N + 1 short lines (about 1.3 KB for 32 philosophers)
# and nothing to standard error; past these it is invalid at once, and only
# this much of each is kept.
MAX_STDOUT = 64 * 1024
MAX_STDERR = 4 * 1024
# How far the UTC clock may move against the monotonic one during a run
# before the printed time, read from the UTC clock, is not trusted: a few
# milliseconds, plus what slewing does over the run (the UTC clock of a
# virtual machine may gain several milliseconds a second while it is
# corrected); a step of the clock is far more.
CLOCK_STEP_SECONDS = 0.005
CLOCK_SLEW_SHARE = 0.01


# The launcher's report is one line of about 150 bytes.
MAX_REPORT = 1024
REPORT_FIELDS = ("status", "user_us", "system_us", "max_rss_kib", "voluntary", "involuntary", "aslr", "left",
                  "contained")
# A report from a launcher built before the runner was changed.
OLD_LAUNCHER = "old"


def parse_report(data):
    """(the program's exit status, processes it left behind, the figures it
    reports as an Outcome's fields), or None unless data is exactly the one
    line the launcher writes: the program can reach the report's
    descriptor, so anything more came from the run."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        return None
    if not text.endswith("\n") or text.count("\n") != 1:
        return None
    items = [item.split("=", 1) for item in text.split()]
    if any(len(item) != 2 for item in items) or tuple(k for k, _ in items) != REPORT_FIELDS:
        return OLD_LAUNCHER if tuple(k for k, _ in items) == REPORT_FIELDS[:-1] else None
    fields = dict(items)
    try:
        numbers = {k: int(fields[k]) for k in REPORT_FIELDS if k not in ("aslr", "contained")}
    except ValueError:
        return None
    if fields["aslr"] not in ("on", "off") or fields["contained"] not in ("namespace", "subreaper") \
            or any(v < 0 for k, v in numbers.items() if k != "status"):
        return None
    # The program's exit status and the processes it left, and the run's figures by the Outcome's own names.
    return numbers["status"], numbers["left"], {
        "user_seconds": numbers["user_us"] / 1e6, "system_seconds": numbers["system_us"] / 1e6,
        "max_rss_kib": numbers["max_rss_kib"], "voluntary_switches": numbers["voluntary"],
        "involuntary_switches": numbers["involuntary"], "fixed_layout": fields["aslr"] == "off",
        "contained": fields["contained"]}


# The clocks, replaceable by tests.
wall_clock = time.time


monotonic_clock = time.monotonic


def clock_offset():
    """UTC minus monotonic time, and how uncertain that reading is: the
    runner may be preempted between two clock reads, so the UTC clock is
    read between two monotonic ones, and the tightest of three tries counts."""
    best = None
    for _ in range(3):
        before = monotonic_clock()
        utc = wall_clock()
        after = monotonic_clock()
        if best is None or after - before < best[1]:
            best = (utc - (before + after) / 2, after - before)
    return best


@dataclass
class Outcome:
    stdout: str
    stderr: str
    exit_code: int          # -1 when ended by a signal or not at all
    signal: int             # 0 unless ended by a signal
    timed_out: bool
    timeout: float
    wall_seconds: float
    user_seconds: float = None
    system_seconds: float = None
    voluntary_switches: int = None
    involuntary_switches: int = None
    max_rss_kib: int = None
    placement: int = None          # bytes of environment padding
    fixed_layout: bool = None      # address-space randomisation was off
    left_behind: bool = False      # processes still ran after the program ended
    process_group: int = None      # the run's process group, gone once it is over
    line_arrivals: list = None     # (seconds after the start, line) on a terminal
    flooded: str = None            # the stream that went past its bound
    contained: str = None          # how the launcher kept the run's processes within its reach
    report_problem: str = None     # why the launcher's report cannot be taken
    clock_step: float = 0.0        # how far the UTC clock moved against the monotonic one
    steal_share: float = None      # the hypervisor's share of the run's processors' time
    other_work_share: float = None  # the share that anything but the run used
    helper_seconds: float = None   # CPU time that processes outside the run spent on it (Wine's server)

    @property
    def clock_stepped(self):
        """The UTC clock moved more than slewing explains: the printed time is not to be trusted."""
        return self.clock_step > CLOCK_STEP_SECONDS + CLOCK_SLEW_SHARE * self.wall_seconds


def placement_environment(placement):
    """The environment a run gets: the runner's own, minus any padding it
    inherited, plus `placement` bytes of padding."""
    env = {k: v for k, v in os.environ.items() if k != PLACEMENT_VARIABLE}
    if placement is not None:
        env[PLACEMENT_VARIABLE] = "x" * placement
    return env


def run_program(path, timeout, cpus=None, launcher=None, placement=None, terminal=False, through=(), env=None,
                helpers=()):
    """Runs path with no arguments and no input. The timeout covers the whole
    run: the program, everything it started, and its output. With terminal,
    standard output is a pseudo-terminal and each line's arrival is timed.
    through: the command that runs the program (Wine's launcher, for a
    Windows program), env: what that command's environment needs besides,
    helpers: processes outside the run that work for it (Wine's server),
    whose time is the run's own, not other work."""
    if launcher is None:
        raise ValueError("run_program needs the launcher (run_measured)")

    def restrict():
        if cpus:
            os.sched_setaffinity(0, cpus)

    # Steal and other work are read over the processors the run may use.
    watched = set(cpus) if cpus else machine.allowed_processors()
    report_read, report_write = os.pipe()
    helped_before = cpu_seconds_of(helpers)
    ticks_before = machine.processor_ticks(watched)
    offset_before, spread_before = clock_offset()
    if terminal:
        out_fd, child_out = pseudo_terminal()
    else:
        out_fd, child_out = os.pipe()
    err_fd, child_err = os.pipe()
    start = time.monotonic()
    deadline = start + timeout
    try:
        # A program run through another (Wine's) talks to a server outside
        # the run by process id, which a namespace of its own would hide.
        shared = ["--shared-pids"] if through else []
        proc = subprocess.Popen([launcher, *shared, str(report_write), *through, path], stdin=subprocess.DEVNULL,
                                stdout=child_out, stderr=child_err, start_new_session=True,
                                preexec_fn=restrict, close_fds=True, pass_fds=(report_write, *pinned_descriptors()),
                                env=dict(placement_environment(placement), **(env or {})))
    except OSError as e:
        for fd in (report_read, out_fd, err_fd):
            os.close(fd)
        raise RunnerError(f"cannot start the launcher {launcher}: {plain(e)}; run './forkbench build'") from None
    finally:
        for fd in (report_write, child_out, child_err):
            os.close(fd)
    pgid = proc.pid  # a session, and so a process group, of its own

    lines = Lines(MAX_STDOUT)
    streams = {err_fd: [], report_read: []}
    stored = {err_fd: 0, report_read: 0}
    open_fds = {out_fd, err_fd, report_read}
    status = None
    timed_out = left_behind = False
    flooded = None
    exited_at = None
    try:
        poller = select.poll()
        for fd in open_fds:
            poller.register(fd, select.POLLIN)
        while open_fds or status is None:
            check_stop()
            now = time.monotonic()
            if now >= deadline:
                timed_out = True
                break
            if status is not None and exited_at is not None and now - exited_at > _STRAGGLER_GRACE \
                    and group_members(pgid):
                # It has ended, but something it started still runs (and may
                # hold its output open).
                left_behind = True
                break
            for fd, _ in poller.poll(max(1, min(50, int((deadline - now) * 1000)))):
                chunk = read_chunk(fd)
                if not chunk:
                    poller.unregister(fd)
                    open_fds.discard(fd)
                elif fd == out_fd:
                    if not lines.add(chunk, time.monotonic() - start):
                        flooded = "standard output"
                else:
                    bound = MAX_STDERR if fd == err_fd else MAX_REPORT
                    if stored[fd] + len(chunk) > bound:
                        flooded = "standard error" if fd == err_fd else "its launcher's report"
                    streams[fd].append(chunk[:max(0, bound - stored[fd])])
                    stored[fd] += len(chunk)
            if flooded:
                break
            if status is None:
                pid, raw, _ = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    status = raw
                    exited_at = time.monotonic()
        if status is not None and not timed_out and not left_behind and group_members(pgid):
            time.sleep(_STRAGGLER_GRACE)
            left_behind = group_members(pgid)
    except BaseException:
        end_run(proc.pid, pgid, status is None)
        raise
    finally:
        if timed_out or left_behind or flooded:
            end_run(proc.pid, pgid, status is None)
        if status is None:
            _, status, _ = os.wait4(proc.pid, 0)
        proc.returncode = 0
        for fd in (out_fd, err_fd, report_read):
            os.close(fd)
    wall = (exited_at or time.monotonic()) - start
    offset_after, spread_after = clock_offset()
    clock_step = max(0.0, abs(offset_after - offset_before) - (spread_before + spread_after) / 2)
    ticks_after = machine.processor_ticks(watched)
    helped = cpu_seconds_of(helpers) - helped_before

    report_data = b"".join(streams[report_read])
    report = parse_report(report_data)
    old_launcher = report == OLD_LAUNCHER
    if old_launcher:
        report = None
    program_status, left, reported = report if report is not None else (status, 0, {})
    outcome = Outcome(
        stdout=lines.text(), stderr=b"".join(streams[err_fd]).decode("utf-8", "replace"),
        exit_code=-1, signal=0, timed_out=timed_out, timeout=timeout, wall_seconds=wall,
        placement=placement, left_behind=left_behind or left > 0, process_group=pgid,
        line_arrivals=lines.arrivals if terminal else None, flooded=flooded, clock_step=clock_step,
        helper_seconds=round(helped, 3) if helpers else None, **reported)
    if report is None:
        # The launcher itself failed or was killed: its own status stands for the program's.
        if old_launcher:
            raise RunnerError(f"the launcher {launcher} is older than the runner; run './forkbench build' (the runs "
                              "made so far are kept)")
        if report_data:
            outcome.report_problem = "something in the run wrote to its launcher's report"
        elif os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            outcome.report_problem = "its launcher ended without a report"
    outcome.steal_share, outcome.other_work_share = machine.conditions(
        ticks_before, ticks_after, (outcome.user_seconds or 0.0) + (outcome.system_seconds or 0.0) + helped)
    if os.WIFEXITED(program_status):
        outcome.exit_code = os.WEXITSTATUS(program_status)
    elif os.WIFSIGNALED(program_status) and not timed_out:
        outcome.signal = os.WTERMSIG(program_status)
    return outcome
