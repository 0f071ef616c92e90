"""The files of a result folder: runs.csv, summary.csv, results.md, results.json."""

import csv
import json
import os

from .effects import effects
from .report import markdown_report

SETTING_FIELDS = ("deliverable", "lock_kind", "yield_between_attempts", "philosopher_count", "chopstick_padding")
OUTCOME_FIELDS = ("wall_seconds", "user_seconds", "system_seconds", "voluntary_switches", "involuntary_switches",
                  "max_rss_kib")
RUN_FIELDS = SETTING_FIELDS + ("pass", "valid", "reason", "printed_seconds") + OUTCOME_FIELDS
SUMMARY_FIELDS = SETTING_FIELDS + ("valid_runs", "invalid_runs", "median", "min", "max", "mean", "stddev",
                                   "spread", "ratio", "cpu_seconds", "context_switches", "max_rss_kib",
                                   "failures")


def _settings(d):
    return {"deliverable": d.name, "lock_kind": d.lock_kind,
            "yield_between_attempts": d.yield_between_attempts,
            "philosopher_count": d.philosopher_count, "chopstick_padding": d.chopstick_padding}


def run_record(run):
    o = run.outcome
    rec = _settings(run.deliverable)
    rec.update({"pass": run.index, "valid": run.valid, "reason": run.reason or "",
                "printed_seconds": run.printed_seconds})
    for f in OUTCOME_FIELDS:
        rec[f] = getattr(o, f) if o is not None else None
    return rec


def summary_record(row):
    rec = _settings(row.deliverable)
    rec.update({"valid_runs": len(row.times), "invalid_runs": len(row.failures), "median": row.median,
                "min": row.min, "max": row.max, "mean": row.mean, "stddev": row.stddev, "spread": row.spread,
                "ratio": row.ratio, "cpu_seconds": row.cpu_seconds, "context_switches": row.context_switches,
                "max_rss_kib": row.max_rss_kib, "failures": "; ".join(row.failures)})
    return rec


def _csv(path, fields, records):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in records:
            w.writerow({k: "" if r[k] is None else r[k] for k in fields})


def effect_rows(rows):
    return effects({r.deliverable.settings: r.median for r in rows if r.median is not None})


def write_results(out_dir, header, runs, rows, baseline, runs_per_deliverable, partial):
    """Writes the four text files; each is first written aside and then moved
    into place, so that no half-written file is ever presented."""
    eff = effect_rows(rows)
    results = [{"command": r.deliverable.name, "mean": r.mean, "stddev": r.stddev, "median": r.median,
                "min": r.min, "max": r.max, "times": list(r.times),
                "parameters": {k: v for k, v in _settings(r.deliverable).items() if k != "deliverable"}}
               for r in rows if r.times]
    document = {
        "partial": partial,
        "header": header,
        "baseline": baseline,
        "runs_per_deliverable": runs_per_deliverable,
        "results": results,
        "summary": [summary_record(r) for r in rows],
        "effects": [{"effect": label, "ratio": ratio, "pairs": pairs} for label, ratio, pairs in eff],
        "runs": [run_record(r) for r in runs],
    }

    def place(name, write):
        tmp = os.path.join(out_dir, "." + name + ".tmp")
        write(tmp)
        os.replace(tmp, os.path.join(out_dir, name))

    place("runs.csv", lambda p: _csv(p, RUN_FIELDS, [run_record(r) for r in runs]))
    place("summary.csv", lambda p: _csv(p, SUMMARY_FIELDS, [summary_record(r) for r in rows]))

    def md(p):
        with open(p, "w", encoding="utf-8") as f:
            f.write(markdown_report(header, rows, baseline, eff, runs_per_deliverable, partial))
    place("results.md", md)

    def js(p):
        with open(p, "w", encoding="utf-8") as f:
            json.dump(document, f, indent=2)
            f.write("\n")
    place("results.json", js)
    return document
