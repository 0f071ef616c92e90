"""The files of a result folder: runs.csv, summary.csv, results.md, results.json."""

import csv
import json
import os

from .effects import effects
from .kinds import kinds_of
from .report import markdown_report

SETTING_FIELDS = ("deliverable", "arch", "lock_kind", "yield_between_attempts", "philosopher_count", "chopstick_padding")
OUTCOME_FIELDS = ("wall_seconds", "user_seconds", "system_seconds", "voluntary_switches", "involuntary_switches",
                  "max_rss_kib", "exit_code", "placement", "fixed_layout", "steal_share", "other_work_share",
                  "helper_seconds")
RUN_FIELDS = SETTING_FIELDS + ("pass", "valid", "reason", "printed_seconds", "ns_per_meal",
                               "finish_spread") + OUTCOME_FIELDS + ("waited_seconds", "wait_limit_reached",
                                                                    "made_again", "under_load")
SUMMARY_FIELDS = SETTING_FIELDS + ("lock_role", "valid_runs", "invalid_runs", "median", "median_ci_low", "median_ci_high",
                                   "half_width", "ns_per_meal", "min", "max", "mean", "stddev", "spread", "ratio",
                                   "ratio_ci_low", "ratio_ci_high", "user_seconds", "system_seconds",
                                   "cpu_seconds", "context_switches", "max_rss_kib", "finish_spread",
                                   "finish_spread_ci_low", "finish_spread_ci_high", "failures")


def _settings(d):
    return {"deliverable": d.name, "arch": d.arch, "lock_kind": d.lock_kind,
            "yield_between_attempts": d.yield_between_attempts,
            "philosopher_count": d.philosopher_count, "chopstick_padding": d.chopstick_padding}


def _pair(interval, index):
    return None if interval is None else interval[index]


def run_record(run):
    o = run.outcome
    d = run.deliverable
    rec = _settings(d)
    meals = d.philosopher_count * d.meal_count
    rec.update({"pass": run.index, "valid": run.valid, "reason": run.reason or "",
                "printed_seconds": run.printed_seconds,
                "ns_per_meal": run.printed_seconds / meals * 1e9 if run.valid and meals else None,
                "finish_spread": run.finish_spread})
    for f in OUTCOME_FIELDS:
        rec[f] = getattr(o, f) if o is not None else None
    rec.update({"waited_seconds": round(run.waited or 0.0, 2), "wait_limit_reached": run.wait_limit_reached,
                "made_again": run.made_again or "", "under_load": run.under_load or ""})
    return rec


def summary_record(row):
    rec = _settings(row.deliverable)
    rec.update({"lock_role": row.deliverable.kind.role, "valid_runs": len(row.times), "invalid_runs": len(row.failures), "median": row.median,
                "median_ci_low": _pair(row.median_ci, 0), "median_ci_high": _pair(row.median_ci, 1),
                "half_width": row.half_width, "ns_per_meal": row.ns_per_meal,
                "min": row.min, "max": row.max, "mean": row.mean, "stddev": row.stddev, "spread": row.spread,
                "ratio": row.ratio, "ratio_ci_low": _pair(row.ratio_ci, 0), "ratio_ci_high": _pair(row.ratio_ci, 1),
                "user_seconds": row.user_seconds, "system_seconds": row.system_seconds,
                "cpu_seconds": row.cpu_seconds, "context_switches": row.context_switches,
                "max_rss_kib": row.max_rss_kib, "finish_spread": row.finish_spread,
                "finish_spread_ci_low": _pair(row.finish_spread_ci, 0),
                "finish_spread_ci_high": _pair(row.finish_spread_ci, 1), "failures": "; ".join(row.failures)})
    return rec


def result_record(row):
    """One program in the shape that command-benchmark plotting scripts read,
    with this runner's additions."""
    params = {k: str(v).lower() if isinstance(v, bool) else str(v)
              for k, v in _settings(row.deliverable).items() if k != "deliverable"}
    return {"command": row.deliverable.label, "mean": row.mean, "stddev": row.stddev, "median": row.median,
            "user": row.user_seconds, "system": row.system_seconds, "min": row.min, "max": row.max,
            "times": list(row.times), "exit_codes": list(row.exit_codes),
            "median_ci": list(row.median_ci) if row.median_ci else None, "ns_per_meal": row.ns_per_meal,
            "finish_spread": row.finish_spread,
            "finish_spread_ci": list(row.finish_spread_ci) if row.finish_spread_ci else None,
            "parameters": params}


def effect_record(e):
    return {"name": e.name, "ratio": e.ratio, "ci_low": e.ci_low, "ci_high": e.ci_high, "verdict": e.verdict,
            "pairs": e.pairs, "faster_pairs": e.faster_pairs, "slower_pairs": e.slower_pairs,
            "smallest_pair_ratio": e.smallest, "largest_pair_ratio": e.largest}


def write_csv(path, fields, records):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in records:
            w.writerow({k: "" if r[k] is None else r[k] for k in fields})


def effects_of(rows):
    return effects({r.deliverable.settings_and_arch: r.ns_per_meal for r in rows if r.ns_per_meal is not None},
                   kinds_of(r.deliverable for r in rows))


def place_file(out_dir, name, write):
    """write(path) writes the file aside; then it is moved into place, so that
    no half-written file is ever presented."""
    tmp = os.path.join(out_dir, "." + name + ".tmp")
    write(tmp)
    os.replace(tmp, os.path.join(out_dir, name))


def write_json(path, document):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def write_results(out_dir, header, runs, rows, baseline, partial):
    """Writes the four text files; each is first written aside and then moved
    into place, so that no half-written file is ever presented. Returns the
    JSON document and the effects."""
    eff = effects_of(rows)
    document = {
        "partial": partial,
        "header": header,
        "baseline": baseline,
        "results": [result_record(r) for r in rows if r.times],
        "summary": [summary_record(r) for r in rows],
        "effects": [effect_record(e) for e in eff],
        "runs": [dict(run_record(r), philosophers=r.philosophers) for r in runs],
    }

    # runs.csv is the journal, written run by run as the comparison went.
    place_file(out_dir, "summary.csv", lambda p: write_csv(p, SUMMARY_FIELDS, [summary_record(r) for r in rows]))

    def md(p):
        with open(p, "w", encoding="utf-8") as f:
            f.write(markdown_report(header, rows, baseline, eff, runs, partial))
    place_file(out_dir, "results.md", md)
    place_file(out_dir, "results.json", lambda p: write_json(p, document))
    return document, eff
