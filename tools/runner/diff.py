"""Compares two saved result folders, deliverable by deliverable."""

import json
import os

from . import RunnerError
from .stats import MIN_RUNS_FOR_TEST, geometric_mean, mann_whitney_p, median

SIGNIFICANCE = 0.05


def load_results(folder):
    path = os.path.join(folder, "results.json")
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise RunnerError(f"{folder} holds no results (no results.json); give a folder that "
                          "'./forkbench compare' wrote") from None
    except (OSError, ValueError) as e:
        raise RunnerError(f"cannot read {path}: {e}") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("results"), list):
        raise RunnerError(f"{path} is not a forkbench result file")
    times = {}
    for r in doc["results"]:
        if isinstance(r, dict) and r.get("times"):
            times[r["command"]] = [float(t) for t in r["times"]]
    if not times:
        raise RunnerError(f"{path} holds no measured runs")
    return times, bool(doc.get("partial"))


def compare(old, new):
    """Rows (name, old median, new median, ratio, verdict) and the geometric
    mean of the ratios, over the deliverables both folders measured."""
    rows = []
    for name in sorted(set(old) & set(new)):
        a, b = old[name], new[name]
        ratio = median(b) / median(a) if median(a) > 0 else None
        p = mann_whitney_p(a, b)
        if p is None:
            verdict = f"cannot tell (needs {MIN_RUNS_FOR_TEST}+ runs a side)"
        elif p < SIGNIFICANCE:
            verdict = f"differs (p={p:.3f})"
        else:
            verdict = f"within noise (p={p:.2f})"
        rows.append((name, median(a), median(b), ratio, verdict))
    return rows, geometric_mean([r[3] for r in rows if r[3]])


def diff_report(old_dir, new_dir):
    old, old_partial = load_results(old_dir)
    new, new_partial = load_results(new_dir)
    rows, gm = compare(old, new)
    if not rows:
        raise RunnerError(f"{old_dir} and {new_dir} have no deliverable in common")
    width = max(len(r[0]) for r in rows)
    lines = [f"{'deliverable':<{width}}  {'old s':>8}  {'new s':>8}  {'new/old':>8}  verdict"]
    for name, a, b, ratio, verdict in rows:
        lines.append(f"{name:<{width}}  {a:8.3f}  {b:8.3f}  {ratio:7.3f}x  {verdict}")
    lines.append(f"geometric mean of new/old: {gm:.3f}x over {len(rows)} deliverables")
    only = sorted(set(old) ^ set(new))
    if only:
        lines.append("measured on one side only: " + " ".join(only))
    if old_partial or new_partial:
        lines.append("warning: a folder holds a partial (interrupted) comparison")
    return "\n".join(lines)
