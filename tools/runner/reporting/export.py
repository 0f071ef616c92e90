"""The files a result folder gets from its runs, each one entry of a list
of outputs (its name and its writer), written aside and moved into place;
the journal, runs.csv, is written run by run as the comparison goes."""

import csv
import json
import math
import os
from dataclasses import dataclass

from ..analysis.verdict_words import words
from ..measuring.journal import SETTING_FIELDS, run_record, settings_record
from ..terminal import csv_cell, visible
from ..writing import place, remove
from .report import markdown_report, without_interval

SUMMARY_FIELDS = SETTING_FIELDS + ("lock_role", "valid_runs", "invalid_runs", "median", "median_ci_low", "median_ci_high",
                                   "half_width", "ns_per_meal", "min", "max", "mean", "stddev", "spread", "ratio",
                                   "ratio_ci_low", "ratio_ci_high", "user_seconds", "system_seconds",
                                   "cpu_seconds", "context_switches", "max_rss_kib", "finish_spread",
                                   "finish_spread_ci_low", "finish_spread_ci_high", "failures")


def _pair(interval, index):
    return None if interval is None else interval[index]


def summary_record(row):
    rec = settings_record(row.deliverable)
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
              for k, v in settings_record(row.deliverable).items() if k != "deliverable"}
    return {"command": row.deliverable.label, "mean": row.mean, "stddev": row.stddev, "median": row.median,
            "user": row.user_seconds, "system": row.system_seconds, "min": row.min, "max": row.max,
            "times": list(row.times), "exit_codes": list(row.exit_codes),
            "median_ci": list(row.median_ci) if row.median_ci else None, "ns_per_meal": row.ns_per_meal,
            "finish_spread": row.finish_spread,
            "finish_spread_ci": list(row.finish_spread_ci) if row.finish_spread_ci else None,
            "parameters": params}


def effect_record(e, labels):
    """An effect in results.json; labels: (settings and build) -> the program's label."""
    finite = e.degrees is not None and math.isfinite(e.degrees)
    return {"name": e.name, "group": e.group, "ratio": e.ratio, "ci_low": e.ci_low, "ci_high": e.ci_high,
            "interval": "the runs' noise", "degrees_of_freedom": e.degrees if finite else None, "margin": e.margin,
            "verdict": words(e.verdict), "pairs": e.pairs, "faster_pairs": e.faster_pairs, "slower_pairs": e.slower_pairs,
            "clearly_faster_pairs": e.clearly_faster, "clearly_slower_pairs": e.clearly_slower,
            "smallest_pair_ratio": e.smallest, "largest_pair_ratio": e.largest,
            "each_pair": [{"program": labels.get(p.settings), "against": labels.get(p.other), "ratio": p.ratio,
                           "ci_low": p.interval[0], "ci_high": p.interval[1], "passes": p.passes}
                          for p in e.each],
            "settled_after_pass": e.settled_after, "settled_at_minute": e.settled_minute, "unsettled": e.unsettled}


def ranking_record(r):
    """A Ranking in results.json: its places in order, each after the first against it."""
    def against(e):
        return None if e is None else {"ratio": e.ratio, "ci_low": e.ci_low, "ci_high": e.ci_high,
                                       "verdict": words(e.verdict), "pairs": e.pairs}
    return {"title": r.title, "philosophers": r.count, "said": r.said(), "settled": r.settled,
            "order": [{"name": s.name, "tied_with_first": s.tied, "settled": s.settled,
                       "against_first": against(s.effect)} for s in r.standings]}


def answer_record(a):
    """The answer in results.json: the lock kinds ranked, each design setting, the kinds at each count."""
    return {"lock_kinds": ranking_record(a.kinds), "design": [ranking_record(r) for r in a.design],
            "by_philosopher_count": [ranking_record(r) for r in a.by_count], "across_counts": a.holds()}


def write_csv(path, fields, records):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in records:
            w.writerow({k: csv_cell(r[k]) for k in fields})


def write_json(path, document):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def write_text(path, text):
    """A text file of the runner's (a report, a page), control characters shown."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(visible(text))


class Drawings:
    """The charts of one result, each drawn the first time it is asked for
    and kept until the result's files are written; then closed together."""

    def __init__(self):
        self._drawn = {}

    def of(self, name, draw):
        if name not in self._drawn:
            self._drawn[name] = draw()
        return self._drawn[name]

    def close(self):
        if self._drawn:
            from .chart import close  # matplotlib, loaded only where something was drawn
            for fig in self._drawn.values():
                close(fig)
            self._drawn.clear()


@dataclass(frozen=True)
class ResultFile:
    """One file of a result folder: write(path, result) makes it, when
    wanted(result) says the result has something to show in it."""
    name: str
    write: object = None          # None: written elsewhere (the journal)
    wanted: object = lambda result: True


def write_outputs(out_dir, outputs, result):
    """Writes each wanted output into out_dir; returns the names of the files
    the folder now holds, in the list's order. The files of an earlier report
    go first: one cut short (a second Ctrl-C) leaves some of its files
    missing, never an older one beside a newer."""
    names = []
    for o in outputs:
        if o.write is not None:
            remove(os.path.join(out_dir, o.name))
    try:
        for o in outputs:
            if not o.wanted(result):
                continue
            if o.write is not None:
                place(out_dir, o.name, lambda path, o=o: o.write(path, result))
            names.append(o.name)
    finally:
        drawings = getattr(result, "drawings", None)
        if drawings is not None:
            drawings.close()
    return names


def others(outputs, result):
    """The files a page links to: every other output the result has."""
    return [o.name for o in outputs if o.wanted(result) and o.name not in PAGES]


def document(c):
    """results.json of a comparison."""
    return {
        "partial": c.partial,
        "answer": answer_record(c.answer),
        "header": c.header,
        "baseline": c.baseline,
        "results": [result_record(r) for r in c.rows if r.times],
        "summary": [summary_record(r) for r in c.rows],
        "effects": [effect_record(e, c.labels) for e in c.effects],
        "ran": [{"program": r.label, "passes": r.passes, "left_out_of": r.left_out_of, "why": r.why} for r in c.ran],
        "runs": [dict(run_record(r), philosophers=r.philosophers) for r in c.runs],
    }


def png(draw):
    def write(path, result):
        from .chart import save  # matplotlib, loaded when first needed
        save(draw(result), path, keep=True)
    return write


def _page(path, c):
    from .page import comparison_page
    files = ["plan.json"] + others(COMPARISON_OUTPUTS, c)
    write_text(path, comparison_page(c, files))


PAGE = "report.html"
PAGES = (PAGE, "diff.html")
CHART_ALT = {"chart.png": "medians with their 95% intervals and every run",
             "fairness.png": "when each philosopher finished, in each program's median run"}


def chart_alt(name, c):
    return CHART_ALT[name] + (without_interval(c.rows) if name == "chart.png" else "")
COMPARISON_OUTPUTS = (
    ResultFile("runs.csv"),
    ResultFile("summary.csv", lambda p, c: write_csv(p, SUMMARY_FIELDS, [summary_record(r) for r in c.rows])),
    ResultFile("results.md", lambda p, c: write_text(p, markdown_report(
        c, [(o.name, chart_alt(o.name, c)) for o in COMPARISON_OUTPUTS if o.name in CHART_ALT and o.wanted(c)]))),
    ResultFile("results.json", lambda p, c: write_json(p, document(c))),
    ResultFile("chart.png", png(lambda c: c.chart()), lambda c: c.measured),
    ResultFile("fairness.png", png(lambda c: c.fairness_chart()), lambda c: c.timed),
    ResultFile(PAGE, _page),
)


def write_results(out_dir, comparison):
    """Writes a comparison's files; returns their names."""
    return write_outputs(out_dir, COMPARISON_OUTPUTS, comparison)
