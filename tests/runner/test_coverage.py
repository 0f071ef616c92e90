"""What the effects say holds as often as they claim: comparisons of known
truth (tests/runner/simulated.py), fed through the runner's own effects and
settling, seeded, so that every figure here is the same each time.

Each bound allows the Monte Carlo error of its replicates: two standard
errors of a share measured over them."""

import math
import random
import statistics
import unittest

from tests.runner.simulated import KINDS, NULL, TRUE_EFFECTS, Model, first_settled, over_pairs, prefix
from tools.runner.analysis.effects import effects

SHOWN = tuple(TRUE_EFFECTS) + ("cs vs bts",)
SETTLING = ("the same", "faster", "slower")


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
                ("a large drift, pairs alike", Model(drift=0.3, pair_spread=0.0), cls.OTHERS)):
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
                        called.setdefault(key, []).append(e.verdict.startswith(("faster", "slower")))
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

    @classmethod
    def setUpClass(cls):
        # (pass it settled at, its verdict then, the verdict at LAST, the effect over its pairs)
        cls.first = {name: [] for name in SHOWN}
        for times, _, timed in comparisons(Model(), cls.REPLICATES, cls.LAST, seed=5000):
            settled, last = first_settled(timed, cls.LAST)
            for e in last:
                if e.name in SHOWN:
                    at, verdict = settled.get(e.name, (None, None))
                    cls.first[e.name].append((at, verdict, e.verdict, over_pairs(e, times)))

    def test_a_settled_verdict_is_the_one_more_runs_give(self):
        settled = [(v, final) for name in SHOWN for at, v, final, _ in self.first[name] if at is not None
                   and at < self.LAST]
        changed = sum(v != final for v, final in settled) / len(settled)
        self.assertLessEqual(changed, 0.01 + allowance(0.01, len(settled)), f"{changed:.4f} of {len(settled)}")
        self.assertTrue(all(v.startswith(SETTLING) for v, _ in settled))

    def test_a_null_settles_within_its_margin(self):
        null = self.first[NULL]
        within = sum(v is not None and v.startswith("the same") for _, v, _, _ in null) / len(null)
        self.assertGreaterEqual(within, 0.95, f"{within:.3f}")

    def test_every_effect_of_20_percent_or_more_settles_within_4_passes(self):
        # At these programs' noise (0.05-0.19 a run, in log); how soon one of 10-20%
        # settles depends on the machine's noise, and docs/reading-a-comparison.md has it measured.
        early = [at is not None and at <= 4 for name in SHOWN for at, _, _, truth in self.first[name]
                 if abs(truth) >= math.log(1.2)]
        self.assertGreaterEqual(statistics.fmean(early), 0.95 - allowance(0.95, len(early)))


if __name__ == "__main__":
    unittest.main()
