"""report.html and diff.html: a comparison, a scale run, an across or a diff
as one self-contained page (its styles, charts and few lines of script
inside it, nothing fetched), made from the templates beside this file.
Everything that comes from a folder is escaped, control characters shown
rather than obeyed."""

import math
import os
import re

from ..analysis.verdict_words import pair_words, way, words
from ..analysis.summary import precise
from ..programs.kinds import kinds_of
from ..terminal import visible
from .report import (COLUMNS, FIGURES, HEADER_FIELDS, answer_sections, effect_groups, effects_explained, header_value,
                     table_rows, without_interval)

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
# Shapes that tell the kinds apart where their colours do not (in grey, in print).
SHAPES = ("\u25cf", "\u25a0", "\u25b2", "\u25c6", "\u2605", "\u25bc", "\u2b1f", "\u271a", "\u25d7")
# The header's short block: what a reader checks first.
HEADER_AT_A_GLANCE = ("cpu_model", "logical_processors", "allowed_processors", "cpus", "arch", "compiler", "wine",
                  "measured_on", "git_commit", "date", "runs", "layout", "quiet", "steal_share", "other_work_share")
# The programs' columns a phone's width keeps; the others are there from a wider window on.
ESSENTIAL = ("deliverable", "median s", "+-", "ratio", "runs")


def _environment():
    import jinja2  # loaded when a page is first made, so that --help needs none of it
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES), autoescape=True, trim_blocks=True,
                             lstrip_blocks=True, undefined=jinja2.StrictUndefined)
    env.filters["visible"] = visible
    env.filters["words"] = words
    env.filters["way"] = way
    return env


def render(template, **page):
    return _environment().get_template(template).render(**page)


def interval_plot(ratio, low, high, scale, width=180, height=26):
    """Where a ratio, its interval and 1.0 lie on a small log-scale strip
    spanning scale (low, high): x positions in pixels, or None without a ratio."""
    if ratio is None or ratio <= 0:
        return None
    lo, hi = math.log(scale[0]), math.log(scale[1])

    def x(v):
        return None if v is None or v <= 0 else round(6 + (width - 12) * (math.log(v) - lo) / (hi - lo), 1)
    return {"width": width, "height": height, "ratio": x(ratio), "low": x(low), "high": x(high), "one": x(1.0)}


def effect_view(name, ratio, low, high, verdict, detail, each=None, said=None):
    """An effect's row, coloured by its verdict (a Verdict or a Change) and
    worded so, or as said; each: its pairs' own, listed under it."""
    return {"name": name, "ratio": ratio, "low": low, "high": high, "verdict": words(verdict) if said is None else said,
            "way": way(verdict), "detail": detail, "plot": None, "each": each or []}


def pair_views(e, labels):
    """Each pair of an effect: its ratio with its own interval."""
    return [effect_view(f"{labels.get(p.settings, '?')} / {labels.get(p.other, '?')}", p.ratio, *p.interval,
                        p.verdict, f"{p.passes} passes in common", said=pair_words(p.verdict))
            for p in e.each]


def on_one_scale(views):
    """The views' interval plots drawn on one scale, so that they compare at a glance."""
    values = [v for e in views for v in (e["ratio"], e["low"], e["high"]) if v is not None and v > 0] + [1.0]
    scale = (min(values) / 1.15, max(values) * 1.15)
    for e in views:
        e["plot"] = interval_plot(e["ratio"], e["low"], e["high"], scale)
    return views


def header_views(header):
    """(the short block, every field): label and value, as the report words them."""
    labels = dict(HEADER_FIELDS)
    summary = [(labels[k], header_value(header, k)) for k in HEADER_AT_A_GLANCE if k in header]
    full = [(label, header_value(header, k)) for k, label in HEADER_FIELDS if k in header]
    full += [(k, v) for k, v in header.items() if k not in labels and v not in (None, "", {}, [])]
    return summary, full


def _number(text):
    """A cell's value to sort by: its leading number, or the text."""
    m = re.match(r"^-?[0-9]+(?:\.[0-9]+)?", text)
    return m.group(0) if m else text


def comparison_table(rows):
    """The programs' table, a group a lock kind in the table's order."""
    kinds = kinds_of(r.deliverable for r in rows)
    shape = {k.name: SHAPES[i % len(SHAPES)] for i, k in enumerate(kinds)}
    groups = []
    for kind in kinds:
        mine = [r for r in rows if r.deliverable.lock_kind == kind.name]
        cells = table_rows(mine)
        groups.append({"kind": kind.label, "name": kind.name, "colour": kind.colour, "shape": shape[kind.name],
                       "rows": [{"cells": [(text[name], _number(text[name]), name in FIGURES, name in ESSENTIAL)
                                           for name in COLUMNS],
                                 "imprecise": bool(r.times) and not precise(r.times),
                                 "invalid": bool(r.failures)}
                                for r, text in zip(mine, cells)]})
    return {"columns": [(name, name in FIGURES, name in ESSENTIAL) for name in COLUMNS], "groups": groups}


def figure(title, alt, drawn, name, keep=False):
    """A chart on a page; keep: it is a result's drawing, closed with the rest of them."""
    from .chart import svg
    return {"title": title, "alt": alt, "svg": svg(drawn, name, keep=keep)}


def comparison_page(c, files):
    """report.html of a comparison (a Comparison) whose folder holds files."""
    summary, full = header_views(c.header)
    figures = []
    if c.measured:
        figures.append(figure("Medians and every run", "A bar per program at its median time, whiskers for its "
                              "95% interval and a dot for each run, a panel for each philosopher count and padding, "
                              f"a colour for each lock kind{without_interval(c.rows)}.",
                              c.chart(), "chart", keep=True))
        if c.timed:
            figures.append(figure("When each philosopher finished", "For each program's median run, when each "
                                  "philosopher finished, from the first start to the last end.",
                                  c.fairness_chart(), "fairness", keep=True))
    # A scale for each group: the workload's large ratios would squeeze the design's small ones.
    effects = [(title, on_one_scale([effect_view(e.name, e.ratio, e.ci_low, e.ci_high, e.verdict,
                                                 e.spread + (f"; {e.settling}" if e.settling else ""),
                                                 each=pair_views(e, c.labels))
                                     for e in mine]))
               for title, mine in effect_groups(c.effects)]
    notes = ([c.header["windows_note"]] if c.header.get("windows_note") else []) + c.notes
    return render("comparison.html.j2", title="forkbench comparison", partial=c.partial, summary=summary,
                  full=full, legend=effects_explained(c), answer=answer_sections(c), effects=effects, notes=notes,
                  table=comparison_table(c.rows), figures=figures, baseline=c.baseline,
                  files=[f for f in files if f != "report.html"])
