"""When the answer is settled. An effect's interval is as wide as the pairs'
ratios spread, and that spread has two parts: the programs' own run-to-run
noise, which more runs shrink, and how much the pairs really differ, which
no number of runs changes. An effect is settled once any number of runs
still to come could narrow its interval by no more than a small share and
could not, with any real chance, change its verdict. One whose centre sits
near its interval's edge, or whose interval is all its programs' noise, may
need far more runs than a budget has room for: it is beyond the budget's
reach, and said so with the runs it would need, rather than run on for
nothing."""

import math
import statistics
from dataclasses import dataclass

from ..units import rough
from .effects import paired
from .stats import MIN_RUNS_FOR_INTERVAL, t_quantile

# Passes before an effect may be found beyond a budget's reach: until each
# median has the runs its interval needs, its noise is too little known to
# tell how many more runs would settle the effect.
JUDGED_FROM = MIN_RUNS_FOR_INTERVAL
# More runs could narrow the interval by at most this share of its width.
NARROWING = 0.10
# How far the centre may yet move, in its noise's standard deviations: twice
# is a chance of about 1 in 20 each way.
MOVE = 2.0
# How far the search for the runs an effect needs goes: a thousand times those made.
FEWEST_LEFT = 1e-3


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
    stable: bool = True       # the runs to come could not change its verdict
    # The largest share of its programs' noise at which, as the report judges
    # (any number of runs to come), its verdict would be firm, and at which it
    # would be settled (1: it is now; None: not before FEWEST_LEFT of it is left).
    firm_at: float = 1.0
    settles_at: float = 1.0
    judged: bool = True       # False: too few runs in common to tell its noise, or what more runs would do

    def done_within(self, left, passes=JUDGED_FROM):
        """Whether runs that leave `left` of the noise have nothing to do for
        it after `passes`: it is settled; or, its noise known well enough,
        they could not settle it, and its verdict is firm or they could not
        make it so."""
        def short(at):
            return at is None or at < left
        return self.settled or (passes >= JUDGED_FROM and short(self.settles_at)
                                and (self.stable or short(self.firm_at)))


def _judge(centre, between, own, n, q):
    """(how much of its width any number of runs to come could take off the
    interval, whether they could not change its verdict) for an effect of n
    pairs whose log ratios have the mean `centre` and spread `between` +
    `own`, `own` being the programs' noise, which those runs take away."""
    spread = between + own
    narrowing = 1 - math.sqrt(between / spread) if spread > 0 else 0.0
    half, narrowest = q * math.sqrt(spread / n), q * math.sqrt(between / n)
    moves = MOVE * math.sqrt(own / n)   # what the runs to come may move the centre
    if abs(centre) > half:   # a verdict: could the centre yet come within the interval of 1?
        return narrowing, abs(centre) - moves > half
    # No clear difference: could the narrowest interval yet leave 1 out?
    return narrowing, abs(centre) + moves < narrowest


def _shares(centre, between, own, n, q):
    """(firm_at, settles_at): the largest share of the noise, from all of it
    down to FEWEST_LEFT, at which the verdict would be firm, and at which the
    effect would be settled; None where not within that."""
    firm = settled = None
    left = 1.0
    while left >= FEWEST_LEFT and settled is None:
        narrowing, stable = _judge(centre, between, own * left, n, q)
        if stable:
            firm = firm or left
            if narrowing <= NARROWING:
                settled = left
        left *= 0.9
    return firm, settled


def settling(per_meal, noise, kinds):
    """per_meal: (settings and build) -> median ns per meal; noise(settings,
    other): the variance the programs' noise gives the log of that pair's
    ratio (None: unknown). One Settling per effect that effects() reports,
    in its order."""
    found = []
    for name, pairs in paired(per_meal, kinds):
        logs = [math.log(per_meal[a] / per_meal[b]) for a, b in pairs]
        noises = [noise(a, b) for a, b in pairs]
        if len(logs) < 2:
            # No interval, and no number of runs makes one: the pairs are what they are.
            found.append(Settling(name, True, why="fewer than 2 pairs"))
            continue
        if None in noises:
            found.append(Settling(name, False, why="a pair of programs has fewer than two runs in common",
                                  judged=False))
            continue
        n = len(logs)
        spread = statistics.variance(logs)
        own = min(statistics.fmean(noises), spread) if spread > 0 else 0.0
        between = spread - own
        q, centre = t_quantile(n - 1), statistics.fmean(logs)
        narrowing, stable = _judge(centre, between, own, n, q)
        why = []
        if narrowing > NARROWING:
            why.append(narrowed(narrowing))
        if not stable:
            why.append("more runs could change its verdict")
        found.append(Settling(name, not why, narrowing, own / spread if spread > 0 else 0.0, "; ".join(why),
                              stable, *_shares(centre, between, own, n, q)))
    return found


def narrowed(narrowing):
    """What more runs could do to an interval's width, in words: never "by 100%"."""
    if narrowing >= 0.995:
        return "its width is all its programs' noise: more runs could narrow it to almost nothing"
    return f"more runs could narrow it by {100 * narrowing:.0f}%, to {100 * (1 - narrowing):.0f}% of its width"


def of_times(deliverables, by_pass):
    """Settling of each effect from each deliverable's valid times so far
    (label -> {pass: seconds}), the deliverables with no run left out."""
    per_meal, runs_of, kinds = {}, {}, []
    for d in deliverables:
        mine = by_pass.get(d.label) or {}
        if d.kind not in kinds:
            kinds.append(d.kind)
        if not mine:
            continue
        per_meal[d.settings_and_arch] = d.ns_per_meal(statistics.median(mine.values()))
        runs_of[d.settings_and_arch] = mine
    return settling(per_meal, lambda a, b: pair_noise(runs_of[a], runs_of[b]),
                    sorted(kinds, key=lambda k: k.rank))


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


def history(deliverables, runs):
    """For each effect: the first pass after which it stayed settled, and the
    minutes of runs up to that pass's end (None, None: never settled)."""
    passes = sorted({r.index for r in runs})
    spent_by_pass, total = {}, 0.0
    for p in passes:
        total += sum(r.cost for r in runs if r.index == p)
        spent_by_pass[p] = total
    since = {}
    for p in passes:
        for s in of_times(deliverables, by_pass(runs, p)):
            if not s.settled:
                since[s.name] = None
            elif since.get(s.name) is None:
                since[s.name] = p
    return {name: (p, None if p is None else spent_by_pass[p] / 60) for name, p in since.items()}


def more_runs(s, spent):
    """What more runs would do for an effect that is not settled, at the pace
    of the runs made so far in `spent` seconds, its centre taken as it is."""
    def after(share):
        more = spent * (1 / share - 1)
        return "less than a minute more of runs" if more < 30 else f"about {rough(more)} more of runs"
    if not s.judged:
        return "another run of each of its programs would tell how many more it needs"
    if s.settles_at is not None:
        return f"{after(s.settles_at)} would settle it"
    said = []
    if not s.stable:
        said.append(f"{after(s.firm_at)} would make its verdict firm" if s.firm_at is not None else
                    "its centre sits at its interval's edge, where no number of runs within reason makes "
                    "its verdict firm")
    return "; ".join(said + ["its interval is its programs' noise, which more runs keep narrowing"])


def mark(effects, deliverables, runs):
    """Writes into each effect when it settled, or what more runs could still do to it."""
    since = history(deliverables, runs)
    spent = sum(r.cost for r in runs)
    now = {s.name: s for s in of_times(deliverables, by_pass(runs))}
    for e in effects:
        if not e.pairs or e.name not in now:
            continue
        e.settled_after, e.settled_minute = since.get(e.name, (None, None))
        if e.settled_after is None:
            s = now[e.name]
            e.unsettled = (f"{s.why}; {more_runs(s, spent)}" if s.why and spent > 0
                           else s.why or "it settled only at the end")
