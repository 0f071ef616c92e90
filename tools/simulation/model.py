"""Comparisons of known truth, made in-process: the 35 programs' settings,
each program's true time per meal from the effects of its settings and its
own share of how the pairs differ, each run that time with the pass's drift
and the program's own noise. Fed through the runner's own effects and
settling, they show how often what it says holds."""

import math
import random
from dataclasses import dataclass

from tools.runner.analysis.effects import effects
from tools.runner.analysis.settle import judged, still_open
from tools.runner.analysis.stats import MIN_PASSES_FOR_EFFECT
from tools.runner.programs.kinds import from_manifest

KINDS = list(from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", "")]).values())
ARCH = "x86_64"
# The 35 programs: every combination but the counting mutex, padded, 5 philosophers, yielding not.
PROGRAMS = [(kind, yields, count, pad, ARCH) for kind in ("count", "bts", "cs") for yields in (False, True)
            for count in (5, 16, 32) for pad in (8000, 0) if (kind, yields, count, pad) != ("count", False, 5, 8000)]

# The effects in log, of the real sizes (this machine's programs): each
# setting's value against its alternative. yield's is none, in every pair.
TRUE_EFFECTS = {
    "padding vs none": math.log(0.47),
    "yield vs none": 0.0,
    "16 vs 5 philosophers": math.log(0.36),
    "32 vs 5 philosophers": math.log(0.16),
    "bts vs count": math.log(0.92),
    "cs vs count": math.log(1.5),
}
# The effect that is exactly none in every pair, pass by pass.
NULL = "yield vs none"


@dataclass
class Model:
    """How the comparisons are drawn (by default, as a 16-pass comparison
    of the real programs on this project's machine showed them while every
    pass ran in one order, a pass's shared shifts larger than passes in an
    order of their own give): how far the pairs differ (sd of each
    program's own share, in log), each program's run noise (sd in log, drawn
    within these bounds), the passes' drift every program shares, a pass's
    shift of each setting's value that all programs with it share (so that
    a pass moves all pairs of an effect alike, as this machine's passes do),
    the tails of the noise (t's degrees of freedom; None: normal), and the
    share of runs spoiled by the machine, each slowed 1.3-2x."""
    pair_spread: float = 0.25
    noise: tuple = (0.03, 0.10)
    drift: float = 0.05
    shared: float = 0.025
    tails: int = None
    effects: dict = None
    spoiled: float = 0.0

    def truth(self, rng):
        """(each program's true log time per meal, each program's noise)."""
        sizes = dict(TRUE_EFFECTS, **(self.effects or {}))
        kind_effect = {"count": 0.0, "bts": sizes["bts vs count"], "cs": sizes["cs vs count"]}
        count_effect = {5: 0.0, 16: sizes["16 vs 5 philosophers"], 32: sizes["32 vs 5 philosophers"]}
        # A program's own share depends on all but yield, so that yield is exactly none in every pair.
        own = {}
        times, noise = {}, {}
        for kind, yields, count, pad, arch in PROGRAMS:
            key = (kind, count, pad)
            if key not in own:
                own[key] = rng.gauss(0.0, self.pair_spread)
            times[(kind, yields, count, pad, arch)] = (
                math.log(50.0) + kind_effect[kind] + count_effect[count] + (sizes["padding vs none"] if pad else 0.0)
                + (sizes["yield vs none"] if yields else 0.0) + own[key])
            noise[(kind, yields, count, pad, arch)] = rng.uniform(*self.noise)
        return times, noise

    def runs(self, rng, times, noise, passes):
        """settings -> {pass: ns per meal} for passes 1..passes."""
        timed = {k: {} for k in times}
        for p in range(1, passes + 1):
            shift = rng.gauss(0.0, self.drift)
            # Each setting's value its own shift in this pass; yield's none, so that its null holds pass by pass.
            values = {(i, v): rng.gauss(0.0, self.shared) for k in times for i, v in enumerate(k[:4]) if i != 1}
            for k in times:
                moved = sum(values[(i, v)] for i, v in enumerate(k[:4]) if i != 1)
                e = rng.gauss(0.0, 1.0)
                if self.tails:
                    # Student's t, scaled to unit variance.
                    chi = sum(rng.gauss(0.0, 1.0) ** 2 for _ in range(self.tails))
                    e = e / math.sqrt(chi / self.tails) * math.sqrt((self.tails - 2) / self.tails)
                slowed = math.log(rng.uniform(1.3, 2.0)) if self.spoiled and rng.random() < self.spoiled else 0.0
                timed[k][p] = math.exp(times[k] + shift + moved + noise[k] * e + slowed)
        return timed


def over_pairs(effect, times):
    """The effect over its own pairs, from the true times: what its interval is to cover."""
    return sum(times[p.settings] - times[p.other] for p in effect.each) / len(effect.each)


def prefix(timed, last):
    return {k: {p: t for p, t in v.items() if p <= last} for k, v in timed.items()}


def first_settled(timed, last):
    """({effect: (the first pass after which it was settled, its verdict then)},
    the effects of all `last` passes), as --until effects judges them pass by pass."""
    settled = {}
    for passes in range(MIN_PASSES_FOR_EFFECT, last + 1):
        found = effects(prefix(timed, passes), KINDS)
        for e in found:
            if e.name not in settled and judged(e).settled:
                settled[e.name] = (passes, e.verdict)
        if len(settled) == len(found):
            break   # the passes to come can tell no first settling more
    return settled, (found if passes == last else effects(prefix(timed, last), KINDS))


def replicate(seed):
    return random.Random(seed)


def scheduled(timed, last):
    """(the runs --until effects makes of these, settings -> {pass: ns per
    meal}, the pass after which every effect was answered or None): the first
    passes whole, then each pass only the programs that take part in an effect
    still open after the passes before it (settle.still_open), as the runner
    plans them; none once every effect is answered."""
    kept = {k: {} for k in timed}
    for p in range(1, last + 1):
        if p <= MIN_PASSES_FOR_EFFECT:
            wanted = set(timed)
        else:
            found = effects(kept, KINDS)
            settlings = [judged(e) for e in found]
            if all(s.settled for s in settlings):
                return kept, p - 1
            wanted = still_open(found, settlings, [k for k in kept if kept[k]])
        for k in wanted:
            kept[k][p] = timed[k][p]
    return kept, (last if all(judged(e).settled for e in effects(kept, KINDS)) else None)
