"""When the answer is settled. An effect's interval is as wide as the pairs'
ratios spread, and that spread has two parts: the programs' own run-to-run
noise, which more runs shrink, and how much the pairs really differ, which
no number of runs changes. An effect is settled once the runs still to come
(as many as the budget leaves room for, or without end) could narrow its
interval by no more than a small share and could not, with any real chance,
change its verdict."""

import math
import statistics
from dataclasses import dataclass

from .effects import WHEN_BOTH_RAN, WHEN_RAN, comparisons
from .stats import t_quantile

# Passes before --until effects may stop: each median from 3 runs at least.
FLOOR = 3
# More runs could narrow the interval by at most this share of its width.
NARROWING = 0.10
# How far the centre may yet move, in its noise's standard deviations: twice
# is a chance of about 1 in 20 each way.
MOVE = 2.0


def median_log_variance(logs):
    """The variance of a median of these values: pi/2 times that of their
    mean (the median's large-sample efficiency), or None from one value."""
    if len(logs) < 2:
        return None
    return math.pi / 2 * statistics.variance(logs) / len(logs)


def pair_noise(a, b):
    """The variance that the two programs' own noise gives the log of the
    ratio of their medians, from their runs by pass (pass -> seconds): taken
    over the passes both ran, as a pass's drift, which the round-robin gives
    both alike, cancels in the ratio. None: fewer than two passes in common."""
    common = sorted(set(a) & set(b))
    return median_log_variance([math.log(a[p] / b[p]) for p in common if a[p] > 0 and b[p] > 0])


@dataclass
class Settling:
    name: str
    settled: bool
    narrowing: float = None   # the share of its width more runs could still take off the interval
    noise_share: float = None  # the share of the pairs' spread that is the programs' own noise
    why: str = ""             # what would still move it, when not settled


def settling(per_meal, noise, kinds, left=0.0):
    """per_meal: (settings and build) -> median ns per meal; noise(settings,
    other): the variance the programs' noise gives the log of that pair's
    ratio (None: unknown); left: the share of its noise that would remain
    after the runs still to come (0: as many as it takes; 1: none). One
    Settling per effect that effects() reports, in its order."""
    found = []

    def ran(index, value):
        return any(s[index] == value for s in per_meal)

    for name, index, value, against, when in comparisons(kinds):
        if when == WHEN_RAN and not ran(index, value):
            continue
        if when == WHEN_BOTH_RAN and not (ran(index, value) and ran(index, against)):
            continue
        logs, noises = [], []
        for settings, m in per_meal.items():
            if settings[index] != value:
                continue
            other = settings[:index] + (against,) + settings[index + 1:]
            if per_meal.get(other):
                logs.append(math.log(m / per_meal[other]))
                noises.append(noise(settings, other))
        if len(logs) < 2:
            # No interval, and no number of runs makes one: the pairs are what they are.
            found.append(Settling(name, True, why="fewer than 2 pairs"))
            continue
        if None in noises:
            found.append(Settling(name, False, why="a pair of programs has fewer than two runs in common"))
            continue
        n = len(logs)
        spread = statistics.variance(logs)
        own = statistics.fmean(noises) if spread > 0 else 0.0
        between = max(spread - own, 0.0)
        later = between + min(own, spread) * left   # the spread once the runs to come are made
        narrowing = 1 - math.sqrt(later / spread) if spread > 0 else 0.0
        q = t_quantile(n - 1)
        centre, half = statistics.fmean(logs), q * math.sqrt(spread / n)
        narrowest = q * math.sqrt(later / n)
        moves = MOVE * math.sqrt(min(own, spread) * (1 - left) / n)  # what the runs to come may move the centre
        if abs(centre) > half:   # a verdict: could the centre yet come within the interval of 1?
            stable = abs(centre) - moves > half
        else:                    # no clear difference: could the narrowest interval yet leave 1 out?
            stable = abs(centre) + moves < narrowest
        why = []
        if narrowing > NARROWING:
            why.append(f"more runs could narrow it by {100 * narrowing:.0f}%")
        if not stable:
            why.append("more runs could change its verdict")
        found.append(Settling(name, not why, narrowing, min(1.0, own / spread) if spread > 0 else 0.0,
                              "; ".join(why)))
    return found


def of_times(deliverables, by_pass, left=0.0):
    """Settling of each effect from each deliverable's valid times so far
    (label -> {pass: seconds}), the deliverables with no run left out; left
    as settling() takes it."""
    per_meal, runs_of, kinds = {}, {}, []
    for d in deliverables:
        mine = by_pass.get(d.label) or {}
        if d.kind not in kinds:
            kinds.append(d.kind)
        if not mine:
            continue
        per_meal[d.settings_and_arch] = statistics.median(mine.values()) / (d.philosopher_count * d.meal_count) * 1e9
        runs_of[d.settings_and_arch] = mine
    return settling(per_meal, lambda a, b: pair_noise(runs_of[a], runs_of[b]),
                    sorted(kinds, key=lambda k: k.rank), left)


def left_after(passes, spent, budget):
    """The share of a median's noise that remains after the passes a budget
    still has room for, at the pace so far (None budget: as many as it takes)."""
    if budget is None:
        return 0.0
    if passes <= 0 or spent <= 0:
        return 1.0
    more = max(0.0, budget - spent) / (spent / passes)
    return passes / (passes + more)


def by_pass(runs, last=None):
    """label -> {pass: seconds} of the valid runs (up to pass `last`)."""
    found = {}
    for r in runs:
        if r.valid and (last is None or r.index <= last):
            found.setdefault(r.deliverable.label, {})[r.index] = r.printed_seconds
    return found


def history(deliverables, runs, budget=None):
    """For each effect: the first pass after which it stayed settled (the
    runs a budget still had room for counted as the runs to come), and the
    minutes of runs up to that pass's end (None, None: never settled)."""
    passes = sorted({r.index for r in runs})
    spent_by_pass, total = {}, 0.0
    for p in passes:
        total += sum(r.cost for r in runs if r.index == p)
        spent_by_pass[p] = total
    since = {}
    for p in passes:
        for s in of_times(deliverables, by_pass(runs, p), left_after(p, spent_by_pass[p], budget)):
            if not s.settled:
                since[s.name] = None
            elif since.get(s.name) is None:
                since[s.name] = p
    return {name: (p, None if p is None else spent_by_pass[p] / 60) for name, p in since.items()}


def mark(effects, deliverables, runs, budget=None):
    """Writes into each effect when it settled, or what more runs could still do to it."""
    since = history(deliverables, runs, budget)
    spent = sum(r.cost for r in runs)
    now = {s.name: s for s in of_times(deliverables, by_pass(runs),
                                       left_after(max([r.index for r in runs], default=0), spent, budget))}
    for e in effects:
        if not e.pairs or e.name not in now:
            continue
        e.settled_after, e.settled_minute = since.get(e.name, (None, None))
        if e.settled_after is None:
            e.unsettled = now[e.name].why or "it settled only at the end"
