"""The machine as the runs see it: its processors and the ones this process
may use, what other work and the hypervisor take of them, and the header's
description of the machine and the build (what a reader needs to trust and
reproduce the figures)."""

import datetime
import json
import os
import platform
import time

from .. import RunnerError
from ..files.reading import read_text
from ..units import cpu_ranges


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _governor():
    try:
        with open("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def processor_ticks(cpus=None):
    """{processor: (idle + iowait, steal, all)} in clock ticks since boot,
    from /proc/stat, for the processors named (default all); None where the
    system does not tell."""
    found = {}
    try:
        with open("/proc/stat", encoding="ascii") as f:
            for line in f:
                if not line.startswith("cpu") or line.startswith("cpu "):
                    continue
                name, *values = line.split()
                n = int(name[3:])
                if cpus is not None and n not in cpus:
                    continue
                v = [int(x) for x in values[:8]] + [0] * (8 - len(values[:8]))
                found[n] = (v[3] + v[4], v[7], sum(v))
    except (OSError, ValueError):
        return None
    return found or None


CLOCK_TICK = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def conditions(before, after, run_cpu_seconds):
    """(steal share, other work share) of the processors' time between two
    processor_ticks readings: the hypervisor's share (steal), and the share
    that anything but the run used (its own CPU time taken out). None, None
    where either reading is missing or no time passed."""
    if not before or not after:
        return None, None
    idle = steal = total = 0
    for n, (i1, s1, t1) in after.items():
        if n in before:
            i0, s0, t0 = before[n]
            idle, steal, total = idle + i1 - i0, steal + s1 - s0, total + t1 - t0
    if total <= 0:
        return None, None
    busy = total - idle - steal
    run = (run_cpu_seconds or 0.0) * CLOCK_TICK
    return round(steal / total, 4), round(max(0.0, busy - run) / total, 4)


def allowed_processors():
    """The processors this process, and so every run, may use."""
    return os.sched_getaffinity(0)


def busy_share(window=0.5, cpus=None):
    """The share of the processors' time (those named, default the ones this
    process may use) that other work used over a short window, or None where
    the system does not tell. Unlike the load average, it does not remember
    the previous comparison's own runs."""
    other, steal = share_of_other_work(cpus or allowed_processors(), window)
    return None if other is None else round(other + steal, 3)


def share_of_other_work(cpus, window, sleep=time.sleep):
    """(other work, steal) as shares of these processors' time over the next
    `window` seconds, or (None, None) where the system does not tell."""
    before = processor_ticks(cpus)
    sleep(window)
    after = processor_ticks(cpus)
    steal, other = conditions(before, after, 0.0)
    return other, steal


def git_commit(repo):
    """The checked-out commit, read from .git without starting git. In a
    worktree .git is a file naming the worktree's own folder, which has HEAD,
    while the branches live in the common folder it names."""
    git = os.path.join(repo, ".git")
    try:
        if os.path.isfile(git):
            with open(git, encoding="utf-8") as f:
                line = f.read().strip()
            if not line.startswith("gitdir: "):
                return "unknown"
            git = os.path.join(repo, line[len("gitdir: "):])
        common = git
        if os.path.isfile(os.path.join(git, "commondir")):
            with open(os.path.join(git, "commondir"), encoding="utf-8") as f:
                common = os.path.join(git, f.read().strip())
        with open(os.path.join(git, "HEAD"), encoding="utf-8") as f:
            head = f.read().strip()
        if not head.startswith("ref: "):
            return head
        ref = head[5:]
        for folder in (git, common):
            if os.path.isfile(os.path.join(folder, ref)):
                with open(os.path.join(folder, ref), encoding="utf-8") as f:
                    return f.read().strip()
        with open(os.path.join(common, "packed-refs"), encoding="utf-8") as f:
            for line in f:
                if line.strip().endswith(" " + ref):
                    return line.split()[0]
    except OSError:
        pass
    return "unknown"


def machine_identity():
    """A short hash of the machine's id (or its name): tells two machines
    apart without naming either."""
    import hashlib
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path, encoding="ascii") as f:
                ident = f.read().strip()
            if ident:
                return hashlib.sha256(ident.encode()).hexdigest()[:12]
        except OSError:
            continue
    return hashlib.sha256(platform.node().encode()).hexdigest()[:12]


def _cpu_mhz():
    """The processor's frequency as the system reports it: the highest its
    frequency driver allows, else what /proc/cpuinfo shows for the first."""
    try:
        with open("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", encoding="ascii") as f:
            return round(int(f.read()) / 1000)
    except (OSError, ValueError):
        pass
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return round(float(line.split(":", 1)[1]))
    except (OSError, ValueError):
        pass
    return None


def build_info(bin_dir):
    """What the build wrote of itself: text values only (the file may come
    with an imported folder)."""
    try:
        info = json.loads(read_text(os.path.join(bin_dir, "build_info.json"), 64 * 1024))
    except (OSError, ValueError, RecursionError, RunnerError):
        return {}
    if not isinstance(info, dict):
        return {}
    return {k: v[:500] for k, v in info.items() if isinstance(k, str) and isinstance(v, str)}


def describe_machine(bin_dir, repo, cpus):
    """cpus: the processors --cpus chose, among those this process may use
    (None: all of those)."""
    info = build_info(bin_dir)
    allowed = allowed_processors()
    return {
        "cpu_model": cpu_model(),
        "cpu_mhz": _cpu_mhz(),
        "machine": machine_identity(),
        "logical_processors": os.cpu_count(),
        "allowed_processors": f"{cpu_ranges(allowed)} ({len(allowed)})",
        "cpus": ",".join(str(c) for c in sorted(cpus)) if cpus else "all",
        "processors_used": len(cpus) if cpus else len(allowed),
        "kernel": f"{platform.system()} {platform.release()}",
        "compiler": info.get("compiler", "unknown"),
        "flags": info.get("flags", "unknown"),
        "boost": info.get("boost", "unknown"),
        "git_commit": git_commit(repo),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"),
        "load_average": round(os.getloadavg()[0], 2),
        "busy_before": busy_share(window=0.25, cpus=cpus),
        "governor": _governor(),
    }
