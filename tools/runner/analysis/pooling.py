"""Effects across setups. Folders of one setup (the same machine, processors
and build) are repeats of it, and their pair ratios are pooled; different
setups are combined by a random-effects meta-analysis (statsmodels), which
keeps the spread between setups (tau, I-squared) apart from the uncertainty
within each, and each effect gets a verdict across them."""

import math
import statistics
from dataclasses import dataclass, field

from .. import RunnerError
from ..programs.kinds import from_manifest
from .effects import comparisons, pair_ratios
from .stats import CONFIDENCE, geometric_mean_ci, verdict

# What makes two folders the same setup, and how a setup is named by what differs.
SETUP_FIELDS = (("machine", "machine"), ("processors", "processors"), ("arch", "build"), ("platform", "platform"))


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


def table_order(orders):
    """The kinds of several folders in one order that keeps each folder's own
    (its build's table order), so that an effect is named and turned the same
    way whatever the order the folders are given in; where two folders' orders
    disagree, the kind seen first goes first."""
    seen = []
    for order in orders:
        seen += [k for k in order if k not in seen]
    before = {k: set() for k in seen}   # kind -> the kinds some folder lists before it
    for order in orders:
        for i, k in enumerate(order):
            before[k].update(order[:i])
    placed = []
    while len(placed) < len(seen):
        left = [k for k in seen if k not in placed]
        ready = [k for k in left if before[k] <= set(placed)]
        placed.append((ready or left)[0])
    return placed


def analyse(folders):
    """(setups, setup names, effects, effects only some folders have)."""
    setups = []
    for f in folders:
        if f.setup not in setups:
            setups.append(f.setup)
    names = setup_names(setups)
    table = from_manifest((name, role, "") for name, role in table_order([f.kinds for f in folders]))
    found, partial_effects, having_counts = [], [], {}
    for name, index, value, against, when in comparisons(list(table.values())):
        having = [(f, pair_ratios(f.per_meal, index, value, against)) for f in folders]
        having = [(f, r) for f, r in having if r]
        if not having:
            continue
        having_counts[name] = len(having)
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
    if not found:
        raise RunnerError("the folders share no effect: each needs programs that differ in one setting")
    if len(folders) > 1 and max(having_counts.values()) < 2:
        raise RunnerError("the folders share no effect: none is measured in two of them")
    return setups, names, found, partial_effects


def setup_names(setups):
    """Each setup named by the fields in which the setups differ."""
    differing = [i for i in range(len(SETUP_FIELDS)) if len({s[i] for s in setups}) > 1]
    names = []
    for s in setups:
        parts = [f"{SETUP_FIELDS[i][1]} {s[i]}" for i in differing]
        names.append(", ".join(parts) if parts else "one setup")
    return names
