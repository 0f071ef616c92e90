"""What the effects say holds as often as they claim: comparisons of known
truth (tools/simulation/model.py), fed through the runner's own effects and
settling, seeded, so that every figure here is the same each time.

Each bound allows the Monte Carlo error of its replicates: two standard
errors of a share measured over them."""

import math
import random
import statistics
import unittest

from tools.simulation.model import KINDS, NULL, TRUE_EFFECTS, Model, first_settled, over_pairs, prefix
from tools.runner.analysis.effects import effects
from tools.runner.analysis.settle import judged
from tools.runner.analysis.stats import TRIM
from tools.runner.analysis.verdict import EDGE_RESOLUTION, Kind, margin_edges
from tools.runner.measuring.budget import Budget
from tools.runner.options import MARGIN

SHOWN = tuple(TRUE_EFFECTS) + ("cs vs bts",)
SETTLING = (Kind.SAME, Kind.BEYOND, Kind.PERHAPS_WITHIN, Kind.AT_EDGE)
# A few runs spoiled by the machine (3%, each 1.3-2x slow), a shift a pass
# shares (the default model's), and both.
SPOILED = Model(shared=0.0, spoiled=0.03)
SPOILED_AND_SHIFTED = Model(spoiled=0.03)


def allowance(share, n):
    return 2 * math.sqrt(share * (1 - share) / n)


def comparisons(model, replicates, passes, seed):
    """(true times, the programs' noise, the runs) of each replicate."""
    for r in range(replicates):
        rng = random.Random(seed + r)
        times, noise = model.truth(rng)
        yield times, noise, model.runs(rng, times, noise, passes)


def noise_only_half_width(e, noise, passes, model):
    """The 95% half-width in log that the programs' true noise (its mean over
    the passes), and the passes' true shifts that its pairs share, give the effect."""
    variance = sum((noise[p.settings] ** 2 + noise[p.other] ** 2) / passes for p in e.each) / len(e.each) ** 2
    if e.name != NULL:
        variance += 2 * model.shared ** 2 / passes
    return 1.96 * math.sqrt(variance)


class Intervals(unittest.TestCase):
    """Each effect's interval covers the effect over its own pairs 95% of the
    time, and is about as wide as the programs' noise makes it."""

    REPLICATES = 400
    OTHERS = 200    # replicates of the other models, which need only not fall short
    CHECKED = (3, 4, 6, 12)

    @classmethod
    def setUpClass(cls):
        cls.seen = {}
        for name, model, replicates in (
                ("as this machine", Model(), cls.REPLICATES), ("heavy tails", Model(tails=5), cls.OTHERS),
                ("noisier, nothing shared in a pass", Model(noise=(0.05, 0.19), shared=0.0), cls.OTHERS),
                ("a large drift, pairs alike", Model(drift=0.3, pair_spread=0.0), cls.OTHERS),
                ("spoiled runs", SPOILED, cls.OTHERS), ("spoiled runs and a shift", SPOILED_AND_SHIFTED, cls.OTHERS)):
            covered, widths, called = {}, {}, {}
            for times, noise, timed in comparisons(model, replicates, max(cls.CHECKED), seed=1000):
                for passes in cls.CHECKED:
                    for e in effects(prefix(timed, passes), KINDS):
                        if e.name not in SHOWN:
                            continue
                        key = (e.name, passes)
                        covered.setdefault(key, []).append(e.ci_low <= math.exp(over_pairs(e, times)) <= e.ci_high)
                        widths.setdefault(key, []).append(
                            math.log(e.ci_high / e.ci_low) / 2 / noise_only_half_width(e, noise, passes, model))
                        called.setdefault(key, []).append(e.verdict.kind in (Kind.BEYOND, Kind.PERHAPS_WITHIN))
            cls.seen[name] = covered, widths, called

    def test_every_effect_covers_the_effect_over_its_pairs_95_percent_of_the_time(self):
        covered, _, _ = self.seen["as this machine"]
        for passes in self.CHECKED:
            pooled = [c for name in SHOWN for c in covered[(name, passes)]]
            share = statistics.fmean(pooled)
            slack = allowance(0.95, len(pooled))
            with self.subTest(passes=passes):
                self.assertGreaterEqual(share, 0.93 - slack, f"{share:.3f} over {len(pooled)}")
                self.assertLessEqual(share, 0.97 + slack, f"{share:.3f} over {len(pooled)}")
            for name in SHOWN:
                one = statistics.fmean(covered[(name, passes)])
                with self.subTest(name, passes=passes):
                    slack = allowance(0.95, self.REPLICATES)
                    self.assertGreaterEqual(one, 0.93 - slack, f"{one:.3f}")
                    self.assertLessEqual(one, 0.97 + slack, f"{one:.3f}")

    def test_a_few_spoiled_runs_leave_it_95_percent_sure_shift_or_not(self):
        for model in ("spoiled runs", "spoiled runs and a shift"):
            covered, _, _ = self.seen[model]
            for passes in self.CHECKED:
                pooled = [c for name in SHOWN for c in covered[(name, passes)]]
                share, slack = statistics.fmean(pooled), allowance(0.95, len(pooled))
                with self.subTest(model, passes=passes):
                    self.assertGreaterEqual(share, 0.93 - slack, f"{share:.3f} over {len(pooled)}")
                    # Below 5 passes nothing is trimmed, and a spoiled run widens its pair's interval: wide, not
                    # short (at 4 passes 98.4% over 1400 with another seed).
                    self.assertLessEqual(share, 0.97 + slack if int(TRIM * passes) else 0.99,
                                         f"{share:.3f} over {len(pooled)}")

    def test_heavier_tails_other_noise_or_a_large_drift_leave_it_no_less_sure(self):
        for model in ("heavy tails", "noisier, nothing shared in a pass", "a large drift, pairs alike"):
            covered, _, _ = self.seen[model]
            for passes in self.CHECKED:
                pooled = [c for name in SHOWN for c in covered[(name, passes)]]
                with self.subTest(model, passes=passes):
                    self.assertGreaterEqual(statistics.fmean(pooled), 0.93 - allowance(0.95, len(pooled)))
                    self.assertLessEqual(statistics.fmean(pooled), 0.99, "not so wide as to say little")

    def test_its_width_is_within_one_and_a_half_times_the_noise_only_width(self):
        # From 6 passes on; from 3 or 4, what a pass shares is told by 2 or 3 degrees of freedom only.
        _, widths, _ = self.seen["as this machine"]
        for (name, passes), w in widths.items():
            if passes < 6:
                continue
            with self.subTest(name, passes=passes):
                self.assertLess(statistics.median(w), 1.5)
                self.assertGreater(statistics.median(w), 1 / 1.5)

    def test_a_null_is_called_faster_or_slower_at_most_5_percent_of_the_time(self):
        for model, (_, _, called) in self.seen.items():
            for passes in self.CHECKED:
                share = statistics.fmean(called[(NULL, passes)])
                with self.subTest(model, passes=passes):
                    self.assertLessEqual(share, 0.05 + allowance(0.05, len(called[(NULL, passes)])), f"{share:.3f}")


class Settled(unittest.TestCase):
    """A settled verdict is the one that more runs give; a null settles
    within its margin; a large effect settles within 4 passes."""

    REPLICATES = 200
    LAST = 30
    # The cells with spoiled runs, fewer and shorter: enough to hold their speed and their changes.
    CELLS = (("a shift", Model(), REPLICATES, LAST), ("spoiled runs", SPOILED, 120, 20),
             ("spoiled runs and a shift", SPOILED_AND_SHIFTED, 120, 20))

    @classmethod
    def setUpClass(cls):
        # cell -> effect -> [(pass it settled at, its verdict then, the verdict at the cell's last pass,
        # the effect over its pairs)]
        cls.cells = {}
        for cell, model, replicates, last_pass in cls.CELLS:
            first = cls.cells[cell] = {name: [] for name in SHOWN}
            for times, _, timed in comparisons(model, replicates, last_pass, seed=5000):
                settled, last = first_settled(timed, last_pass)
                for e in last:
                    if e.name in SHOWN:
                        at, verdict = settled.get(e.name, (None, None))
                        first[e.name].append((at, verdict, e.verdict, over_pairs(e, times)))
        cls.first = cls.cells["a shift"]

    def test_a_settled_verdict_is_the_one_more_runs_give(self):
        for cell, _, _, last_pass in self.CELLS:
            settled = [(v, final) for name in SHOWN for at, v, final, _ in self.cells[cell][name] if at is not None
                       and at < last_pass]
            changed = sum(v != final for v, final in settled) / len(settled)
            with self.subTest(cell):
                self.assertLessEqual(changed, 0.01 + allowance(0.01, len(settled)),
                                     f"{changed:.4f} of {len(settled)}")
                self.assertTrue(all(v.kind in SETTLING for v, _ in settled))

    def test_every_effect_of_10_percent_or_more_and_the_null_are_answered_by_a_median_of_9_passes(self):
        for cell, _, replicates, last_pass in self.CELLS:
            # In each comparison, the pass by which all of them were answered (past the last: not by then).
            answered = [max((at or last_pass + 1) for name in SHOWN
                            for at, _, _, truth in [self.cells[cell][name][r]]
                            if name == NULL or abs(truth) >= math.log(1.1))
                        for r in range(replicates)]
            with self.subTest(cell):
                self.assertLessEqual(statistics.median(answered), 9)

    def test_a_null_settles_within_its_margin(self):
        null = self.first[NULL]
        within = sum(v is not None and v.kind is Kind.SAME for _, v, _, _ in null) / len(null)
        self.assertGreaterEqual(within, 0.95, f"{within:.3f}")

    def test_every_effect_of_20_percent_or_more_settles_within_4_passes(self):
        # At these programs' noise (0.05-0.19 a run, in log); how soon one of 10-20%
        # settles depends on the machine's noise, and docs/reading-a-comparison.md has it measured.
        early = [at is not None and at <= 4 for name in SHOWN for at, _, _, truth in self.first[name]
                 if abs(truth) >= math.log(1.2)]
        self.assertGreaterEqual(statistics.fmean(early), 0.95 - allowance(0.95, len(early)))


class AtTheEdge(unittest.TestCase):
    """An effect answered as at the margin's edge is within the resolution
    about it as often as its interval covers, and an effect on the edge is
    answered so within a budget a user would wait."""

    REPLICATES = 120
    LAST = 24

    def test_an_effect_answered_at_the_edge_is_within_the_resolution_about_it(self):
        edge = margin_edges(MARGIN)[0]
        low, high = edge / (1 + EDGE_RESOLUTION), edge * (1 + EDGE_RESOLUTION)
        inside = []
        rng = random.Random(21000)
        for r in range(self.REPLICATES):
            # The lock kind's effect the same over every pair, drawn about the edge and past the resolution.
            truth = rng.uniform(0.89, 1.0)
            _, verdict = self.answered(truth, 21000 + r)
            if verdict is not None and verdict.kind is Kind.AT_EDGE:
                inside.append(low <= truth <= high)
        self.assertTrue(inside, "no effect was answered at the edge")
        share = statistics.fmean(inside)
        self.assertGreaterEqual(share, 0.95 - allowance(0.95, len(inside)), f"{share:.3f} of {len(inside)}")

    def test_an_effect_on_the_edge_is_answered_within_the_passes_a_user_would_wait(self):
        # 0.951x, a hair faster than 1/1.05x: it had been open after 30 passes in nine of ten comparisons.
        answered = [self.answered(0.951, 22000 + r)[0] is not None for r in range(40)]
        self.assertGreaterEqual(statistics.fmean(answered), 0.6, f"of {len(answered)}")

    def answered(self, truth, seed):
        """(the pass after which the lock kind's effect of this truth was settled, its verdict then)."""
        model = Model(pair_spread=0.0, effects={"bts vs count": math.log(truth)})
        _, _, timed = next(comparisons(model, 1, self.LAST, seed=seed))
        return first_settled(timed, self.LAST)[0].get("bts vs count", (None, None))


class BeyondTheBudget(unittest.TestCase):
    """A stop that says the rest of the budget could not settle an effect is
    right: the budget's passes, made, would not have settled it."""

    REPLICATES = 80

    def test_the_rest_of_the_budget_could_indeed_not_settle_it(self):
        claims, wrong = 0, 0
        for model in (Model(), SPOILED_AND_SHIFTED, Model(pair_spread=0.0, effects={"bts vs count": math.log(0.951)})):
            for budget in (8, 12):
                for times, _, timed in comparisons(model, self.REPLICATES, budget, seed=31000):
                    for p in range(3, budget):
                        settlings = [judged(e) for e in effects(prefix(timed, p), KINDS)]
                        # p passes made at a second each, of a budget of `budget` seconds.
                        left = Budget(budget, spent=p, clock=lambda: 0.0).noise_left(p)
                        if all(s.done_within(left, p) for s in settlings):
                            beyond = {s.name for s in settlings if not s.settled}
                            later = {e.name for q in range(p + 1, budget + 1)
                                     for e in effects(prefix(timed, q), KINDS) if judged(e).settled}
                            claims += len(beyond)
                            wrong += len(beyond & later)
                            break
        self.assertGreater(claims, 0, "no stop said it")
        self.assertLessEqual(wrong / claims, 1 / 50 + allowance(1 / 50, claims), f"{wrong} of {claims}")


if __name__ == "__main__":
    unittest.main()
