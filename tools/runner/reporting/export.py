"""A result folder's files: each command's list of outputs, a file a
format, each one entry (its name and its writer) reading the command's
view; and the writer, which makes each file aside and moves it into place.
The journal, runs.csv, is written run by run as the comparison goes."""

import csv
import os
from dataclasses import dataclass

from ..files.writing import place, remove, write_json, write_text
from ..terminal import csv_cell
from . import markdown, records, report
from .words import without_interval


def write_csv(path, fields, records):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in records:
            w.writerow({k: csv_cell(r[k]) for k in fields})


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


def png(draw):
    def write(path, result):
        from .chart import save  # matplotlib, loaded when first needed
        save(draw(result), path, keep=True)
    return write


def html(make):
    """A page's writer: make(the page module, result) is its HTML."""
    def write(path, result):
        from . import page  # jinja2, loaded when first needed
        write_text(path, make(page, result))
    return write


PAGE = "report.html"
PAGES = (PAGE, "diff.html")
CHART_ALT = {"chart.png": "medians with their 95% intervals and every run",
             "fairness.png": "when each philosopher finished, in each program's median run"}


def chart_alt(name, c):
    return CHART_ALT[name] + (without_interval(c.rows) if name == "chart.png" else "")


COMPARISON_OUTPUTS = (
    ResultFile("runs.csv"),
    ResultFile("summary.csv", lambda p, c: write_csv(p, records.SUMMARY_FIELDS,
                                                     [records.summary_record(r) for r in c.rows])),
    ResultFile("results.md", lambda p, c: write_text(p, markdown.markdown_report(
        c, [(o.name, chart_alt(o.name, c)) for o in COMPARISON_OUTPUTS if o.name in CHART_ALT and o.wanted(c)]))),
    ResultFile("results.json", lambda p, c: write_json(p, records.document(c))),
    ResultFile("chart.png", png(lambda c: c.chart()), lambda c: c.measured),
    ResultFile("fairness.png", png(lambda c: c.fairness_chart()), lambda c: c.timed),
    ResultFile(PAGE, html(lambda page, c: page.comparison_page(c, ["plan.json"] + others(COMPARISON_OUTPUTS, c)))),
)
SCALE_OUTPUTS = (
    ResultFile("runs.csv"),
    ResultFile("scale.csv", lambda p, s: write_csv(p, records.SCALE_FIELDS, s.records)),
    ResultFile("scale.json", lambda p, s: write_json(p, records.scale_document(s))),
    ResultFile("scale.png", png(lambda s: s.chart()), lambda s: s.measured),
    ResultFile(PAGE, html(lambda page, s: page.scale_page(s, ["plan.json"] + others(SCALE_OUTPUTS, s)))),
)
DIFF_OUTPUTS = (
    ResultFile("diff.txt", lambda p, d: write_text(p, report.diff_text(d) + "\n")),
    ResultFile("diff.html", html(lambda page, d: page.diff_page(d))),
)
ACROSS_OUTPUTS = (
    ResultFile("across.md", lambda p, a: write_text(p, markdown.across_markdown(a))),
    ResultFile("across.csv", lambda p, a: write_csv(p, records.ACROSS_FIELDS, records.across_records(a.names, a.found))),
    ResultFile("across.json", lambda p, a: write_json(p, records.across_document(a))),
    ResultFile("across.png", png(lambda a: a.forest())),
    ResultFile(PAGE, html(lambda page, a: page.across_page(a, others(ACROSS_OUTPUTS, a)))),
)


def write_results(out_dir, comparison):
    """Writes a comparison's files; returns their names."""
    return write_outputs(out_dir, COMPARISON_OUTPUTS, comparison)
