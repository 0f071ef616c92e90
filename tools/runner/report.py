"""The comparison as text: header, table, effects and warnings, for the
terminal and as Markdown."""

from .summary import WIDE_SPREAD

HEADER_FIELDS = (
    ("cpu_model", "CPU"), ("logical_processors", "logical processors"), ("cpus", "--cpus"),
    ("kernel", "kernel"), ("compiler", "compiler"), ("flags", "flags"), ("boost", "Boost"),
    ("git_commit", "commit"), ("date", "date"), ("load_average", "load average before the first run"),
)

COLUMNS = ("deliverable", "kind", "yield", "N", "pad", "median s", "min s", "max s", "spread",
           "ratio", "cpu s", "ctx sw", "runs")


def _num(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def table_rows(rows):
    out = []
    for row in rows:
        d = row.deliverable
        failures = ""
        if row.failures:
            failures = "; ".join(sorted(set(row.failures)))
        out.append([
            d.name, d.lock_kind, "yes" if d.yield_between_attempts else "no", str(d.philosopher_count),
            "yes" if d.chopstick_padding else "no", _num(row.median), _num(row.min), _num(row.max),
            "-" if row.spread is None else f"{100 * row.spread:.1f}%",
            "-" if row.ratio is None else f"{row.ratio:.2f}x", _num(row.cpu_seconds, 2),
            "-" if row.context_switches is None else f"{row.context_switches:.0f}",
            f"{len(row.times)}/{len(row.times) + len(row.failures)}" + (f" INVALID: {failures}" if failures else ""),
        ])
    return out


def warnings(rows, header, partial=False):
    notes = []
    if partial:
        notes.append("interrupted: these figures cover only the runs that finished")
    wide = sorted((r for r in rows if r.spread is not None and r.spread > WIDE_SPREAD and len(r.times) > 1),
                  key=lambda r: -r.spread)
    if wide:
        named = ", ".join(f"{r.deliverable.name} {100 * r.spread:.0f}%" for r in wide[:4])
        more = f" and {len(wide) - 4} more" if len(wide) > 4 else ""
        notes.append(f"{len(wide)} of {len(rows)} deliverables have runs spread over "
                     f"{100 * WIDE_SPREAD:.0f}% of their median ({named}{more}); "
                     "trust those ratios less, or add --runs")
    if header.get("load_average", 0) > 0.3:
        notes.append(f"load average was {header['load_average']} before the first run: "
                     "other work may have slowed some runs")
    governor = header.get("governor")
    if governor and governor != "performance":
        notes.append(f"CPU frequency governor is '{governor}', not 'performance': clock speed may drift")
    used = header.get("processors_used") or 0
    most = max((r.deliverable.philosopher_count for r in rows), default=0)
    if used and most > used:
        notes.append(f"{used} processors for up to {most} philosophers: threads share cores, "
                     "so times include time-slicing")
    return notes


def _aligned(table):
    widths = [max(len(r[i]) for r in table) for i in range(len(COLUMNS))]
    right = {5, 6, 7, 8, 9, 10, 11}
    lines = []
    for n, r in enumerate(table):
        cells = [c.rjust(widths[i]) if i in right else c.ljust(widths[i]) for i, c in enumerate(r)]
        lines.append("  ".join(cells).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines


def terminal_report(header, rows, baseline, effect_rows, runs, partial=False):
    lines = ["forkbench comparison" + (" (PARTIAL)" if partial else "")]
    for key, label in HEADER_FIELDS:
        lines.append(f"  {label}: {header.get(key)}")
    lines.append(f"  runs per deliverable: {runs}; ratio against {baseline or '-'}")
    lines.append("")
    body = table_rows(rows)
    aligned = _aligned([list(COLUMNS)] + body)
    lines.extend(aligned[:2])
    for n, r in enumerate(body):
        if n and r[1] != body[n - 1][1]:
            lines.append("")  # a gap between lock kinds
        lines.append(aligned[n + 2])
    lines.append("")
    lines.append("Effects (geometric mean of time ratios, other settings held fixed):")
    for label, ratio, pairs in effect_rows:
        lines.append(f"  {label:<22} " + ("   -   " if ratio is None else f"{ratio:6.3f}x") + f"  ({pairs} pairs)")
    notes = warnings(rows, header, partial)
    if notes:
        lines.append("")
        lines.extend("warning: " + n for n in notes)
    return "\n".join(lines)


def markdown_report(header, rows, baseline, effect_rows, runs, partial=False):
    lines = ["# forkbench comparison" + (" (partial)" if partial else ""), ""]
    for key, label in HEADER_FIELDS:
        lines.append(f"- {label}: {header.get(key)}")
    lines.append(f"- runs per deliverable: {runs}; ratio against `{baseline or '-'}`")
    lines.append("")
    lines.append("| " + " | ".join(COLUMNS) + " |")
    lines.append("|" + "|".join("---" if i < 5 else "---:" for i in range(len(COLUMNS))) + "|")
    for r in table_rows(rows):
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")
    lines.append("")
    lines.append("| effect | geometric mean ratio | pairs |")
    lines.append("|---|---:|---:|")
    for label, ratio, pairs in effect_rows:
        lines.append(f"| {label} | {'-' if ratio is None else f'{ratio:.3f}x'} | {pairs} |")
    notes = warnings(rows, header, partial)
    if notes:
        lines.append("")
        lines.extend(f"> warning: {n}" for n in notes)
    return "\n".join(lines) + "\n"
