"""./forkbench compare --import DIR: a comparison made on a Windows machine by
the package's script, read back. Every run is checked by the same rules as a
run made here, and the result is an ordinary result folder whose header says
where it was measured."""

import datetime
import os
import re
import tempfile

from .. import RunnerError, plain, read_back
from ..analysis.summary import Run
from ..files.reading import is_folder, read_head, read_text
from ..measuring.check import check_run
from ..measuring.execute import MAX_STDERR, MAX_STDOUT, Outcome
from ..measuring.machine import build_info
from ..programs.builds import BUILDS, BY_ARCH
from ..programs.discover import MANIFEST, discover
from .import_zip import unpack_within


PLAN, MACHINE = "plan.txt", "machine.txt"


_RUN_FILE = re.compile(r"^(?P<name>forkbench[a-z0-9_]*)\.(?P<part>out|err|report)$")
_PASS = re.compile(r"^pass(?P<n>[1-9][0-9]*)$")
# What the script and the launcher write besides the runs.
_KNOWN = {PLAN, MACHINE, MANIFEST, "build_info.json", ".lock"}
TIMEOUT = 600.0
# What the script writes is small: a plan, a machine's description and a
# run's report are well under a kilobyte.
MAX_SMALL_FILE = 64 * 1024
MAX_PASSES = 10000
_FLOODS = ("", "standard output", "standard error")


def locate(path):
    """The folder the script left (results, holding plan.txt), given it or
    the package's folder around it."""
    if not os.path.isdir(path):
        raise RunnerError(f"{path} is neither a folder nor a zip file")
    for root, dirs, files in os.walk(path):
        if PLAN in files and MACHINE in files:
            return root
        dirs.sort()
    raise RunnerError(f"{path} holds no comparison made by forkbench.cmd (no {PLAN} beside a {MACHINE}); "
                      "bring back the folder 'results' the script wrote")


def _key_values(path):
    found = {}
    for line in read_text(path, MAX_SMALL_FILE).splitlines():
        key, sep, value = line.partition("=")
        if sep:
            found.setdefault(key, []).append(value)
    return found


def read_script_plan(folder):
    """The package script's plan.txt: (passes, programs in the order of a pass)."""
    path = os.path.join(folder, PLAN)
    try:
        found = _key_values(path)
        passes = read_back.count(found["passes"][0], "passes", low=1, high=MAX_PASSES, optional=False)
        programs = found["program"]
    except (FileNotFoundError, KeyError, IndexError):
        raise RunnerError(f"{path} is damaged: it names no passes or no programs") from None
    except read_back.Bad as e:
        raise RunnerError(f"{path} is damaged: {e}") from None
    if not programs or len(set(programs)) != len(programs):
        raise RunnerError(f"{path} is damaged: {passes} passes of {len(programs)} programs, each named once")
    return passes, programs


def _first_values(path):
    """key -> its first value, of a file of key=value lines."""
    return {k: v[0] for k, v in _key_values(path).items()}


def read_machine(folder):
    try:
        return _first_values(os.path.join(folder, MACHINE))
    except FileNotFoundError:
        raise RunnerError(f"{folder} holds no {MACHINE}; bring back the folder 'results' the script wrote") from None


def _check_foreign(folder, passes, programs):
    """Refuses a file the script and the launcher never write, in one line."""
    wanted = set(programs)
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        m = _PASS.match(entry)
        if entry in _KNOWN or entry.endswith(".tmp"):
            continue
        if not m or not is_folder(path) or int(m.group("n")) > passes:
            raise RunnerError(f"{folder} holds {entry}, which the script does not write; import only the folder "
                              "forkbench.cmd wrote")
        for name in sorted(os.listdir(path)):
            if name.endswith(".tmp"):
                continue  # a file the launcher was writing when it was cut: that run was not made
            f = _RUN_FILE.match(name)
            if not f or f.group("name") not in wanted:
                raise RunnerError(f"{folder} holds {entry}/{name}, which no planned run writes; import only the "
                                  "folder forkbench.cmd wrote")


def _share(report, run_cpu):
    """Other work's share of the processors' time during the run, from the
    system's times around it (GetSystemTimes: kernel includes idle)."""
    try:
        ticks = {k: read_back.count(report[k], k, high=1 << 64, optional=False)
                 for k in ("idle_before", "idle_after", "kernel_before", "kernel_after", "user_before", "user_after")}
    except (KeyError, read_back.Bad):
        return None
    idle = ticks["idle_after"] - ticks["idle_before"]
    kernel = ticks["kernel_after"] - ticks["kernel_before"]
    user = ticks["user_after"] - ticks["user_before"]
    if idle < 0 or kernel < idle or user < 0:
        return None
    total = kernel + user
    if total <= 0:
        return None
    busy = total - idle
    return round(max(0.0, busy - run_cpu * 1e7) / total, 4)


def outcome_of(prefix, cpu_known=True):
    """The Outcome of one run from its three files, or raises ValueError
    when one of them is damaged. cpu_known: whether the machine keeps the
    CPU times of another process (Wine does not)."""
    report = _first_values(prefix + ".report")
    needed = ("status", "timed_out", "flooded", "left", "wall_us", "user_us", "system_us", "peak_kib")
    missing = [k for k in needed if k not in report]
    if missing:
        raise ValueError(f"its report lacks {', '.join(missing)}")
    out = read_head(prefix + ".out", MAX_STDOUT)
    err = read_head(prefix + ".err", MAX_STDERR)
    microseconds = {k: read_back.count(report[k], k, high=int(read_back.MAX_SECONDS * 1e6), optional=False)
                    for k in ("wall_us", "user_us", "system_us")}
    if report["timed_out"] not in ("0", "1") or report["flooded"] not in _FLOODS:
        raise ValueError("its report's timed_out or flooded is none the launcher writes")
    user, system = microseconds["user_us"] / 1e6, microseconds["system_us"] / 1e6
    o = Outcome(stdout=out.decode("utf-8", "replace"), stderr=err.decode("utf-8", "replace"),
                exit_code=read_back.count(report["status"], "status", high=(1 << 32) - 1, optional=False), signal=0,
                timed_out=report["timed_out"] == "1", timeout=TIMEOUT,
                wall_seconds=microseconds["wall_us"] / 1e6, user_seconds=user, system_seconds=system,
                max_rss_kib=read_back.count(report["peak_kib"], "peak_kib", optional=False),
                left_behind=read_back.count(report["left"], "left", optional=False) > 0,
                flooded=report["flooded"] or None)
    if len(out) > MAX_STDOUT and not o.flooded:
        o.flooded = "standard output"
    if len(err) > MAX_STDERR and not o.flooded:
        o.flooded = "standard error"
    if cpu_known:
        o.other_work_share = _share(report, user + system)
    else:
        o.user_seconds = o.system_seconds = None
    return o


def imported_runs(folder, deliverables, cpu_known=True):
    """Every run the script made, checked: (runs, passes, programs, how many
    planned runs were not made)."""
    passes, programs = read_script_plan(folder)
    by_name = {d.name: d for d in deliverables}
    absent = [p for p in programs if p not in by_name]
    if absent:
        raise RunnerError(f"{folder} planned {absent[0]}, which its {MANIFEST} does not list; the folder is damaged")
    _check_foreign(folder, passes, programs)
    runs, missing = [], 0
    for p in range(1, passes + 1):
        for name in programs:
            d = by_name[name]
            prefix = os.path.join(folder, f"pass{p}", name)
            if not os.path.lexists(prefix + ".report"):
                missing += 1
                continue
            try:
                outcome = outcome_of(prefix, cpu_known)
            except (OSError, ValueError, RunnerError) as e:
                why = plain(e) if isinstance(e, OSError) else str(e).replace(prefix, name)
                runs.append(Run(d, p, None, f"damaged: pass{p}/{name}: {why}", None))
                continue
            printed, reason = check_run(outcome, d.philosopher_count, text_stream=True)
            runs.append(Run(d, p, printed, reason, outcome))
    return runs, passes, programs, missing


def _count(text):
    """A count the machine file gives, or None where it gives none that makes sense."""
    return int(text) if text and text.isdigit() and 0 < int(text) < 1 << 16 else None


# When the script began, as its launcher writes it into the machine's file.
BEGAN = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC$")


def began(folder, machine):
    """When the measurement began: as the launcher wrote it, the same from a
    folder and from a zip of it; from a package before it wrote one, the
    machine file's time (which a zip does not keep)."""
    written = machine.get("began_utc", "")
    if BEGAN.match(written):
        try:
            datetime.datetime.strptime(written, "%Y-%m-%d %H:%M:%S UTC")
            return written
        except ValueError:
            pass
    return datetime.datetime.fromtimestamp(os.path.getmtime(os.path.join(folder, MACHINE)),
                                           datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def header_of(folder, machine, bin_info, arch, source, missing):
    date = began(folder, machine)
    header = {
        "cpu_model": machine.get("cpu", "unknown"), "cpu_mhz": None, "machine": machine.get("machine", "unknown"),
        "logical_processors": _count(machine.get("logical_processors")), "cpus": "all",
        "processors_used": _count(machine.get("allowed_count")) or _count(machine.get("logical_processors")),
        "kernel": machine.get("windows", "Windows"), "measured_on": machine.get("windows", "Windows"),
        "memory_mib": machine.get("memory_mib"), "arch": arch,
        "compiler": bin_info.get("compiler", "unknown"), "flags": bin_info.get("flags", "unknown"),
        "boost": bin_info.get("boost", "unknown"), "git_commit": bin_info.get("commit", "unknown"),
        "date": date, "busy_before": None, "governor": None, "imported_from": source,
        "layout": "as Windows placed it", "warmup": 0, "output": "a pipe (the launcher's)",
        "runs_not_made": missing,

        "quiet": "none: the script on the Windows machine measures as the machine comes, and records how busy "
                 "it was during each run",
    }
    allowed = _count(machine.get("allowed_count"))
    if allowed and re.match(r"^[0-9,-]+$", machine.get("allowed_processors", "")):
        header["allowed_processors"] = f"{machine['allowed_processors']} ({allowed})"
    if missing:
        header["windows_note"] = (f"{missing} planned run{'s were' if missing != 1 else ' was'} not made on the Windows machine (the script was "
                                  "cut); run forkbench.cmd again in the same folder to make them, then import again")
    return header


def arch_of(info, machine):
    arch = info.get("arch")
    if arch in BY_ARCH and BY_ARCH[arch].wine:
        return arch
    bits = 64 if machine.get("pointer_bits") == "64" else 32
    return next(b.arch for b in BUILDS if b.wine and b.pointer_bits == bits)


def load(source):
    """(where it came from, deliverables, runs, header) of an imported
    comparison: a folder, or a zip of one, unpacked aside for the reading
    and removed after it, the zip named in every message."""
    if not os.path.isfile(source):
        return _load(locate(source), source)
    with tempfile.TemporaryDirectory(prefix="forkbench-import-") as into:
        try:
            unpack_within(source, into)
            _, deliverables, runs, header = _load(locate(into), source)
        except RunnerError as e:
            raise RunnerError(str(e).replace(into, f"{source}:")) from None
    return source, deliverables, runs, header


def _load(folder, source):
    if not os.path.isfile(os.path.join(folder, MANIFEST)):
        raise RunnerError(f"{folder} holds no {MANIFEST}: the script copies it at its first start; the folder is "
                          "damaged")
    machine = read_machine(folder)
    info = build_info(folder)
    arch = arch_of(info, machine)
    deliverables = discover(folder, arch=arch)
    # Wine keeps no CPU times of another process: neither the runs' own nor,
    # from them, what other work took is known there.
    under_wine = "under Wine" in machine.get("windows", "")
    runs, passes, programs, missing = imported_runs(folder, deliverables, cpu_known=not under_wine)
    planned = [d for d in deliverables if d.name in programs]
    header = header_of(folder, machine, info, arch, source, missing)
    if under_wine:
        header["cpu_note"] = ("measured under Wine, which keeps no CPU times of another process: the runs' cpu s and "
                              "the other work's share are not known")
    header["runs"] = f"{passes} per deliverable (the script's passes)"
    header["fixed_runs"] = passes
    return folder, planned, runs, header
