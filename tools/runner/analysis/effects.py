"""What each setting does: the time per meal with one setting changed and the
other three held fixed, over every pair of programs that differ so.

An effect is the geometric mean of its pairs' ratios, each pair's ratio the
trimmed mean (the middle 60%) of its log ratios in the passes both programs
ran, so that a pass's drift, which touches both alike, cancels, and a run
the machine spoiled moves it little. Its
interval is the uncertainty of that figure from the runs' own noise: what
running the same programs again on this machine would move it by. How far
the pairs' ratios spread is another answer, how much the setting's effect
varies with the other settings, and is shown apart: the range, and how many
pairs are clearly faster or slower by their own intervals."""

import math
import statistics
from dataclasses import dataclass, field
from typing import NamedTuple

from ..programs.builds import build_comparisons
from ..programs.kinds import comparisons as kind_comparisons
from ..programs.settings import ARCH, LOCK_KIND, Axis, build_values, setting_comparisons, values_of
from ..options import MARGIN
from .stats import MIN_PASSES_FOR_EFFECT, effect_interval, pair_interval, trimmed_log, variance
from .verdict import NOT_MEASURED, Side, decided, within_margin
from .verdict_words import pair_words, words

# The same program in one build against another, when both ran.
BUILD_COMPARISONS = tuple((name, ARCH, arch, against) for name, arch, against in build_comparisons())
# When a comparison is made: always, when its first value ran, when both did.
ALWAYS, WHEN_RAN, WHEN_BOTH_RAN = "always", "when ran", "when both ran"


class Contrast(NamedTuple):
    """An effect to look for: one setting (its Axis) at a value against another."""
    name: str
    axis: Axis
    value: object
    against: object
    when: str = ALWAYS


def comparisons(kinds, values):
    """The Contrast of every effect, in the order they are shown: the
    settings (their values the build's, programs.settings.Values), the lock
    kinds (the table's), the build."""
    return ([Contrast(*c) for c in setting_comparisons(values)]
            + [Contrast(name, LOCK_KIND, value, against, WHEN_RAN if needs_run else ALWAYS)
               for name, value, against, needs_run in kind_comparisons(kinds)]
            + [Contrast(*c, WHEN_BOTH_RAN) for c in BUILD_COMPARISONS])


@dataclass
class Pair:
    """Two programs that differ in the effect's setting alone."""
    settings: tuple           # the first side's settings and build
    other: tuple
    log_ratio: float          # of the first side's time per meal over the other's
    variance: float = None    # of log_ratio, from the runs' noise; None: too few passes in common
    passes: int = 0           # passes both ran
    by_pass: dict = field(default_factory=dict, repr=False)   # pass -> the log ratio in it
    degrees: int = None       # of variance; None: passes - 1

    @property
    def ratio(self):
        return math.exp(self.log_ratio)

    @property
    def interval(self):
        """(low, high) of this pair's own ratio, or (None, None)."""
        return pair_interval(self.log_ratio, self.variance, self.passes, self.degrees)

    @property
    def verdict(self):
        """The Verdict of the pair's own interval, with no margin."""
        return decided(*self.interval)

    @property
    def clearly(self):
        """The Side where the pair's own interval leaves 1 out, else None."""
        return self.verdict.side


@dataclass
class Effect:
    name: str
    ratio: float = None       # geometric mean of the pair ratios
    ci_low: float = None      # its interval from the runs' noise
    ci_high: float = None
    pairs: int = 0
    faster_pairs: int = 0     # pairs in which the first value took less time per meal
    slower_pairs: int = 0
    clearly_faster: int = 0   # pairs whose own interval is below 1
    clearly_slower: int = 0
    smallest: float = None    # the smallest and largest pair ratio
    largest: float = None
    margin: float = MARGIN    # within it either way, the two sides are the same
    log_centre: float = None  # the log of ratio, its standard error, and the degrees of freedom of that
    log_error: float = None
    degrees: float = None
    each: list = field(default_factory=list, repr=False)  # the Pairs
    settled_after: int = None     # the pass from which its verdict held (settle.py)
    settled_minute: float = None  # minutes of runs to that pass's end
    unsettled: str = None         # why it is not settled, and what more runs would do
    group: str = None             # KIND, DESIGN, WORKLOAD or BUILD
    sides: tuple = None           # a design setting's two sides in words (its Axis's), its value's first

    @property
    def same(self):
        """Whether its interval lies within the margin: the two sides are the same."""
        return bool(self.pairs) and within_margin(self.ci_low, self.ci_high, self.margin)

    @property
    def figure(self):
        """Its ratio and interval in words: "1.435x [1.401x, 1.470x]"."""
        if not self.pairs:
            return "-"
        return f"{self.ratio:.3f}x" + ("" if self.ci_low is None else f" [{self.ci_low:.3f}x, {self.ci_high:.3f}x]")

    @property
    def line(self):
        """The effect in one short line: its name, figure and verdict."""
        return f"{self.name}: {self.figure} {words(self.verdict)}" if self.pairs else \
            f"{self.name}: {words(self.verdict)}"

    @property
    def settling(self):
        """The effect's settling in words, or "" where it was not looked at."""
        if self.settled_after is not None:
            return f"settled after pass {self.settled_after}, at {self.settled_minute:.1f} min"
        return f"not settled: {self.unsettled}" if self.unsettled else ""

    @property
    def verdict(self):
        """Its Verdict, from its interval and the margin."""
        if not self.pairs:
            return NOT_MEASURED
        return decided(self.ci_low, self.ci_high, self.margin)

    @property
    def spread(self):
        """How the pairs' own ratios lie, in words."""
        if not self.pairs:
            return ""
        counts = f"{self.pairs} pair{'s' if self.pairs != 1 else ''}"
        if self.pairs == 1:
            return counts + (f", clearly {pair_words(self.each[0].verdict)}" if self.each and self.each[0].clearly
                             else "")
        return (f"{counts} from {self.smallest:.3f}x to {self.largest:.3f}x, {self.clearly_faster} clearly faster, "
                f"{self.clearly_slower} clearly slower")


def pairs_of(keys, index, value, against):
    """[(settings, the other side's settings), ...] among these programs'
    settings: every pair that differs only in setting `index`, `value` against `against`."""
    pairs = []
    for settings in sorted(keys, key=repr):
        if settings[index] != value:
            continue
        other = settings[:index] + (against,) + settings[index + 1:]
        if other in keys:
            pairs.append((settings, other))
    return pairs


def paired(keys, kinds, values):
    """(Contrast, [(settings, the other side's settings), ...]) for each
    effect that these programs (their settings and build) can show, in the
    order of comparisons(): every pair that differs only in the effect's setting."""
    keys = set(keys)

    def ran(index, value):
        return any(settings[index:index + 1] == (value,) for settings in keys)

    for c in comparisons(kinds, values):
        if c.when == WHEN_RAN and not ran(c.axis.index, c.value):
            continue
        if c.when == WHEN_BOTH_RAN and not (ran(c.axis.index, c.value) and ran(c.axis.index, c.against)):
            continue
        yield c, pairs_of(keys, c.axis.index, c.value, c.against)


def pair_of(settings, other, mine, theirs):
    """The Pair of two programs from their times per meal by pass."""
    common = sorted(p for p in set(mine) & set(theirs) if mine[p] > 0 and theirs[p] > 0)
    if not common:
        # No pass in common: the ratio of their medians, with no interval.
        return Pair(settings, other, math.log(statistics.median(mine.values()) / statistics.median(theirs.values())))
    logs = [math.log(mine[p] / theirs[p]) for p in common]
    centre, centre_variance, degrees = trimmed_log(logs)
    return Pair(settings, other, centre, centre_variance, len(common), dict(zip(common, logs)), degrees)


def shared_by_pass(each):
    """(how many times the variance of independent pairs the effect's noise
    is, the passes that tell): a pass can move all of an effect's pairs
    alike (the chopsticks' placement, the machine's state in that pass
    favouring one setting), which the pairs' own noise does not show. Over
    the passes every pair ran, the spread of a pass's mean departure from
    the pairs' ratios against what independent pairs would give it; (1, None)
    where it cannot be told."""
    common = sorted(set.intersection(*(set(p.by_pass) for p in each))) if each else []
    if len(each) < 2 or len(common) < MIN_PASSES_FOR_EFFECT:
        return 1.0, None
    moved = [statistics.fmean(pair.by_pass[p] - pair.log_ratio for pair in each) for p in common]
    own = sum(variance([pair.by_pass[p] for p in common]) for pair in each) / len(each) ** 2
    return (variance(moved) / own if own > 0 else 1.0), len(common)


def effects(timed, kinds, margin=MARGIN, selected=None, values=None):
    """timed: (the four settings, the build) -> {pass: ns per meal} of each
    program's valid runs; kinds: the lock kinds of the build's table
    (LockKind); values: the settings' values of the build's manifest
    (programs.settings.Values; where not given, those the programs selected
    have, or those timed). One Effect per comparison, in the order of
    comparisons(); with selected (the settings and build of every program
    selected, run or not), none that no pair of the selection could show:
    the selection left out what it needs, and it is no effect "not measured"."""
    timed = {k: v for k, v in timed.items() if v}
    if values is None:
        values = values_of(timed if selected is None else selected)
    possible = None if selected is None else {c.name for c, pairs in paired(selected, kinds, values) if pairs}
    return [effect_of(c.name, [pair_of(a, b, timed[a], timed[b]) for a, b in pairs], margin, c.axis)
            for c, pairs in paired(timed, kinds, values) if possible is None or c.name in possible]


def between(timed, name, axis, value, against, margin=MARGIN):
    """The Effect of setting `axis` at `value` against `against`, over every
    pair of these programs (timed as effects() takes them) that differs so."""
    timed = {k: v for k, v in timed.items() if v}
    return effect_of(name, [pair_of(a, b, timed[a], timed[b])
                            for a, b in pairs_of(timed, axis.index, value, against)], margin, axis)


def effect_of(name, each, margin, axis=None):
    """The Effect of these Pairs (of programs that differ along axis): their
    geometric mean, its interval, their spread."""
    effect = Effect(name, pairs=len(each), margin=margin, each=each, group=axis and axis.group,
                    sides=axis and axis.sides)
    if each:
        ratios = [p.ratio for p in each]
        effect.faster_pairs = sum(r < 1 for r in ratios)
        effect.slower_pairs = sum(r > 1 for r in ratios)
        effect.clearly_faster = sum(p.clearly is Side.FASTER for p in each)
        effect.clearly_slower = sum(p.clearly is Side.SLOWER for p in each)
        effect.smallest, effect.largest = min(ratios), max(ratios)
        effect.log_centre = statistics.fmean(p.log_ratio for p in each)
        effect.ratio = math.exp(effect.log_centre)
        interval = effect_interval([p.log_ratio for p in each], [p.variance for p in each],
                                   [p.passes for p in each], *shared_by_pass(each),
                                   degrees=[p.passes - 1 if p.degrees is None else p.degrees for p in each])
        if interval is not None:
            effect.ci_low, effect.ci_high, effect.log_error, effect.degrees = interval
    return effect


def inverted(e, name):
    """The same Effect seen from its other side: its ratio, interval and pairs
    turned over, its noise and settling as they are (the margin is the same
    either way of 1, in log)."""
    flip = [Pair(p.other, p.settings, -p.log_ratio, p.variance, p.passes, {k: -v for k, v in p.by_pass.items()},
                 p.degrees)
            for p in e.each]
    turned = Effect(name, pairs=e.pairs, margin=e.margin, each=flip, group=e.group, sides=e.sides and e.sides[::-1],
                    faster_pairs=e.slower_pairs, slower_pairs=e.faster_pairs, clearly_faster=e.clearly_slower,
                    clearly_slower=e.clearly_faster, log_error=e.log_error, degrees=e.degrees,
                    settled_after=e.settled_after, settled_minute=e.settled_minute, unsettled=e.unsettled)
    if e.pairs:
        turned.ratio, turned.log_centre = 1 / e.ratio, -e.log_centre
        turned.smallest, turned.largest = 1 / e.largest, 1 / e.smallest
    if e.ci_low is not None:
        turned.ci_low, turned.ci_high = 1 / e.ci_high, 1 / e.ci_low
    return turned


def of_selection(timed, kinds, deliverables, margin=MARGIN):
    """effects() of a comparison's selected deliverables: named by their
    build's settings, and none that the selection could not show."""
    return effects(timed, kinds, margin, [d.settings_and_arch for d in deliverables], build_values(deliverables))


def timed_by_settings(deliverables, by_pass):
    """(settings and build) -> {pass: ns per meal} from each deliverable's
    valid times (label -> {pass: seconds}); the deliverables with none left out."""
    found = {}
    for d in deliverables:
        mine = by_pass.get(d.label)
        if mine:
            found[d.settings_and_arch] = {p: d.ns_per_meal(s) for p, s in mine.items()}
    return found


def by_pass(runs, last=None):
    """label -> {pass: seconds} of the valid runs (up to pass `last`)."""
    found = {}
    for r in runs:
        if r.valid and (last is None or r.index <= last):
            found.setdefault(r.deliverable.label, {})[r.index] = r.printed_seconds
    return found
