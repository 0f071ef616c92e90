"""The answers as records of plain values, for the JSON and CSV files: a
comparison's summary.csv and results.json, a scale run's scale.csv and
scale.json, an across's across.csv and across.json."""

import math

from ..analysis.setups import SETUP_FIELDS
from ..analysis.verdict import AcrossVerdict
from ..analysis.verdict_words import words
from ..measuring.journal import SETTING_FIELDS, run_record, settings_record
from .views.across import program_table
from .words import MEAN


SUMMARY_FIELDS = SETTING_FIELDS + ("lock_role", "valid_runs", "invalid_runs", "median", "median_ci_low", "median_ci_high",
                                   "half_width", "ns_per_meal", "min", "max", "mean", "stddev", "spread", "ratio",
                                   "ratio_ci_low", "ratio_ci_high", "user_seconds", "system_seconds",
                                   "cpu_seconds", "context_switches", "max_rss_kib", "finish_spread",
                                   "finish_spread_ci_low", "finish_spread_ci_high", "failures")


def _pair(interval, index):
    return None if interval is None else interval[index]


def verdict_fields(verdict, prefix=""):
    """The verdict as values beside its words, for a program that reads the
    file: its kind (not_measured, too_few, unclear, same, beyond,
    perhaps_within, at_edge; across setups, depends where it depends on the
    setup) and its side (faster, slower or null); both null for no verdict."""
    if isinstance(verdict, AcrossVerdict):
        if verdict.depends:
            return {f"{prefix}verdict_kind": "depends", f"{prefix}verdict_side": None}
        verdict = verdict.lead
    if verdict is None:
        return {f"{prefix}verdict_kind": None, f"{prefix}verdict_side": None}
    return {f"{prefix}verdict_kind": verdict.kind.name.lower(),
            f"{prefix}verdict_side": verdict.side.name.lower() if verdict.side else None}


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
            "verdict": words(e.verdict), **verdict_fields(e.verdict),
            "pairs": e.pairs, "faster_pairs": e.faster_pairs, "slower_pairs": e.slower_pairs,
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
                                       "verdict": words(e.verdict), **verdict_fields(e.verdict), "pairs": e.pairs}
    return {"title": r.title, "philosophers": r.count, "said": r.said(), "settled": r.settled,
            "order": [{"name": s.name, "tied_with_first": s.tied, "settled": s.settled,
                       "against_first": against(s.effect)} for s in r.standings]}


def answer_record(a):
    """The answer in results.json: the lock kinds ranked, each design setting, the kinds at each count."""
    return {"lock_kinds": ranking_record(a.kinds), "design": [ranking_record(r) for r in a.design],
            "by_philosopher_count": [ranking_record(r) for r in a.by_count], "across_counts": a.holds()}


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


SCALE_FIELDS = SETTING_FIELDS + ("processors", "valid_runs", "invalid_runs", "median", "median_ci_low",
                                 "median_ci_high", "ns_per_meal", "ns_per_meal_ci_low", "ns_per_meal_ci_high",
                                 "failures")


def scale_document(s):
    """scale.json of a scale run."""
    return {"kind": "scale", "partial": s.partial, "header": s.header, "cpus_steps": s.steps,
            "results": [dict(rec, times=list(r.times)) for rec, r in zip(s.records, s.rows)],
            "runs": [{"deliverable": run.deliverable.deliverable.name, "arch": run.deliverable.arch,
                      "processors": run.deliverable.processors,
                      "pass": run.index, "valid": run.valid, "reason": run.reason or "",
                      "steal_share": getattr(run.outcome, "steal_share", None),
                      "other_work_share": getattr(run.outcome, "other_work_share", None),
                      "printed_seconds": run.printed_seconds} for run in s.runs]}


ACROSS_FIELDS = ("effect", "setup", "setup_name", "ratio", "ci_low", "ci_high", "verdict", "verdict_kind", "verdict_side",
                 "mean_verdict", "mean_verdict_kind", "mean_verdict_side", "settling",
                 "pairs", "repeats", "repeat_spread", "widened", "predicted_low", "predicted_high", "tau", "i_squared", "margin")


def across_records(names, found):
    """across.csv's rows: each effect on each setup, then over them all."""
    out = []
    for e in found:
        for row in e.rows:
            out.append({"effect": e.name, "setup": row.setup + 1, "setup_name": names[row.setup], "ratio": row.ratio,
                        "ci_low": row.ci_low, "ci_high": row.ci_high, "verdict": words(row.verdict),
                        **verdict_fields(row.verdict), "mean_verdict": None, **verdict_fields(None, "mean_"),
                        "settling": row.settling, "pairs": row.pairs, "repeats": row.repeats,
                        "repeat_spread": row.repeat_spread, "widened": row.widened, "predicted_low": None,
                        "predicted_high": None, "tau": None, "i_squared": None, "margin": e.margin})
        out.append({"effect": e.name, "setup": "all", "setup_name": MEAN, "ratio": e.ratio,
                    "ci_low": e.ci_low, "ci_high": e.ci_high, "verdict": words(e.verdict), **verdict_fields(e.verdict),
                    "mean_verdict": words(e.mean_verdict) or None, **verdict_fields(e.mean_verdict, "mean_"),
                    "settling": None,
                    "pairs": sum(r.pairs for r in e.rows), "repeats": sum(r.repeats for r in e.rows),
                    "repeat_spread": None, "widened": None, "predicted_low": e.predicted_low,
                    "predicted_high": e.predicted_high, "tau": e.tau, "i_squared": e.i_squared, "margin": e.margin})
    return out


def across_document(a):
    """across.json of an across."""
    document = {"folders": [f.path for f in a.folders],
                "setups": [dict(zip((k for k, _ in SETUP_FIELDS), s), name=n)
                           for s, n in zip(a.setups, a.names)],
                "effects": across_records(a.names, a.found),
                "only_in_some": [{"effect": n, "folders": k, "of": m} for n, k, m in a.partial_effects],
                "partial": [f.path for f in a.folders if f.partial]}
    if a.left_out:
        document["left_out"] = list(a.left_out)
    if a.programs:
        document["programs"] = dict(program_table(a.folders, a.setups))
    return document
