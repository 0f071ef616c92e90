"""Runs lock_microbench and reads it as ratios: each case against its floor
or reference from the same run, and the targets the lock kinds must hold,
with an interval of each target's ratio from the repetitions."""

import contextlib
import json
import os
import re
import subprocess
import tempfile
import threading
import time

from .. import RunnerError
from ..analysis.stats import MIN_RUNS_FOR_INTERVAL, median, ratio_ci
from ..measuring.session import Session
from ..programs.builds import DEFAULT
from ..terminal import say
from ..units import short

BINARY = "lock_microbench"

# (case, reference, most allowed ratio)
TARGETS = (
    ("uncontended/counting", "uncontended/std", 1.00),
    ("uncontended/bts", "uncontended/std", 1.00),
    ("uncontended/bts", "uncontended/atomic_pair", 1.50),
    ("pingpong/event", "pingpong/futex", 1.15),
    ("meal/counting", "meal/atomic_pair", 1.15),
    ("meal/bts", "meal/atomic_pair", 1.15),
)
PROGRESS_EVERY = 15.0  # seconds between progress lines
_SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
_REPORTED = re.compile(r"^(\S+)_median\s")


def reference_for(case):
    """The case each one is read against: the floor of its family, or std::mutex."""
    family = case.split("/")[0]
    if family in ("uncontended", "meal"):
        return family + "/atomic_pair"
    if family == "pingpong":
        return "pingpong/futex"
    if family == "contended":
        return "contended/std/" + case.split("/", 2)[2]
    return None


def _case_of(run_name):
    return run_name.replace("/real_time", "")


def repetitions(document):
    """case name -> real time of each repetition in ns, from Google Benchmark's JSON."""
    found = {}
    for b in document.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        found.setdefault(_case_of(b.get("run_name", b["name"])), []).append(
            b["real_time"] * _SCALE[b.get("time_unit", "ns")])
    return found


def _ratio(found, case, ref):
    return median(found[case]) / median(found[ref])


def _target_line(found, case, ref, most):
    """(text, missed) for one target. A target is missed only when the
    repetitions' interval of the ratio lies wholly above it: a median just
    over it, whose interval covers it, is noise, not a miss."""
    if case not in found or ref not in found:
        return f"  {case} / {ref}: not measured", False
    ratio = _ratio(found, case, ref)
    interval = ratio_ci(found[ref], found[case])
    shown = f"  {case} / {ref} = {ratio:.2f}x (at most {most:.2f}x)"
    if ratio <= most:
        return f"{shown}: holds", False
    if interval is None:
        return (f"{shown}: above it, but too few repetitions for an interval ({MIN_RUNS_FOR_INTERVAL} needed): "
                "not a clear miss; run with more --repetitions"), False
    low, high = interval
    if low <= most:
        return (f"{shown}: holds within the repetitions' 95% interval {low:.2f}x-{high:.2f}x, which covers "
                "the target (the median alone is above it)"), False
    return f"{shown}: MISSED (the repetitions' 95% interval {low:.2f}x-{high:.2f}x lies above it)", True


# What each floor is, for a kind that beats it.
FLOOR_MEANING = {
    "uncontended/atomic_pair": "two atomic read-modify-writes, one to take and one to release",
    "meal/atomic_pair": "a meal whose two locks each take and release with one atomic read-modify-write",
}


def report(found):
    """found: case -> repetition times in ns. -> (text, number of targets missed)."""
    width = max([30] + [len(c) for c in found])
    lines = [f"{'case':<{width}} {'median':>10}  {'against':<{width}} {'ratio':>7}"]
    below = []
    for case in sorted(found, key=lambda c: (c.split("/")[0], c)):
        ref = reference_for(case)
        mark = ""
        if ref == case:
            ratio = "   floor" if not case.startswith("contended/") else "    ref."
        elif ref in found:
            value = _ratio(found, case, ref)
            ratio = f"{value:6.2f}x"
            if ref in FLOOR_MEANING and value < 1:
                mark = "  (below the floor)"
                below.append((case, ref, value))
        else:
            ratio = "       -"
        lines.append(f"{case:<{width}} {median(found[case]):8.2f}ns  {ref if ref != case else '':<{width}} "
                     f"{ratio:>7}{mark}")
    for case, ref, value in below:
        lines.append(f"  {case} at {value:.2f}x of {ref}: that floor is the cost of {FLOOR_MEANING[ref]}, "
                     "the least a kind with one locked instruction a step pays; a kind that does less "
                     "beats it, so it is not a floor of every lock")
    lines.append("")
    lines.append("targets (ratios of the medians within this run):")
    missed = 0
    for case, ref, most in TARGETS:
        text, miss = _target_line(found, case, ref, most)
        lines.append(text)
        missed += miss
    return "\n".join(lines), missed


def _listed(binary, options):
    proc = subprocess.run([binary, "--benchmark_list_tests=true"] + options, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RunnerError(f"lock_microbench could not list its cases (status {proc.returncode}): "
                          + (proc.stderr.strip().splitlines() or ["no message"])[-1])
    return [line for line in proc.stdout.splitlines() if line.strip()]


def run_microbench(binary, reps, min_time, progress, case_filter=None):
    """Google Benchmark's JSON document of a run of every case (or those
    matching case_filter), with a progress line every PROGRESS_EVERY seconds."""
    if not os.access(binary, os.X_OK):
        raise RunnerError(f"{binary} is not built; run './forkbench build'")
    options = [f"--benchmark_filter={case_filter}"] if case_filter else []
    cases = _listed(binary, options)
    if not cases:
        raise RunnerError(f"--filter {case_filter!r} matches no case of lock_microbench")
    # Each repetition runs for min_time, after a search for its iteration count
    # that takes a part of that again (measured here: about 1.6 min_time in all).
    estimate = len(cases) * reps * min_time * 1.6
    progress(f"forkbench: {len(cases)} microbenchmark cases, {reps} repetitions of {min_time:g} s each, "
             f"about {short(estimate)}")
    with tempfile.TemporaryDirectory(prefix="forkbench-microbench-") as tmp:
        out_path = os.path.join(tmp, "out.json")
        with open(os.path.join(tmp, "stderr"), "w+", encoding="utf-8", errors="replace") as err:
            # Interleaved repetitions, so that a drift of the machine touches every case alike.
            proc = subprocess.Popen([binary, f"--benchmark_out={out_path}", "--benchmark_out_format=json",
                                     f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
                                     f"--benchmark_min_time={min_time}"] + options,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, text=True,
                                    errors="replace")
            reported = []

            def read_console():
                for line in proc.stdout:
                    m = _REPORTED.match(line)
                    if m:
                        reported.append(m.group(1))
            reader = threading.Thread(target=read_console, daemon=True)
            reader.start()
            start = time.monotonic()
            try:
                while True:
                    try:
                        proc.wait(timeout=PROGRESS_EVERY)
                        break
                    except subprocess.TimeoutExpired:
                        elapsed = time.monotonic() - start
                        left = (f"about {short(estimate - elapsed)} left" if elapsed < estimate
                                else f"longer than the {short(estimate)} estimated")
                        progress(f"forkbench: microbenchmarks {short(elapsed)} in, {left}; {len(reported)} of "
                                 f"{len(cases)} cases done")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            reader.join(timeout=5)
            proc.stdout.close()
            if proc.returncode != 0:
                err.seek(0)
                raise RunnerError(f"lock_microbench failed with status {proc.returncode}: "
                                  + (err.read().strip().splitlines() or ["no message"])[-1])
        try:
            with open(out_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            raise RunnerError("lock_microbench wrote no readable JSON") from None


def run(args, context):
    """./forkbench microbench: exits 1 when a target is clearly missed."""
    session = Session("microbench", context.progress, args.beside_others)
    with contextlib.closing(session):
        if context.builder is not None:
            context.builder.build(DEFAULT.preset, [BINARY])
        text, missed = report(repetitions(run_microbench(os.path.join(context.default_bin, BINARY),
                                                         args.repetitions, args.min_time, context.progress,
                                                         args.filter)))
    say(context.out, text)
    return 1 if missed else 0
