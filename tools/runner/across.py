"""./forkbench across DIR DIR...: which effects hold on every setup, and which
depend on it. Folders of one setup (the same machine, processors and build)
are repeats of it and are pooled; different setups are combined by a
random-effects meta-analysis (statsmodels), which keeps the spread between
setups (tau, I-squared) apart from the uncertainty within each."""

import datetime
import json
import math
import os
import statistics
from dataclasses import dataclass, field

from . import RunnerError
from .builds import DEFAULT, program_label
from .effects import comparisons, pair_ratios
from .export import Output, write_csv, write_json, write_outputs, write_text
from .kinds import PALETTE, from_manifest
from .stats import CONFIDENCE, geometric_mean_ci, verdict

# What makes two folders the same setup, and how a setup is named by what differs.
SETUP_FIELDS = (("machine", "machine"), ("processors", "processors"), ("arch", "build"), ("platform", "platform"))


@dataclass
class Folder:
    path: str
    header: dict
    partial: bool
    per_meal: dict          # (kind, yield, count, padding, arch) -> ns per meal
    programs: dict          # label -> ns per meal
    kinds: list             # (lock_kind, role) in the table's order

    @property
    def setup(self):
        h = self.header
        cpus = h.get("cpus") or "all"
        if cpus == "all":
            processors = h.get("allowed_processors") or f"all {h.get('logical_processors', '?')}"
        else:
            processors = cpus
        platform = h.get("measured_on") or ("Wine " + h["wine"] if h.get("wine") else "Linux")
        return (h.get("machine", "?"), str(processors), h.get("arch", DEFAULT.arch), platform)


def load_folder(path):
    results = os.path.join(path, "results.json")
    if not os.path.exists(results):
        if os.path.exists(os.path.join(path, "scale.json")):
            raise RunnerError(f"{path} holds a scale run; across compares folders that './forkbench compare' wrote")
        raise RunnerError(f"{path} is not a result folder of './forkbench compare' (no results.json)")
    try:
        with open(results, encoding="utf-8") as f:
            doc = json.load(f)
        per_meal, programs, kinds = {}, {}, []
        for row in doc["summary"]:
            role = row.get("lock_role") or "program"
            if (row["lock_kind"], role) not in kinds:
                kinds.append((row["lock_kind"], role))
            if row.get("ns_per_meal") is None:
                continue
            settings = (row["lock_kind"], bool(row["yield_between_attempts"]), int(row["philosopher_count"]),
                        int(row["chopstick_padding"]), row.get("arch", DEFAULT.arch))
            per_meal[settings] = float(row["ns_per_meal"])
            label = program_label(row["deliverable"], settings[4])
            programs[label] = float(row["ns_per_meal"])
        return Folder(path, doc["header"], bool(doc.get("partial")), per_meal, programs, kinds)
    except (OSError, ValueError, KeyError, TypeError):
        raise RunnerError(f"{results} is damaged or not a comparison's results") from None


@dataclass
class SetupEffect:
    setup: int              # index into the setups
    ratio: float = None     # geometric mean of the pair ratios, repeats pooled per pair
    ci_low: float = None
    ci_high: float = None
    pairs: int = 0
    repeats: int = 0        # folders of this setup that have the effect
    repeat_spread: float = None  # sd of the repeats' log effects, as a share (None with one repeat)
    log_mean: float = None
    log_variance: float = None   # of log_mean, for the combination across setups

    @property
    def verdict(self):
        return verdict(self.ci_low, self.ci_high)


@dataclass
class Across:
    name: str
    rows: list = field(default_factory=list)   # SetupEffect per setup that has it
    ratio: float = None      # the pooled estimate across setups (random effects)
    ci_low: float = None
    ci_high: float = None
    tau: float = None        # between-setup spread of the log effect
    i_squared: float = None
    verdict: str = ""


def setup_effect(index, folders, ratios_by_folder):
    """One setup's estimate of an effect: per pair, the mean log ratio over
    the repeats that have it; then the t interval over the pairs."""
    by_pair = {}
    for ratios in ratios_by_folder:
        for pair, r in ratios.items():
            by_pair.setdefault(pair, []).append(math.log(r))
    logs = [statistics.fmean(v) for v in by_pair.values()]
    e = SetupEffect(index, pairs=len(logs), repeats=len(ratios_by_folder))
    e.ratio, e.ci_low, e.ci_high = geometric_mean_ci([math.exp(v) for v in logs])
    e.log_mean = statistics.fmean(logs)
    if len(logs) >= 2:
        e.log_variance = statistics.variance(logs) / len(logs)
    if len(ratios_by_folder) >= 2:
        per_repeat = [statistics.fmean(math.log(r) for r in ratios.values()) for ratios in ratios_by_folder]
        e.repeat_spread = math.exp(statistics.stdev(per_repeat)) - 1
    return e


def combine(rows):
    """(ratio, low, high, tau, I-squared) across setups by a random-effects
    meta-analysis (Paule-Mandel), or Nones where fewer than two setups have
    an interval."""
    usable = [r for r in rows if r.log_variance is not None]
    if len(usable) < 2:
        return None, None, None, None, None
    import numpy
    from statsmodels.stats.meta_analysis import combine_effects
    result = combine_effects(numpy.array([r.log_mean for r in usable]),
                             numpy.array([max(r.log_variance, 1e-12) for r in usable]),
                             method_re="iterated", alpha=1 - CONFIDENCE)
    pooled = result.summary_frame().loc["random effect"]
    tau2 = max(0.0, float(result.tau2))
    return (math.exp(pooled["eff"]), math.exp(pooled["ci_low"]), math.exp(pooled["ci_upp"]), math.sqrt(tau2),
            max(0.0, float(result.i2)))


def across_verdict(rows):
    signs = [(-1 if r.verdict == "faster" else 1) for r in rows if r.verdict in ("faster", "slower")]
    if not signs:
        return "no clear effect on the one setup that has it" if len(rows) == 1 else "no clear effect anywhere"
    if len(set(signs)) > 1:
        return "depends on the setup"
    way = "faster" if signs[0] < 0 else "slower"
    if len(rows) == 1:
        return f"holds on the one setup that has it ({way})"
    if len(signs) == len(rows):
        return f"holds on every setup ({way})"
    share = "most" if 2 * len(signs) > len(rows) else "some"
    return f"holds on {share}: {len(signs)} of {len(rows)} ({way}; the others unclear)"


def analyse(folders):
    """(setups, setup names, effects, effects only some folders have)."""
    setups = []
    for f in folders:
        if f.setup not in setups:
            setups.append(f.setup)
    names = setup_names(setups)
    kinds, seen = [], set()
    for f in folders:
        for kind in f.kinds:
            if kind not in seen:
                seen.add(kind)
                kinds.append(kind)
    table = from_manifest((name, role, "") for name, role in kinds)
    found, partial_effects = [], []
    for name, index, value, against, when in comparisons(list(table.values())):
        having = [(f, pair_ratios(f.per_meal, index, value, against)) for f in folders]
        having = [(f, r) for f, r in having if r]
        if not having:
            continue
        if len(having) < len(folders):
            partial_effects.append((name, len(having), len(folders)))
        effect = Across(name)
        for i, setup in enumerate(setups):
            mine = [r for f, r in having if f.setup == setup]
            if mine:
                effect.rows.append(setup_effect(i, folders, mine))
        effect.ratio, effect.ci_low, effect.ci_high, effect.tau, effect.i_squared = combine(effect.rows)
        effect.verdict = across_verdict(effect.rows)
        found.append(effect)
    if not any(len(e.rows) >= 1 for e in found):
        raise RunnerError("the folders share no effect: each needs programs that differ in one setting")
    return setups, names, found, partial_effects


def setup_names(setups):
    """Each setup named by the fields in which the setups differ."""
    differing = [i for i in range(len(SETUP_FIELDS)) if len({s[i] for s in setups}) > 1]
    names = []
    for s in setups:
        parts = [f"{SETUP_FIELDS[i][1]} {s[i]}" for i in differing]
        names.append(", ".join(parts) if parts else "one setup")
    return names


def _x(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}x"


def _interval(low, high):
    return "-" if low is None else f"{low:.3f}x-{high:.3f}x"


def report_lines(folders, setups, names, found, partial_effects, programs=False):
    lines = [f"forkbench across {len(folders)} comparisons, {len(setups)} setup{'s' if len(setups) != 1 else ''}"]
    for i, name in enumerate(names):
        mine = [f for f in folders if f.setup == setups[i]]
        lines.append(f"  setup {i + 1}: {name} ({len(mine)} comparison{'s' if len(mine) != 1 else ''}: "
                     + ", ".join(os.path.basename(os.path.normpath(f.path)) for f in mine) + ")")
    cut = [f for f in folders if f.partial]
    if cut:
        lines.append("  partial comparisons (cut before their end): "
                     + ", ".join(os.path.basename(os.path.normpath(f.path)) for f in cut))
    lines.append("  ratios: time per meal, geometric mean of the pair ratios, 95% intervals; across the setups a "
                 "random-effects combination (tau: the spread between setups, of the log ratio)")
    width = max([24] + [len(n) for n in names]) + 8
    for e in found:
        lines.append("")
        lines.append(f"{e.name}: {e.verdict}")
        for row in e.rows:
            repeats = f"{row.repeats} repeats, {100 * row.repeat_spread:.1f}% apart" if row.repeat_spread is not None \
                else f"{row.repeats} comparison"
            lines.append(f"  {'setup ' + str(row.setup + 1) + ': ' + names[row.setup]:<{width}} {_x(row.ratio):>8}  "
                         f"{_interval(row.ci_low, row.ci_high):>17}  {row.verdict:<20} {row.pairs:>3} pairs, {repeats}")
        if e.ratio is not None:
            lines.append(f"  {'across the setups':<{width}} {_x(e.ratio):>8}  {_interval(e.ci_low, e.ci_high):>17}  "
                         f"tau {e.tau:.3f}, I-squared {100 * e.i_squared:.0f}%")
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


CSV_FIELDS = ("effect", "setup", "setup_name", "ratio", "ci_low", "ci_high", "verdict", "pairs", "repeats",
              "repeat_spread", "tau", "i_squared")


def records(names, found):
    out = []
    for e in found:
        for row in e.rows:
            out.append({"effect": e.name, "setup": row.setup + 1, "setup_name": names[row.setup], "ratio": row.ratio,
                        "ci_low": row.ci_low, "ci_high": row.ci_high, "verdict": row.verdict, "pairs": row.pairs,
                        "repeats": row.repeats, "repeat_spread": row.repeat_spread, "tau": None,
                        "i_squared": None})
        out.append({"effect": e.name, "setup": "all", "setup_name": "across the setups", "ratio": e.ratio,
                    "ci_low": e.ci_low, "ci_high": e.ci_high, "verdict": e.verdict,
                    "pairs": sum(r.pairs for r in e.rows), "repeats": sum(r.repeats for r in e.rows),
                    "repeat_spread": None, "tau": e.tau, "i_squared": e.i_squared})
    return out


_NICE_RATIOS = (0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0, 3.0, 5.0, 10.0)


def forest(path, names, found, title):
    """A panel per effect: each setup's ratio with its interval, the pooled
    estimate below as a diamond, a line at 1.0."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    from .chart import save
    columns = min(4, len(found))
    rows = math.ceil(len(found) / columns)
    fig, axes = plt.subplots(rows, columns, squeeze=False, figsize=(4.6 * columns, 0.5 + (0.45 * len(names) + 1.6) * rows))
    fig.suptitle(title)
    for n, e in enumerate(found):
        ax = axes[n // columns][n % columns]
        ax.set_title(f"{e.name}\n{e.verdict}", fontsize=9)
        ys, labels = [], []
        for k, row in enumerate(e.rows):
            y = len(e.rows) - k
            colour = PALETTE[row.setup % len(PALETTE)]
            if row.ci_low is not None:
                ax.hlines(y, row.ci_low, row.ci_high, color=colour, linewidth=2)
            ax.plot([row.ratio], [y], "o", color=colour)
            ys.append(y)
            labels.append(f"setup {row.setup + 1}")
        if e.ratio is not None:
            ax.fill([e.ci_low, e.ratio, e.ci_high, e.ratio], [0, 0.25, 0, -0.25], color="black")
            ys.append(0)
            labels.append("pooled")
        ax.axvline(1.0, color="grey", linestyle="--", linewidth=1)
        ax.set_xscale("log")
        low, high = ax.get_xlim()
        ticks = [t for t in _NICE_RATIOS if low <= t <= high] or [1.0]
        while len(ticks) > 5:  # thinned, keeping 1x
            ticks = [t for i, t in enumerate(ticks) if i % 2 == 0 or t == 1.0]
        ax.set_xticks(ticks, [f"{t:g}x" for t in ticks])
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_yticks(ys, labels, fontsize=8)
        ax.set_ylim(-0.8, len(e.rows) + 0.8)
        ax.tick_params(axis="x", labelsize=8)
    for n in range(len(found), rows * columns):
        axes[n // columns][n % columns].axis("off")
    handles = [plt.Line2D([], [], color=PALETTE[i % len(PALETTE)], marker="o", linewidth=2) for i in range(len(names))]
    fig.legend(handles, [f"setup {i + 1}: {name}" for i, name in enumerate(names)], loc="lower center",
               ncol=min(3, len(names)), fontsize=8)
    fig.text(0.01, 0.005, "time per meal, ratio (log scale); lower is faster", fontsize=8)
    fig.tight_layout(rect=(0, 0.08, 1, 0.95))
    save(fig, path)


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

    def document(self):
        document = {"folders": [f.path for f in self.folders],
                    "setups": [dict(zip((k for k, _ in SETUP_FIELDS), s), name=n)
                               for s, n in zip(self.setups, self.names)],
                    "effects": self.rows,
                    "only_in_some": [{"effect": n, "folders": k, "of": m} for n, k, m in self.partial_effects],
                    "partial": [f.path for f in self.folders if f.partial]}
        if self.programs:
            document["programs"] = dict(program_table(self.folders, self.setups))
        return document


OUTPUTS = (
    Output("across.md", lambda p, r: write_text(p, "```\n" + "\n".join(r.lines) + "\n```\n")),
    Output("across.csv", lambda p, r: write_csv(p, CSV_FIELDS, r.rows)),
    Output("across.json", lambda p, r: write_json(p, r.document())),
    Output("across.png", lambda p, r: forest(p, r.names, r.found, r.title)),
)


def run(args, context):
    """./forkbench across DIR DIR...: its report printed and written into a folder of its own."""
    if len(args.folders) < 2:
        raise RunnerError("across compares two or more result folders; give at least two")
    folders = [load_folder(p) for p in args.folders]
    setups, names, found, partial_effects = analyse(folders)
    stamp = datetime.datetime.now(datetime.timezone.utc)
    report = _Report(folders, setups, names, found, partial_effects,
                     report_lines(folders, setups, names, found, partial_effects, args.programs),
                     records(names, found), args.programs,
                     f"forkbench across {len(folders)} comparisons, {stamp.strftime('%Y-%m-%d %H:%M UTC')}")
    folder = args.out or os.path.join(context.results_root, "across-" + stamp.strftime("%Y%m%dT%H%M%SZ"))
    try:
        os.makedirs(folder, exist_ok=True)
        files = write_outputs(folder, OUTPUTS, report)
    except OSError as e:
        raise RunnerError(f"cannot write {folder}: {e.strerror}; give another --out") from None
    print("\n".join(report.lines), file=context.out)
    print(f"\nfiles: {folder}/ ({' '.join(files)})", file=context.out)
    return 0
