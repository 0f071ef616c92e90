"""The answers written as Markdown: a comparison's results.md, its table
whole and its effects with their pairs' spread, and an across's across.md."""

from ..analysis.verdict_words import words
from .report import across_report
from .words import (COLUMNS, FIGURES, RAN_TITLE, answer_sections, baseline_line, effect_groups, effects_explained,
                    header_value, ran_lines, shown_fields)


def markdown_report(c, charts=()):
    """results.md of a comparison, with the charts named as (file, what it shows)."""
    header = c.header
    lines = ["# forkbench comparison" + (" (partial)" if c.partial else ""), ""]
    for title, said in answer_sections(c):
        lines += [f"**{title}:**", ""] + [f"- {line}" for line in said] + [""]
    for key, label in shown_fields(header):
        lines.append(f"- {label}: {header_value(header, key)}")
    lines.append(f"- {baseline_line(c.baseline)}")
    lines.append("")
    lines.append("| " + " | ".join(COLUMNS) + " |")
    lines.append("|" + "|".join("---:" if name in FIGURES else "---" for name in COLUMNS) + "|")
    for r in c.table:
        lines.append("| " + " | ".join(r[name].replace("|", "\\|") for name in COLUMNS) + " |")
    lines.append("")
    lines.append(f"Effects ({effects_explained(c)}):")
    for title, mine in effect_groups(c.effects):
        lines += ["", f"### {title[0].upper()}{title[1:]}", ""]
        lines.append("| effect | ratio | 95% CI (runs' noise) | verdict | pairs | pair range | clearly faster pairs "
                     "| clearly slower pairs | settled |")
        lines.append("|---|---:|---:|---|---:|---:|---:|---:|---|")
        for e in mine:
            if not e.pairs:
                lines.append(f"| {e.name} | - | - | {words(e.verdict)} | 0 | - | - | - | - |")
                continue
            ci = "-" if e.ci_low is None else f"{e.ci_low:.3f}x-{e.ci_high:.3f}x"
            lines.append(f"| {e.name} | {e.ratio:.3f}x | {ci} | {words(e.verdict)} | {e.pairs} | "
                         f"{e.smallest:.3f}x-{e.largest:.3f}x | {e.clearly_faster} | {e.clearly_slower} | "
                         f"{e.settling or '-'} |")
    if c.ran:
        lines += ["", f"**{RAN_TITLE}:**", ""] + [f"- {line}" for line in ran_lines(c)]
    if header.get("windows_note"):
        lines.append("")
        lines.append(f"> note: {header['windows_note']}")
    if c.notes:
        lines.append("")
        lines.extend(f"> warning: {n}" for n in c.notes)
    for name, alt in charts:
        lines += ["", f"![{alt}]({name})"]
    return "\n".join(lines) + "\n"


def across_markdown(a):
    """across.md: the lines the across printed."""
    return "```\n" + "\n".join(across_report(a)) + "\n```\n"
