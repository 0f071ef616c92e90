"""report.html and diff.html: a comparison, a scale run, an across or a diff
as one self-contained page (its styles, charts and few lines of script
inside it, nothing fetched), made from the templates beside this file.
Everything that comes from a folder is escaped, control characters shown
rather than obeyed."""

import math
import os
import re

from ..analysis.summary import precise
from ..analysis.verdict import decided
from ..analysis.verdict_words import on_average, pair_words, way, words
from ..programs.kinds import kinds_of
from ..terminal import visible
from .views.across import program_table
from .views.scale import scale_failures, scale_grid, scale_warnings
from .words import (ANOTHER, COLUMNS, FIGURES, HEADER_FIELDS, MEAN, across_detail, answer_sections, effect_groups,
                    effects_explained, header_value, table_rows, without_interval)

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


def scale_page(s, files):
    """report.html of a scale run (a Scaled) whose folder holds files."""
    summary, full = header_views(s.header)
    figures = [figure("Time per meal against processors", "A line per lock kind, yield dashed, a panel for each "
                      "philosopher count and padding, the 95% interval as a band.",
                      s.chart(), "scale", keep=True)] if s.measured else []
    return render("scale.html.j2", title="forkbench scale", partial=s.partial, summary=summary, full=full,
                  steps=s.steps, grid=scale_grid(s.records, s.steps), failures=scale_failures(s.records),
                  notes=scale_warnings(s.records, s.header, s.partial), figures=figures,
                  files=files)


def diff_page(d):
    """diff.html of a diff."""
    rows = on_one_scale([effect_view(r.name, r.ratio, None if r.interval is None else r.interval[0],
                                     None if r.interval is None else r.interval[1], r.change,
                                     f"{r.old:.3f} s -> {r.new:.3f} s") for r in d.rows])
    gm, low, high = d.mean
    return render("diff.html.j2", title="forkbench diff", partial=False, old=d.old, new=d.new,
                  notes=d.notes, rows=rows,
                  mean=on_one_scale([effect_view("geometric mean of new/old", gm, low, high,
                                                 decided(low, high),
                                                 f"over {len(d.rows)} programs",
                                                 said=on_average(decided(low, high)))])[0],
                  closing=d.closing)


def across_page(r, files):
    """report.html of an across (an Across) whose folder holds files."""
    effects = []
    for e in r.found:
        rows = [effect_view(f"setup {row.setup + 1}: {r.names[row.setup]}", row.ratio, row.ci_low, row.ci_high,
                            row.verdict, across_detail(row)) for row in e.rows]
        if e.ratio is not None:
            rows.append(effect_view(MEAN, e.ratio, e.ci_low, e.ci_high, e.mean_verdict, e.spread))
            if e.predicted_low is not None:
                rows.append(effect_view(ANOTHER, e.ratio, e.predicted_low, e.predicted_high,
                                        decided(e.predicted_low, e.predicted_high, e.margin),
                                        f"from {len(e.rows)} setups"))
        effects.append({"name": e.name, "verdict": e.verdict, "rows": on_one_scale(rows),
                        "note": e.without_prediction or e.without_mean})
    setups = [(f"setup {i + 1}", name, [f.name for f in r.folders if f.setup == r.setups[i]])
              for i, name in enumerate(r.names)]
    programs = None
    if r.programs:
        table = program_table(r.folders, r.setups)
        programs = [(label, [None if c is None or cells[0] is None else c / cells[0] for c in cells])
                    for label, cells in table.items()]
    figures = [figure("Each effect on each setup", "A panel per effect: each setup's ratio with its 95% interval, "
                      "the mean over these setups as a diamond, what another setup would show as a bar beneath it, a line at 1.0.",
                      r.forest(), "forest", keep=True)]
    return render("across.html.j2", title=r.title, partial=False, setups=setups, effects=effects,
                  only_in_some=[f"{n} ({k} of {m})" for n, k, m in r.partial_effects],
                  partial_folders=[f.path for f in r.folders if f.partial], programs=programs,
                  setup_count=len(r.setups), figures=figures,
                  files=files)
