"""What the text, the Markdown and the page all say: of a comparison, the
header's labels and values, the table's columns and cells, the effects'
groups and the answer's sections; of an across, its rows' names and details."""

from ..options import MARGIN
from ..programs.settings import BUILD, DESIGN, KIND, WORKLOAD
from ..terminal import visible
from ..units import minutes


# Fields shown only when the header has them.
OPTIONAL_HEADER_FIELDS = ("compiler_i686", "compiler_win32", "compiler_win64", "allowed_processors", "machine_lock",
                          "folder_lock", "wine", "measured_on", "imported_from", "cpu_note", "extended",
                          "start_and_exit")
HEADER_FIELDS = (
    ("cpu_model", "CPU"), ("logical_processors", "logical processors"),
    ("allowed_processors", "processors this comparison may use"), ("cpus", "--cpus"),
    ("kernel", "kernel"), ("arch", "build"), ("compiler", "compiler"), ("compiler_i686", "32-bit compiler"),
    ("compiler_win32", "Windows 32-bit compiler"), ("compiler_win64", "Windows 64-bit compiler"),
    ("wine", "Windows programs run under"), ("flags", "flags"), ("boost", "Boost"),
    ("git_commit", "commit"), ("date", "date"), ("busy_before", "processors busy with other work before the first run"),
    ("steal_share", "steal (the hypervisor's share of the processors' time), median of the runs"),
    ("other_work_share", "other work's share of the processors' time during the runs, median"),
    ("runs", "runs"), ("warmup", "warm-up runs"),
    ("start_and_exit", "a printed time may fall short of its run by"), ("layout", "layout"),
    ("containment", "processes a run starts kept by"), ("output", "standard output"),
    ("quiet", "waiting for quiet"), ("machine_lock", "machine-wide lock"), ("folder_lock", "folder lock"),
    ("measured_on", "measured on"), ("imported_from", "imported from"), ("cpu_note", "CPU times"),
    ("extended", "runs added"),
)
# The programs' table: each column's heading, and whether it holds figures, aligned to the right.
COLUMN_TABLE = (("deliverable", False), ("build", False), ("kind", False), ("yield", False), ("N", False),
                ("pad", False), ("median s", True), ("95% CI s", True), ("+-", True), ("ns/meal", True),
                ("ratio", True), ("ratio 95% CI", True), ("finish spread", True), ("cpu s", True), ("ctx sw", True),
                ("peak KiB", True), ("runs", False))
COLUMNS = tuple(name for name, _ in COLUMN_TABLE)
FIGURES = frozenset(name for name, right in COLUMN_TABLE if right)
SHARES = ("busy_before", "steal_share", "other_work_share")


def without_interval(rows):
    """What a chart's caption says of the programs it draws no interval for
    (too few valid runs), or nothing."""
    measured = [r for r in rows if r.times]
    bare = sum(1 for r in measured if r.median_ci is None)
    if not bare:
        return ""
    if bare == len(measured):
        return "; no whiskers: every program has fewer than 6 valid runs, too few for an interval"
    return f"; {bare} of the {len(measured)} programs have fewer than 6 valid runs, too few for an interval, and no whiskers"


def _num(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def _interval(ci, digits=3, suffix=""):
    return "-" if ci is None else f"{ci[0]:.{digits}f}-{ci[1]:.{digits}f}{suffix}"


def _spread(row):
    if row.finish_spread is None:
        return "-"
    ci = row.finish_spread_ci
    return f"{row.finish_spread:.2f}" + ("" if ci is None else f" [{ci[0]:.2f}-{ci[1]:.2f}]")


def table_rows(rows):
    """Each program's cells: {column: text}, in the order of COLUMNS."""
    out = []
    for row in rows:
        d = row.deliverable
        failures = "; ".join(sorted(set(row.failures))) if row.failures else ""
        out.append(dict(zip(COLUMNS, [
            d.name, d.arch, d.lock_kind, "yes" if d.yield_between_attempts else "no", str(d.philosopher_count),
            "yes" if d.chopstick_padding else "no", _num(row.median),
            _interval(row.median_ci) if row.times else "-",
            "-" if row.half_width is None else f"{100 * row.half_width:.1f}%",
            _num(row.ns_per_meal, 1),
            "-" if row.ratio is None else f"{row.ratio:.2f}x",
            _interval(row.ratio_ci, 2, "x"),
            _spread(row),
            _num(row.cpu_seconds, 2),
            "-" if row.context_switches is None else f"{row.context_switches:.0f}",
            "-" if row.max_rss_kib is None else f"{row.max_rss_kib:.0f}",
            f"{len(row.times)}/{len(row.times) + len(row.failures)}"
            + (f" ({row.under_load} under load)" if row.under_load else "")
            + (f" INVALID: {failures}" if failures else ""),
        ], strict=True)))
    return out


def ran_lines(c):
    """Under --until effects, how often each program ran and why: those left
    out of passes by name, the rest in a count; [] where none was left out."""
    if not c.ran:
        return []
    last = max(r.index for r in c.runs)
    lines = [f"{visible(r.label)}: {r.passes} of {last} passes, {r.why}" for r in c.ran if r.left_out_of]
    rest = sum(1 for r in c.ran if not r.left_out_of)
    if rest:
        lines.append(f"the other {rest} program{'s' if rest != 1 else ''} were left out of no pass")
    return lines


RAN_TITLE = "Runs where they tell (each pass runs the programs of the effects still open)"


def effects_explained(c):
    """What an effect's figure is, what its interval is, and what its pairs' spread is, in a sentence."""
    margin = c.effects[0].margin if c.effects else 0
    same = f"; within ±{100 * margin:g}% either way, the same" if margin else ""
    return ("time per meal, the other settings held fixed: the geometric mean of the pair ratios, with its 95% "
            f"interval from the runs' noise{same}; then how far its pairs' own ratios spread, each pair clearly "
            "faster or slower by its own interval")


def margin_of(c):
    return c.effects[0].margin if c.effects else MARGIN


# The effects' groups, in the order they are shown, and their headings.
EFFECT_GROUPS = ((DESIGN, "design settings"), (KIND, "lock kinds"),
                 (WORKLOAD, "workload (the philosopher count: the table's size, not a choice)"), (BUILD, "builds"))


def effect_groups(effects):
    """[(heading, [Effect, ...]), ...]: the effects told apart by what their setting is."""
    return [(title, mine) for group, title in EFFECT_GROUPS if (mine := [e for e in effects if e.group == group])]


def answer_sections(c):
    """The answer first, as [(heading, [line, ...]), ...]: the lock kinds
    ranked, each design setting ranked, and the kinds at each philosopher count."""
    a = c.answer
    if not a.kinds.standings:
        return []
    m = f"±{100 * margin_of(c):g}%"
    sections = [(f"Lock kinds, fastest first (time per meal against the fastest, [95% interval], within {m} the "
                 "same)", [a.kinds.said()])]
    if a.design:
        sections.append(("Design settings, the faster first", [f"{r.title}: {r.said()}" for r in a.design]))
    if a.by_count:
        sections.append(("Workload: the lock kinds at each philosopher count (the table's size, not a choice)",
                         [f"{r.count} philosophers: {r.said()}" for r in a.by_count] + [a.holds()]))
    return sections


def baseline_line(baseline):
    return f"ratio: median time against {baseline or '-'} (above 1 is slower); intervals are 95%"


def shown_fields(header):
    return [(k, label) for k, label in HEADER_FIELDS if k not in OPTIONAL_HEADER_FIELDS or header.get(k)]


def quiet_line(quiet):
    """The header's line about waiting for quiet and making runs again."""
    if not quiet:
        return "none (--as-it-comes): runs measured as the machine came"
    if isinstance(quiet, str):
        return quiet
    line = (f"runs wait until other work is at most {100 * quiet['below']:.0f}% of their processors (up to "
            f"{quiet['wait_limit']:g} s); {quiet['waits']} waited, {minutes(quiet['waited_seconds'])} in all")
    if quiet["wait_limit_reached"]:
        line += f", {quiet['wait_limit_reached']} of them until the limit"
    line += (f"; {quiet['made_again']} made again (other work or steal above it while they ran); "
             f"{quiet['under_load']} count although measured under load")
    return line


def header_value(header, key):
    value = header.get(key)
    if key in SHARES and isinstance(value, (int, float)):
        return f"{100 * value:.0f}%"
    if key == "quiet":
        return quiet_line(value)
    # What the machine could not tell (an imported comparison's shares and
    # the like) is said so, not shown as an empty value; what a folder from
    # elsewhere says is shown, its control characters never obeyed.
    return "not known" if value is None or value == "" else visible(value)


# An across's rows.
MEAN, ANOTHER = "the mean over these setups", "another setup would show"


def _repeats(row):
    if row.repeat_spread is None:
        return "1 comparison"
    return (f"{row.repeats} repeats, {100 * row.repeat_spread:.1f}% apart"
            + (", widened by them" if row.widened else ""))


def across_detail(row):
    return f"{row.pairs} pair{'s' if row.pairs != 1 else ''}, {_repeats(row)}; {row.settling}"
