"""./forkbench across DIR DIR...: which effects hold on every setup, and which
depend on it (pooling.py, setups.py), read from the folders' results and written as a
report, CSV, JSON and a forest chart."""

import datetime
import os
import statistics
from dataclasses import dataclass, field

from .. import RunnerError, plain, values
from ..analysis.pooling import PREDICT_FROM
from ..analysis.setups import SETUP_FIELDS, analyse
from ..analysis.verdict import decided
from ..analysis.verdict_words import words
from ..measuring.filelocks import folder_busy
from ..options import MARGIN, fits
from ..ownfiles import check_links, read_json
from ..programs.builds import BY_ARCH, DEFAULT
from ..programs.settings import ARCH
from ..reporting.export import PAGE, Drawings, ResultFile, others, png, write_csv, write_json, write_outputs, write_text
from ..reporting.finish import files_line
from ..terminal import say, visible
from ..writing import check_output_folder, make_output_folder


@dataclass
class Folder:
    """One build of a comparison's folder: a folder of several builds is a
    setup for each, as the kinds' standing is the platform's."""
    path: str
    header: dict
    partial: bool
    per_meal: dict          # (kind, yield, count, padding, arch) -> ns per meal
    programs: dict          # program name -> ns per meal
    kinds: list             # (lock_kind, role) in the table's order
    timed: dict             # (kind, yield, count, padding, arch) -> {pass: ns per meal} of the valid runs
    margin: float           # what the comparison judged the same within
    arch: str = DEFAULT.arch
    of_several: bool = False  # its folder holds other builds too
    kind: str = None          # what its machine is, where a fleet says it: pooled by that, not by machine id

    @property
    def name(self):
        shown = os.path.basename(os.path.normpath(self.path))
        return f"{shown} ({self.arch})" if self.of_several else shown

    @property
    def setup(self):
        h = self.header
        cpus = h.get("cpus") or "all"
        if cpus == "all":
            processors = h.get("allowed_processors") or f"all {h.get('logical_processors', '?')}"
        else:
            processors = cpus
        build = BY_ARCH.get(self.arch)
        platform = h.get("measured_on") or ("Wine " + h["wine"] if h.get("wine") and build and build.wine
                                            else "Linux")
        return (self.kind or h.get("machine", "?"), str(processors), self.arch, platform)


def _settings(row, kind):
    """A record's program settings and build, checked."""
    return (kind, row["yield_between_attempts"] is True or row["yield_between_attempts"] == "on",
            values.count(row["philosopher_count"], "philosopher_count", low=1, high=values.MAX_PHILOSOPHERS,
                         optional=False),
            values.count(row["chopstick_padding"], "chopstick_padding", high=1 << 20, optional=False),
            values.text(row.get("arch", DEFAULT.arch), "arch", limit=32))


def _kind(value):
    """A lock kind's name as read, made visible at once: it names effects in the
    terminal, the files and the chart, and a folder's text never steers a terminal."""
    return visible(values.text(value, "lock_kind", limit=64), one_line=True)


def _timed(runs):
    """(settings and build) -> {pass: ns per meal} of the valid runs, as a
    comparison reads its own."""
    if not isinstance(runs, list):
        raise values.Bad("its runs are not a list")
    if len(runs) > values.MAX_RUNS * values.MAX_PROGRAMS // 10:
        raise values.Bad("it holds more runs than any comparison makes")
    timed = {}
    for run in runs:
        if not isinstance(run, dict):
            raise values.Bad("a run is not a record")
        if run.get("valid") is not True:
            continue
        settings = _settings(run, _kind(run["lock_kind"]))
        index = values.count(run["pass"], "pass", low=1, high=values.MAX_RUNS, optional=False)
        timed.setdefault(settings, {})[index] = values.number(run["ns_per_meal"], "a run's ns_per_meal",
                                                              above=True, high=1e12, optional=False)
    return timed


def load_folder(path):
    """The folder's builds, a Folder each."""
    check_links(path)
    results = os.path.join(path, "results.json")
    if not os.path.lexists(results):
        busy = folder_busy(path)
        if busy:
            raise RunnerError(f"{busy}; it has no results until it ends")
        if os.path.exists(os.path.join(path, "scale.json")):
            raise RunnerError(f"{path} holds a scale run; across compares folders that './forkbench compare' wrote")
        raise RunnerError(f"{path} is not a result folder of './forkbench compare' (no results.json)")
    doc = read_json(results)
    try:
        if not isinstance(doc, dict) or not isinstance(doc.get("summary"), list) \
                or not isinstance(doc.get("header"), dict):
            raise values.Bad("it has no summary or no header")
        if len(doc["summary"]) > values.MAX_PROGRAMS:
            raise values.Bad(f"it holds more than {values.MAX_PROGRAMS} programs")
        per_meal, programs, kinds = {}, {}, []
        for row in doc["summary"]:
            if not isinstance(row, dict):
                raise values.Bad("a row of its summary is not a record")
            kind = _kind(row["lock_kind"])
            role = values.text(row.get("lock_role") or "program", "lock_role", limit=64)
            if (kind, role) not in kinds:
                kinds.append((kind, role))
            if row.get("ns_per_meal") is None:
                continue
            ns = values.number(row["ns_per_meal"], f"{row.get('deliverable')}'s ns_per_meal", above=True,
                               high=1e12, optional=False)
            settings = _settings(row, kind)
            per_meal[settings] = ns
            programs[(values.text(row["deliverable"], "deliverable", limit=100), settings[ARCH.index])] = ns
        timed = _timed(doc.get("runs", []))
        margin = doc["header"].get("margin")
        if margin is None or not fits("margin", margin):
            margin = MARGIN   # a folder from before the margin, as compare reads it
    except (KeyError, values.Bad) as e:
        why = f": {visible(str(e))}" if isinstance(e, values.Bad) else ""
        raise RunnerError(f"{results} is damaged or not a comparison's results{why}") from None
    if per_meal and not timed:
        raise RunnerError(f"{results} lists medians but no valid runs; across judges each effect from the runs, "
                          "as compare does: give the folder that compare wrote")
    arches = sorted({s[ARCH.index] for s in per_meal}, key=lambda a: (a not in BY_ARCH, a)) or [DEFAULT.arch]
    return [Folder(path, values.header(doc["header"]), doc.get("partial") is True,
                   {s: v for s, v in per_meal.items() if s[ARCH.index] == arch},
                   {name: v for (name, a), v in programs.items() if a == arch}, kinds,
                   {s: v for s, v in timed.items() if s[ARCH.index] == arch}, margin, arch, len(arches) > 1)
            for arch in arches]


def _x(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}x"


def _interval(low, high):
    return "-" if low is None else f"{low:.3f}x-{high:.3f}x"


def _repeats(row):
    if row.repeat_spread is None:
        return "1 comparison"
    return (f"{row.repeats} repeats, {100 * row.repeat_spread:.1f}% apart"
            + (", widened by them" if row.widened else ""))


def _detail(row):
    return f"{row.pairs} pair{'s' if row.pairs != 1 else ''}, {_repeats(row)}; {row.settling}"


MEAN, ANOTHER = "the mean over these setups", "another setup would show"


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
                         f"{_interval(row.ci_low, row.ci_high):>17}  {words(row.verdict):<30} {_detail(row)}")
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


def program_table(folders, setups):
    """label -> [ns per meal of each setup (geometric mean of its repeats), or None]."""
    labels = []
    for f in folders:
        labels += [p for p in f.programs if p not in labels]
    table = {}
    for label in labels:
        cells = []
        for setup in setups:
            values = [f.programs[label] for f in folders if f.setup == setup and label in f.programs]
            cells.append(statistics.geometric_mean(values) if values else None)
        if cells[0] is not None and sum(c is not None for c in cells) >= 2:
            table[label] = cells  # only what the first setup and another one ran
    return table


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


CSV_FIELDS = ("effect", "setup", "setup_name", "ratio", "ci_low", "ci_high", "verdict", "mean_verdict", "settling",
              "pairs", "repeats", "repeat_spread", "widened", "predicted_low", "predicted_high", "tau", "i_squared", "margin")


def records(names, found):
    out = []
    for e in found:
        for row in e.rows:
            out.append({"effect": e.name, "setup": row.setup + 1, "setup_name": names[row.setup], "ratio": row.ratio,
                        "ci_low": row.ci_low, "ci_high": row.ci_high, "verdict": words(row.verdict),
                        "mean_verdict": None,
                        "settling": row.settling, "pairs": row.pairs, "repeats": row.repeats,
                        "repeat_spread": row.repeat_spread, "widened": row.widened, "predicted_low": None,
                        "predicted_high": None, "tau": None, "i_squared": None, "margin": e.margin})
        out.append({"effect": e.name, "setup": "all", "setup_name": MEAN, "ratio": e.ratio,
                    "ci_low": e.ci_low, "ci_high": e.ci_high, "verdict": words(e.verdict),
                    "mean_verdict": words(e.mean_verdict) or None,
                    "settling": None,
                    "pairs": sum(r.pairs for r in e.rows), "repeats": sum(r.repeats for r in e.rows),
                    "repeat_spread": None, "widened": None, "predicted_low": e.predicted_low,
                    "predicted_high": e.predicted_high, "tau": e.tau, "i_squared": e.i_squared, "margin": e.margin})
    return out


@dataclass
class _Report:
    folders: list
    setups: list
    names: list
    found: list
    partial_effects: list
    lines: list
    rows: list
    programs: bool
    title: str
    left_out: list = ()  # comparisons of a fleet that did not finish, each with why
    drawings: Drawings = field(default_factory=Drawings, repr=False)

    def forest(self):
        from ..reporting.forest import forest_figure  # matplotlib, loaded when first needed
        return self.drawings.of("forest", lambda: forest_figure(self.names, self.found, self.title))

    def document(self):
        document = {"folders": [f.path for f in self.folders],
                    "setups": [dict(zip((k for k, _ in SETUP_FIELDS), s), name=n)
                               for s, n in zip(self.setups, self.names)],
                    "effects": self.rows,
                    "only_in_some": [{"effect": n, "folders": k, "of": m} for n, k, m in self.partial_effects],
                    "partial": [f.path for f in self.folders if f.partial]}
        if self.left_out:
            document["left_out"] = list(self.left_out)
        if self.programs:
            document["programs"] = dict(program_table(self.folders, self.setups))
        return document


OUTPUTS = (
    ResultFile("across.md", lambda p, r: write_text(p, "```\n" + "\n".join(r.lines) + "\n```\n")),
    ResultFile("across.csv", lambda p, r: write_csv(p, CSV_FIELDS, r.rows)),
    ResultFile("across.json", lambda p, r: write_json(p, r.document())),
    ResultFile("across.png", png(lambda r: r.forest())),
    ResultFile(PAGE, lambda p, r: _page(p, r)),  # _page is defined below
)


def _page(path, r):
    from ..reporting.page import effect_view, figure, on_one_scale, render
    effects = []
    for e in r.found:
        rows = [effect_view(f"setup {row.setup + 1}: {r.names[row.setup]}", row.ratio, row.ci_low, row.ci_high,
                            row.verdict, _detail(row)) for row in e.rows]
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
    write_text(path, render("across.html.j2", title=r.title, partial=False, setups=setups, effects=effects,
                            only_in_some=[f"{n} ({k} of {m})" for n, k, m in r.partial_effects],
                            partial_folders=[f.path for f in r.folders if f.partial], programs=programs,
                            setup_count=len(r.setups), figures=figures,
                            files=others(OUTPUTS, r)))


def run(args, context):
    """./forkbench across DIR DIR...: its report printed and written into a folder of its own."""
    if len(args.folders) < 2:
        raise RunnerError("across compares two or more result folders; give at least two")
    given = {}
    for p in args.folders:
        real = os.path.realpath(p)
        if real in given:
            raise RunnerError(f"{p} is given twice (as {given[real]} too); give each folder once")
        given[real] = p
    if args.out:
        check_output_folder(args.out, [o.name for o in OUTPUTS], "across.json")
    folders = [f for p in args.folders for f in load_folder(p)]
    kinds = getattr(args, "kinds", None) or {}
    for f in folders:
        f.kind = kinds.get(f.path)
    setups, names, found, partial_effects = analyse(folders)
    stamp = datetime.datetime.now(datetime.timezone.utc)
    lines = report_lines(folders, setups, names, found, partial_effects, args.programs)
    left_out = list(getattr(args, "left_out", None) or [])
    if left_out:
        lines.insert(1 + len(names), "  left out, not finished: " + ", ".join(left_out))
    report = _Report(folders, setups, names, found, partial_effects, lines, records(names, found), args.programs,
                     f"forkbench across {len(folders)} comparisons, {stamp.strftime('%Y-%m-%d %H:%M UTC')}",
                     left_out)
    folder = args.out or os.path.join(context.results_root, "across-" + stamp.strftime("%Y%m%dT%H%M%SZ"))
    try:
        make_output_folder(folder)
        files = write_outputs(folder, OUTPUTS, report)
    except OSError as e:
        raise RunnerError(f"cannot write {folder}: {plain(e)}; give another --out") from None
    say(context.out, "\n".join(report.lines))
    say(context.out, files_line(folder, files))
    return 0
