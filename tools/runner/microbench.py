"""Runs lock_microbench and reads it as ratios: each case against its floor
or reference from the same run, and the targets the lock kinds must hold."""

import json
import os
import subprocess

from . import RunnerError

# (case, reference, most allowed ratio)
TARGETS = (
    ("uncontended/counting", "uncontended/std", 1.10),
    ("uncontended/bts", "uncontended/std", 1.00),
    ("uncontended/bts", "uncontended/atomic_pair", 1.50),
    ("pingpong/event", "pingpong/futex", 1.15),
    ("meal/counting", "meal/atomic_pair", 1.15),
    ("meal/bts", "meal/atomic_pair", 1.15),
)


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


def medians(document):
    """case name -> median real time in ns, from Google Benchmark's JSON."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    found = {}
    for b in document.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        found[name] = b["real_time"] * scale[b.get("time_unit", "ns")]
    return found


def report(found):
    lines = [f"{'case':<30} {'median':>10}  {'against':<30} {'ratio':>7}"]
    for case in sorted(found, key=lambda c: (c.split("/")[0], c)):
        ref = reference_for(case)
        if ref == case:
            ratio = "   floor" if not case.startswith("contended/") else "    ref."
        else:
            ratio = f"{found[case] / found[ref]:6.2f}x" if ref in found else "       -"
        lines.append(f"{case:<30} {found[case]:8.2f}ns  {ref if ref != case else '':<30} {ratio:>7}")
    lines.append("")
    lines.append("targets (ratios within this run):")
    missed = 0
    for case, ref, most in TARGETS:
        if case not in found or ref not in found:
            lines.append(f"  {case} / {ref}: not measured")
            continue
        ratio = found[case] / found[ref]
        ok = ratio <= most
        missed += not ok
        lines.append(f"  {case} / {ref} = {ratio:.2f}x (at most {most:.2f}x): {'holds' if ok else 'MISSED'}")
    return "\n".join(lines), missed


def run_microbench(binary, repetitions, min_time):
    if not os.access(binary, os.X_OK):
        raise RunnerError(f"{binary} is not built; run './forkbench build'")
    # Interleaved repetitions, so that a drift of the machine touches every case alike.
    proc = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                           "--benchmark_enable_random_interleaving=true",
                           "--benchmark_report_aggregates_only=true", f"--benchmark_min_time={min_time}"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RunnerError(f"lock_microbench failed with status {proc.returncode}: "
                          + (proc.stderr.strip().splitlines() or ["no message"])[-1])
    try:
        return json.loads(proc.stdout)
    except ValueError:
        raise RunnerError("lock_microbench wrote no readable JSON") from None
