"""The comparison as text: header, table, effects and warnings, for the
terminal and as Markdown."""

from ..analysis.stats import MIN_RUNS_FOR_INTERVAL
from ..analysis.summary import PRECISION_TARGET, pass_drift
from ..measuring.passes import fitting_budget
from ..output import visible
from ..programs.builds import WINDOWS_ARCHES
from ..units import minutes

# Fields shown only when the header has them.
OPTIONAL_HEADER_FIELDS = ("compiler_i686", "compiler_win32", "compiler_win64", "allowed_processors", "machine_lock",
                          "folder_lock", "wine", "measured_on", "imported_from", "cpu_note", "extended")
HEADER_FIELDS = (
    ("cpu_model", "CPU"), ("logical_processors", "logical processors"),
    ("allowed_processors", "processors this comparison may use"), ("cpus", "--cpus"),
    ("kernel", "kernel"), ("arch", "build"), ("compiler", "compiler"), ("compiler_i686", "32-bit compiler"),
    ("compiler_win32", "Windows 32-bit compiler"), ("compiler_win64", "Windows 64-bit compiler"),
    ("wine", "Windows programs run under"), ("flags", "flags"), ("boost", "Boost"),
    ("git_commit", "commit"), ("date", "date"), ("busy_before", "processors busy with other work before the first run"),
    ("steal_share", "steal (the hypervisor's share of the processors' time), median of the runs"),
    ("other_work_share", "other work's share of the processors' time during the runs, median"),
    ("runs", "runs"), ("warmup", "warm-up runs"), ("layout", "layout"),
    ("containment", "processes a run starts kept by"), ("output", "standard output"),
    ("quiet", "waiting for quiet"), ("machine_lock", "machine-wide lock"), ("folder_lock", "folder lock"),
    ("measured_on", "measured on"), ("imported_from", "imported from"), ("cpu_note", "CPU times"),
    ("extended", "runs added"),
)

COLUMNS = ("deliverable", "build", "kind", "yield", "N", "pad", "median s", "95% CI s", "+-", "ns/meal", "ratio",
           "ratio 95% CI", "finish spread", "cpu s", "ctx sw", "peak KiB", "runs")
RIGHT = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}

BUSY = 0.10          # share of the processors busy with other work worth a warning
STEAL = 0.05         # a run's steal share worth a warning
OTHER_WORK = 0.10    # a run's other work share worth a warning
SHARES = ("busy_before", "steal_share", "other_work_share")
DRIFT_P = 0.01       # a rank correlation this unlikely by chance ...
DRIFT_CHANGE = 0.02  # ... and at least this large a change between the first and last passes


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
    out = []
    for row in rows:
        d = row.deliverable
        failures = "; ".join(sorted(set(row.failures))) if row.failures else ""
        out.append([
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
        ])
    return out


def effect_line(e):
    if not e.pairs:
        return f"{e.name}: not measured"
    interval = "" if e.ci_low is None else f" [{e.ci_low:.3f}x, {e.ci_high:.3f}x]"
    return (f"{e.name}: {e.ratio:.3f}x{interval} {e.verdict}; {e.pairs} pairs, {e.faster_pairs} faster, "
            f"{e.slower_pairs} slower, {e.smallest:.3f}x to {e.largest:.3f}x"
            + (f"; {e.settling}" if e.settling else ""))


def _names(rows, limit=4, figure=None):
    shown = ", ".join(r.deliverable.label + (f" {figure(r)}" if figure else "") for r in rows[:limit])
    return shown + (f" and {len(rows) - limit} more" if len(rows) > limit else "")


def more_runs_advice(header, partial=False, for_interval=False):
    """How to get more runs, for the way this comparison was made."""
    if partial and header.get("resume_hint"):
        return f"go on with: {header['resume_hint']}"
    if header.get("until") == "effects" and not for_interval:
        return "--until medians runs until every median is within +-5%"
    if header.get("imported_from"):
        least = f" (at least {MIN_RUNS_FOR_INTERVAL} give an interval)" if for_interval else ""
        return f"run forkbench.cmd on that machine with more passes{least}, then import again"
    if header.get("fixed_runs"):
        least = f" (at least {MIN_RUNS_FOR_INTERVAL} give an interval)" if for_interval else ""
        extend = f"; add them with: {header['extend_runs_hint']}" if header.get("extend_runs_hint") else ""
        return f"raise --runs{least}, or leave it out to run until every median is precise{extend}"
    if header.get("stopped_by_budget"):
        return f"add runs with: {header['extend_hint']}" if header.get("extend_hint") else "raise --budget"
    if header.get("extend_hint"):
        return f"add runs with: {header['extend_hint']}"
    return "run the comparison again"


def quiet_warnings(rows, quiet):
    """What waiting and making runs again could not avoid."""
    if not isinstance(quiet, dict):
        return []
    notes = []
    loaded = sorted((r for r in rows if r.under_load), key=lambda r: -r.under_load)
    counted = quiet.get("counted") or 0
    if counted and quiet["under_load"] * 2 > counted:
        notes.append(f"the machine never became quiet: {quiet['under_load']} of {counted} runs count although other "
                     f"work or steal took more than {100 * quiet['below']:.0f}% of their processors on every try; "
                     "these figures are measured under load")
    elif loaded:
        notes.append(f"{quiet['under_load']} runs count although measured under load (spoiled on every try), in "
                     f"{_names(loaded, figure=lambda r: f'({r.under_load})')}: their times include a busier machine")
    if quiet.get("spoiled_by_steal") and quiet["spoiled_by_steal"] * 2 >= (quiet["made_again"] + quiet["under_load"]):
        notes.append("steal, not other work, spoiled most of the runs made again: the hypervisor's other guests "
                     "cannot be waited out from here; a dedicated host, or fewer processors with --cpus, helps")
    return notes


def warnings(rows, header, runs=(), partial=False):
    notes = []
    if partial:
        notes.append("interrupted: these figures cover only the runs that finished")
    measured = [r for r in rows if r.times]
    few = [r for r in measured if len(r.times) < MIN_RUNS_FOR_INTERVAL]
    if few:
        notes.append(f"{len(few)} of {len(rows)} deliverables have fewer than {MIN_RUNS_FOR_INTERVAL} valid runs, "
                     f"too few for an interval ({_names(few)}); " + more_runs_advice(header, partial, for_interval=True))
    vague = sorted((r for r in measured if r.half_width is not None and not r.precise),
                   key=lambda r: -r.half_width)
    if vague:
        reason = ("the comparison was stopped" if partial else
                  "the budget ran out" if header.get("stopped_by_budget") else "the runs were too few")
        notes.append(f"{len(vague)} of {len(rows)} deliverables did not reach +-{100 * PRECISION_TARGET:.0f}% "
                     f"before {reason} ({_names(vague, figure=lambda r: f'+-{100 * r.half_width:.0f}%')}); "
                     "trust their ratios less, or " + more_runs_advice(header, partial))
    drift = pass_drift(runs, rows)
    if drift and drift[1] < DRIFT_P and abs(drift[2]) >= DRIFT_CHANGE:
        way = "slower" if drift[2] > 0 else "faster"
        notes.append(f"the passes drift: later passes ran {abs(100 * drift[2]):.1f}% {way} than the first "
                     f"(rank correlation {drift[0]:.2f}, p={drift[1]:.1g}); the machine changed during the "
                     "comparison, so add --warmup or rerun on a quieter machine")
    if (header.get("busy_before") or 0) > BUSY:
        notes.append(f"{100 * header['busy_before']:.0f}% of the processors' time went to other work just before "
                     "the first run: it may have slowed some runs")
    governor = header.get("governor")
    if governor and governor != "performance":
        notes.append(f"CPU frequency governor is '{governor}', not 'performance': clock speed may drift")
    used = header.get("processors_used") or 0
    most = max((r.deliverable.philosopher_count for r in rows), default=0)
    if used and most > used:
        notes.append(f"{used} processors for up to {most} philosophers: threads share cores, "
                     "so times include time-slicing")
    for field, limit, what in (("steal_share", STEAL, "the hypervisor took (steal)"),
                               ("other_work_share", OTHER_WORK, "other work took")):
        touched = [r for r in runs if r.outcome is not None and (getattr(r.outcome, field, None) or 0) > limit]
        if touched:
            by = {}
            for r in touched:
                by[r.deliverable.label] = by.get(r.deliverable.label, 0) + 1
            most = sorted(by, key=lambda k: (-by[k], k))[:3]
            notes.append(f"{what} more than {100 * limit:.0f}% of the processors' time in {len(touched)} of "
                         f"{len(runs)} runs, most in {', '.join(f'{k} ({by[k]})' for k in most)}: their times "
                         "include a slower machine")
    if header.get("first_passes_need"):
        need = header["first_passes_need"]
        notes.append(f"the budget ({minutes(header.get('budget') or 0)}) was less than the first passes need "
                     f"(about {need / 60:.1f} min), so the comparison stopped at the budget with fewer runs; "
                     f"--budget {fitting_budget(need)} fits them")
    notes += quiet_warnings(rows, header.get("quiet"))
    repeats = header.get("clock_step_repeats") or 0
    if repeats:
        notes.append(f"{repeats} run{'s were' if repeats > 1 else ' was'} made again because the system clock "
                     f"moved during {'them' if repeats > 1 else 'it'}: the programs time themselves on it")
    if header.get("extended"):
        notes.append(f"runs were added to this comparison at {header['resumed']}; its runs before and after "
                     "are pooled")
    elif header.get("resumed"):
        notes.append(f"this comparison was cut and resumed at {header['resumed']}; its runs before and after "
                     "the cut are pooled")
    untimed = [r for r in measured if r.deliverable.arch in WINDOWS_ARCHES and not r.finish_spreads]
    if untimed:
        notes.append(f"the {len(untimed)} Windows programs' lines came through a pipe, which hands them over only "
                     "at the end (under Wine a terminal would be a console of Wine's own), so when each of their "
                     "philosophers finished is not known: they have no finish spread and no fairness chart")
    if header.get("layout", "").startswith("randomisation could not"):
        notes.append("address-space randomisation could not be turned off, so where the chopsticks lie "
                     "varies by chance from run to run; packed (_nopad) programs vary more")
    return notes


def _aligned(table):
    widths = [max(len(r[i]) for r in table) for i in range(len(COLUMNS))]
    lines = []
    for n, r in enumerate(table):
        cells = [c.rjust(widths[i]) if i in RIGHT else c.ljust(widths[i]) for i, c in enumerate(r)]
        lines.append("  ".join(cells).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines


def _baseline_line(baseline):
    return f"ratio: median time against {baseline or '-'} (above 1 is slower); intervals are 95%"


def _shown_fields(header):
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


def terminal_report(header, rows, baseline, effects, runs=(), partial=False):
    lines = ["forkbench comparison" + (" (PARTIAL)" if partial else "")]
    for key, label in _shown_fields(header):
        lines.append(f"  {label}: {header_value(header, key)}")
    lines.append("  " + _baseline_line(baseline))
    lines.append("")
    body = table_rows(rows)
    aligned = _aligned([list(COLUMNS)] + body)
    lines.extend(aligned[:2])
    for n, r in enumerate(body):
        if n and r[2] != body[n - 1][2]:
            lines.append("")  # a gap between lock kinds
        lines.append(aligned[n + 2])
    lines.append("")
    lines.append("Effects (time per meal, geometric mean of the pair ratios with its 95% interval; "
                 "the other settings held fixed):")
    lines.extend("  " + effect_line(e) for e in effects)
    if header.get("windows_note"):
        lines.append("")
        lines.append("note: " + header["windows_note"])
    notes = warnings(rows, header, runs, partial)
    if notes:
        lines.append("")
        lines.extend("warning: " + n for n in notes)
    return "\n".join(lines)


def markdown_report(header, rows, baseline, effects, runs=(), partial=False, charts=()):
    lines = ["# forkbench comparison" + (" (partial)" if partial else ""), ""]
    for key, label in _shown_fields(header):
        lines.append(f"- {label}: {header_value(header, key)}")
    lines.append(f"- {_baseline_line(baseline)}")
    lines.append("")
    lines.append("| " + " | ".join(COLUMNS) + " |")
    lines.append("|" + "|".join("---:" if i in RIGHT else "---" for i in range(len(COLUMNS))) + "|")
    for r in table_rows(rows):
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")
    lines.append("")
    lines.append("| effect (time per meal) | ratio | 95% CI | verdict | pairs | faster | slower | pair range "
                 "| settled |")
    lines.append("|---|---:|---:|---|---:|---:|---:|---:|---|")
    for e in effects:
        if not e.pairs:
            lines.append(f"| {e.name} | - | - | not measured | 0 | - | - | - | - |")
            continue
        ci = "-" if e.ci_low is None else f"{e.ci_low:.3f}x-{e.ci_high:.3f}x"
        lines.append(f"| {e.name} | {e.ratio:.3f}x | {ci} | {e.verdict} | {e.pairs} | {e.faster_pairs} | "
                     f"{e.slower_pairs} | {e.smallest:.3f}x-{e.largest:.3f}x | {e.settling or '-'} |")
    if header.get("windows_note"):
        lines.append("")
        lines.append(f"> note: {header['windows_note']}")
    notes = warnings(rows, header, runs, partial)
    if notes:
        lines.append("")
        lines.extend(f"> warning: {n}" for n in notes)
    for name, alt in charts:
        lines += ["", f"![{alt}]({name})"]
    return "\n".join(lines) + "\n"
