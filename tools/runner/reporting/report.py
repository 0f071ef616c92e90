"""Every command's answer as text in the terminal: a comparison's answer,
header, table, effects and warnings (what the warnings say is advice.py's),
a scale run's table, a diff's changes and an across's effects on each setup."""

from ..analysis.pooling import PREDICT_FROM
from ..analysis.verdict_words import words
from .views.across import program_table
from .views.scale import scale_failures, scale_grid, scale_warnings
from .words import (ANOTHER, COLUMNS, FIGURES, MEAN, RAN_TITLE, across_detail, answer_sections, baseline_line,
                    effect_groups, header_value, margin_of, ran_lines, shown_fields)


def effect_lines(e):
    """An effect in the terminal: its figure and verdict, when it settled, or on a line of its own what
    is open and what more runs would do; its pairs' spread is in results.md and on the page."""
    if not e.pairs or not e.settling:
        return [e.line]
    if e.settled_after is not None:
        return [f"{e.line}; {e.settling}"]
    return [e.line, f"  {e.settling}"]


def effects_title(c):
    """The effects' heading, short enough to read in one pass; the long explanation is on the page."""
    if not c.effects:
        return "Effects: none, as no two of the programs selected differ in one setting alone"
    return (f"Effects: time per meal of one choice against the other, the rest held fixed (below 1x is faster; "
            f"±{100 * margin_of(c):g}% is the same):")


# The terminal's columns, to fit 120 characters; the rest are in results.md and on the page.
TERMINAL_COLUMNS = ("deliverable", "build", "median s", "+-", "ns/meal", "ratio", "ratio 95% CI", "finish spread",
                    "runs")
TERMINAL_WIDTH = 120
INVALID = " INVALID: "


def _aligned(table, columns=COLUMNS):
    widths = [max(len(r[i]) for r in table) for i in range(len(columns))]
    right = {n for n, name in enumerate(columns) if name in FIGURES}
    lines = []
    for n, r in enumerate(table):
        cells = [c.rjust(widths[i]) if i in right else c.ljust(widths[i]) for i, c in enumerate(r)]
        lines.append("  ".join(cells).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines


def terminal_table(c):
    """The programs' table in the terminal's columns; below it, each invalid program's reasons and the
    programs with runs measured under load."""
    columns = list(TERMINAL_COLUMNS)
    body, invalid, loaded = [], [], []
    for r in c.table:
        count, _, reasons = r["runs"].partition(INVALID)
        made, _, load = count.partition(" (")
        shown = dict(r, runs=made + (" INVALID" if reasons else ""))
        if load:
            loaded.append(f"{r['deliverable']} {made} ({load}")
        if reasons:
            invalid.append(f"  {r['deliverable']}: invalid runs: {reasons}")
        body.append([shown[name] for name in columns])
    aligned = _aligned([columns] + body, columns)
    lines = aligned[:2]
    for n, r in enumerate(c.table):
        if n and r["kind"] != c.table[n - 1]["kind"]:
            lines.append("")  # a gap between lock kinds
        lines.append(aligned[n + 2])
    below = invalid + ([f"  runs measured under load: {', '.join(loaded)}"] if loaded else [])
    return lines + ([""] + below if below else [])


def terminal_report(c):
    """The report a comparison (a Comparison) prints at its end: the answer first, then the header, the
    table, the effects and the warnings."""
    header = c.header
    lines = ["forkbench comparison" + (" (PARTIAL)" if c.partial else "")]
    for title, said in answer_sections(c):
        lines.append(title + ":")
        lines.extend("  " + line for line in said)
    lines.append("")
    for key, label in shown_fields(header):
        lines.append(f"  {label}: {header_value(header, key)}")
    lines.append("  " + baseline_line(c.baseline))
    lines.append("")
    lines.extend(terminal_table(c))
    lines.append("")
    lines.append(effects_title(c))
    for title, mine in effect_groups(c.effects):
        lines.append(f" {title}:")
        lines.extend("  " + line for e in mine for line in effect_lines(e))
    if c.ran:
        lines += ["", RAN_TITLE + ":"] + ["  " + line for line in ran_lines(c)]
    if header.get("windows_note"):
        lines.append("")
        lines.append("note: " + header["windows_note"])
    if c.notes:
        lines.append("")
        lines.extend("warning: " + n for n in c.notes)
    return "\n".join(lines)


def scale_table(records, steps):
    """One line a program: ns per meal at each processor count, and the
    number of valid runs behind each figure."""
    grid = scale_grid(records, steps)
    width = max(len(n) for n, _ in grid) if grid else 11
    cell = 22
    lines = [f"{'ns per meal (runs)':<{width}}  " + "  ".join(f"{str(k) + ' cpu':>{cell}}" for k in steps)]
    for n, cells in grid:
        shown = []
        for c in cells:
            if c is None:
                shown.append(f"{'-':>{cell}}")
            elif c.half is None:
                shown.append(f"{c.ns_per_meal:>9.1f} {'':>6} {'(' + str(c.runs) + ')':>5}")
            else:
                shown.append(f"{c.ns_per_meal:>9.1f} +-{100 * c.half:>3.0f}% {'(' + str(c.runs) + ')':>5}")
        lines.append(f"{n:<{width}}  " + "  ".join(shown))
    failures = scale_failures(records)
    if failures:
        lines += [""] + failures
    return "\n".join(lines)


def scale_report(s):
    """The report a scale run prints at its end: its table and its warnings."""
    text = ("forkbench scale (PARTIAL)\n" if s.partial else "forkbench scale\n") + scale_table(s.records, s.steps)
    notes = scale_warnings(s.records, s.header, s.partial)
    if notes:
        text += "\n\n" + "\n".join("warning: " + n for n in notes)
    return text


def diff_text(d):
    lines = [f"warning: {n}" for n in d.notes]
    if d.notes:
        lines.append("")
    width = max(len(r.name) for r in d.rows)
    lines.append(f"{'deliverable':<{width}}  {'old s':>8}  {'new s':>8}  {'new/old':>8}  {'95% CI':>15}  verdict")
    for r in d.rows:
        ci = "-" if r.interval is None else f"{r.interval[0]:.3f}-{r.interval[1]:.3f}x"
        lines.append(f"{r.name:<{width}}  {r.old:8.3f}  {r.new:8.3f}  {r.ratio:7.3f}x  {ci:>15}  {words(r.change)}")
    return "\n".join(lines + d.closing)


def _x(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}x"


def _interval(low, high):
    return "-" if low is None else f"{low:.3f}x-{high:.3f}x"


def legend(margin):
    return [f"  ratios: time per meal over each effect's pairs, 95% intervals, the same within ±{100 * margin:g}% "
            "as compare judges it;",
            "  a setup's row is what compare gives its folders taken together (with repeats, its interval holds "
            "what the next repeat would show);",
            f"  across: {MEAN} (these setups as given), and, from {PREDICT_FROM} setups, what the comparison of "
            "another setup of the same kind would show"]


def report_lines(folders, setups, names, found, partial_effects, programs=False):
    lines = [f"forkbench across {len(folders)} comparisons, {len(setups)} setup{'s' if len(setups) != 1 else ''}"]
    for i, name in enumerate(names):
        mine = [f for f in folders if f.setup == setups[i]]
        lines.append(f"  setup {i + 1}: {name} ({len(mine)} comparison{'s' if len(mine) != 1 else ''}: "
                     + ", ".join(f.name for f in mine) + ")")
    cut = [f for f in folders if f.partial]
    if cut:
        lines.append("  partial comparisons (cut before their end): "
                     + ", ".join(f.name for f in cut))
    lines += legend(found[0].margin)
    width = max([len(MEAN)] + [len(n) + 9 for n in names])
    for e in found:
        lines.append("")
        lines.append(f"{e.name}: {words(e.verdict)}")
        for row in e.rows:
            lines.append(f"  {'setup ' + str(row.setup + 1) + ': ' + names[row.setup]:<{width}} {_x(row.ratio):>8}  "
                         f"{_interval(row.ci_low, row.ci_high):>17}  {words(row.verdict):<30} {across_detail(row)}")
        if e.ratio is not None:
            lines.append(f"  {MEAN:<{width}} {_x(e.ratio):>8}  {_interval(e.ci_low, e.ci_high):>17}  "
                         f"{words(e.mean_verdict)}")
            if e.predicted_low is not None:
                lines.append(f"  {ANOTHER:<{width}} {'':>8}  {_interval(e.predicted_low, e.predicted_high):>17}")
            else:
                lines.append(f"  {e.without_prediction}")
        if e.without_mean:
            lines.append(f"  {e.without_mean}")
        if e.spread:
            lines.append(f"  {e.spread}")
    if partial_effects:
        lines.append("")
        lines.append("only in some comparisons: " + ", ".join(f"{n} ({k} of {m})" for n, k, m in partial_effects))
    if programs:
        lines.append("")
        lines.extend(program_lines(folders, setups, names))
    return lines


def across_report(a):
    """The lines an across prints at its end and writes into across.md."""
    lines = report_lines(a.folders, a.setups, a.names, a.found, a.partial_effects, a.programs)
    if a.left_out:
        lines.insert(1 + len(a.names), "  left out, not finished: " + ", ".join(a.left_out))
    return lines


def program_lines(folders, setups, names):
    table = program_table(folders, setups)
    width = max([20] + [len(p) for p in table])
    lines = ["per program: time per meal relative to setup 1 (" + names[0] + ")",
             f"{'program':<{width}}  " + "  ".join(f"{'setup ' + str(i + 1):>9}" for i in range(len(setups)))]
    for label, cells in table.items():
        base = cells[0]
        shown = [("-" if c is None or base is None else f"{c / base:.3f}x") for c in cells]
        lines.append(f"{label:<{width}}  " + "  ".join(f"{s:>9}" for s in shown))
    return lines
