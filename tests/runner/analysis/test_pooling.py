"""What across says holds as often as it claims: setups of known truth,
each a simulated comparison (tools/simulation/model.py) fed through the
runner's own effects and pooling, seeded, so that every figure here is the
same each time.

Every setup shares the programs' true times; a setup, or a sitting of one,
moves each effect by its own shift (0, 5% or 10% apart: the sd of those
shifts). Each bound allows the Monte Carlo error of its replicates: two
standard errors of a share measured over them."""

import math
import random
import statistics
import unittest

from tools.simulation.model import KINDS, Model, over_pairs
from tools.runner.analysis.effects import effects
from tools.runner.analysis.pooling import PREDICT_FROM, SetupEffect, across, heterogeneity, setup_effect
from tools.runner.analysis.setups import taken_together
from tools.runner.analysis.verdict_words import words
from tools.runner.options import MARGIN

# A smaller set of the programs (two kinds, 5 and 16 philosophers), so that
# thousands of comparisons take seconds; each effect still has 3 or 4 pairs.
def small(settings):
    return settings[0] in ("count", "bts") and settings[2] in (5, 16)



# The effects a setup moves, and the settings' values that carry the move.
MOVED = {"padding vs none": lambda k: k[3] == 8000, "bts vs count": lambda k: k[0] == "bts",
         "16 vs 5 philosophers": lambda k: k[2] == 16}
SPREADS = {"0 apart": 0.0, "5% apart": math.log(1.05), "10% apart": math.log(1.10)}
SETUPS = (2, 3, 5)
PASSES = 6


def allowance(share, n):
    return 2 * math.sqrt(share * (1 - share) / n)


def assert_covers_93_to_97(test, covered, what):
    share = statistics.fmean(covered)
    slack = allowance(0.95, len(covered))
    test.assertGreaterEqual(share, 0.93 - slack, f"{what}: {share:.3f} over {len(covered)}")
    test.assertLessEqual(share, 0.97 + slack, f"{what}: {share:.3f} over {len(covered)}")


def normal(rng, spread):
    return rng.gauss(0.0, spread)


def two_groups(rng, spread):
    """Setups that fall in two groups (two makes of processor, say): each
    effect moved `spread` up or down, so that its sd is `spread` too."""
    return rng.choice((-spread, spread))


def moved(times, spread, rng, shift=normal):
    """The true times of a setup (or a sitting) whose effects each move by
    their own shift of sd `spread`, drawn by `shift`."""
    shifts = {name: shift(rng, spread) for name in MOVED}
    return {k: t + sum(s for name, s in shifts.items() if MOVED[name](k)) for k, t in times.items()}


def drawn(model, rng):
    """The programs' shared true times, and a setup's own run noise."""
    times, _ = model.truth(rng)
    return {k: t for k, t in times.items() if small(k)}


def noise_of(times, model, rng):
    return {k: rng.uniform(*model.noise) for k in times}


def by_name(timed):
    return {e.name: e for e in effects(timed, KINDS) if e.pairs}


def simulated(cls, spreads, shift, seed):
    """Fills cls.mean and cls.another ({(spread, setups): [covered, ...]}),
    cls.i_squared and cls.predicted_from_two, over cls.REPLICATES seeded replicates."""
    model = Model()
    cls.mean, cls.another, cls.i_squared, cls.predicted_from_two = {}, {}, [], []
    for spread_name, spread in spreads.items():
        for r in range(cls.REPLICATES):
            rng = random.Random(seed + r)
            base = drawn(model, rng)
            setups = []   # (their effects by name, their true times)
            for _ in range(max(SETUPS) + 1):
                times = moved(base, spread, rng, shift)
                setups.append((by_name(model.runs(rng, times, noise_of(times, model, rng), PASSES)), times))
            *given, (last, _) = setups
            for k in SETUPS:
                for name in MOVED:
                    rows = [SetupEffect(i, found[name]) for i, (found, _) in enumerate(given[:k])]
                    a = across(name, rows, MARGIN)
                    truth = statistics.fmean(over_pairs(found[name], times) for found, times in given[:k])
                    cls.mean.setdefault((spread_name, k), []).append(a.ci_low <= math.exp(truth) <= a.ci_high)
                    if k >= PREDICT_FROM:
                        cls.another.setdefault((spread_name, k), []).append(
                            a.predicted_low <= last[name].ratio <= a.predicted_high)
                    else:
                        cls.predicted_from_two.append(a.predicted_low)
                    cls.i_squared.append(a.i_squared)


class Setups(unittest.TestCase):
    """The mean over these setups covers the mean of their effects over
    their pairs; what another setup would show covers what the comparison
    of one more setup of the same kind shows: setups whose effects differ
    by normal shifts, as the prediction interval takes them."""

    REPLICATES = 400

    @classmethod
    def setUpClass(cls):
        simulated(cls, SPREADS, normal, 9100)

    def test_the_mean_over_these_setups_covers_95_percent_for_2_3_and_5_setups_at_each_spread(self):
        for (spread, k), covered in self.mean.items():
            with self.subTest(spread, setups=k):
                assert_covers_93_to_97(self, covered, "the mean")

    def test_what_another_setup_would_show_covers_95_percent_from_3_setups(self):
        self.assertEqual({k for _, k in self.another}, {3, 5})
        self.assertEqual(set(self.predicted_from_two), {None}, "two setups give none")
        for (spread, k), covered in self.another.items():
            with self.subTest(spread, setups=k):
                assert_covers_93_to_97(self, covered, "another setup")

    def test_i_squared_is_a_share(self):
        self.assertTrue(all(0.0 <= i <= 1.0 for i in self.i_squared))
        self.assertGreater(max(self.i_squared), 0.5, "setups 10% apart are told apart")


class TwoGroups(unittest.TestCase):
    """Setups that fall in two groups, not the normal spread the prediction
    takes: the mean over these setups holds as it does for any setups; what
    another setup would show holds from 5 setups, and from 3 falls short by
    about as much as the docs say (three of one group leave the other out)."""

    REPLICATES = 400

    @classmethod
    def setUpClass(cls):
        simulated(cls, {"10% apart": SPREADS["10% apart"]}, two_groups, 9600)

    def test_the_mean_over_these_setups_still_covers_95_percent(self):
        for (spread, k), covered in self.mean.items():
            with self.subTest(spread, setups=k):
                assert_covers_93_to_97(self, covered, "the mean")

    def test_another_setup_is_covered_95_percent_from_5_setups_and_about_86_from_3(self):
        assert_covers_93_to_97(self, self.another[("10% apart", 5)], "another setup, from 5")
        three = self.another[("10% apart", 3)]
        share, slack = statistics.fmean(three), allowance(0.86, len(three))
        self.assertGreaterEqual(share, 0.82 - slack, f"from 3: {share:.3f}")
        self.assertLess(share, 0.93, f"from 3: {share:.3f}: the docs say it falls short; they would be wrong")


class Repeats(unittest.TestCase):
    """A setup of 2, 3 or 5 repeats: its interval holds what the next repeat
    shows, whether sittings move the effects or not."""

    REPLICATES = 400
    SITTINGS = {"sittings alike": 0.0, "sittings 5% apart": math.log(1.05)}
    REPEATS = (2, 3, 5)

    @classmethod
    def setUpClass(cls):
        model = Model()
        cls.covered, cls.widened = {}, {}
        for spread_name, spread in cls.SITTINGS.items():
            for r in range(cls.REPLICATES):
                rng = random.Random(7300 + r)
                base = drawn(model, rng)
                noise = noise_of(base, model, rng)   # one machine: its noise the same each sitting
                timed = [model.runs(rng, moved(base, spread, rng), noise, PASSES) for _ in range(max(cls.REPEATS) + 1)]
                *sittings, following = timed
                next_effects = by_name(following)
                own = [by_name(t) for t in sittings]
                for k in cls.REPEATS:
                    together = by_name(taken_together(sittings[:k]))
                    for name in MOVED:
                        row = setup_effect(0, together[name], [o[name] for o in own[:k]])
                        cls.covered.setdefault((spread_name, k), []).append(
                            row.ci_low <= next_effects[name].ratio <= row.ci_high)
                        cls.widened.setdefault((spread_name, k), []).append(row.widened)

    def test_a_setups_interval_covers_its_next_repeat_95_percent_of_the_time(self):
        for (spread, k), covered in self.covered.items():
            with self.subTest(spread, repeats=k):
                assert_covers_93_to_97(self, covered, "the next repeat")

    def test_sittings_that_move_widen_the_interval_beyond_the_runs_noise(self):
        self.assertGreater(statistics.fmean(self.widened[("sittings 5% apart", 5)]), 0.5)


class Words(unittest.TestCase):
    """An effect of exactly 0.98x in every pair, on 3 setups of 12 passes,
    is never called faster beyond the margin where the comparisons say
    the same within it."""

    REPLICATES = 100

    def test_0_98x_in_every_pair_is_never_faster_by_more_than_the_margin(self):
        model = Model(effects={"yield vs none": math.log(0.98)})
        same, verdicts = 0, []
        for r in range(self.REPLICATES):
            rng = random.Random(4400 + r)
            base, _ = model.truth(rng)   # all 35 programs, as the comparisons are
            rows = []
            for i in range(3):
                found = by_name(model.runs(rng, base, noise_of(base, model, rng), 12))
                rows.append(SetupEffect(i, found["yield vs none"]))
            a = across("yield vs none", rows, MARGIN)
            said, mean = words(a.verdict), words(a.mean_verdict)
            verdicts.append(said)
            self.assertNotIn("faster by more than", said)
            self.assertFalse(mean.startswith("faster") and "perhaps" not in mean, mean)
            if all(words(row.verdict) == "the same within ±5%" for row in rows):
                same += 1
                self.assertEqual(said, "the same within ±5% on every setup")
                self.assertEqual(mean, "the same within ±5%")
        self.assertGreater(same, self.REPLICATES // 2, verdicts[:5])
        self.assertTrue(any(v.startswith("the same within ±5% on setup") for v in verdicts),
                        "where one setup is unclear, the others' verdict stands, not 'depends on the setup'")


class Spread(unittest.TestCase):
    """tau and I-squared: 0 for setups that agree, a share at most 1 however
    extreme the errors."""

    @staticmethod
    def rows(*centres_and_errors):
        from tools.runner.analysis.effects import Effect
        return [SetupEffect(i, Effect("e", ratio=math.exp(c), ci_low=math.exp(c - 2.23 * s), ci_high=math.exp(c + 2.23 * s),
                                      pairs=1, log_centre=c, log_error=s, degrees=10))
                for i, (c, s) in enumerate(centres_and_errors)]

    def test_tau_and_i_squared_of_cases(self):
        cases = [("identical setups", [(-0.1, 0.01), (-0.1, 0.01)], 0.0, 0.0),
                 ("identical, runs that never varied", [(-0.1, 0.0), (-0.1, 0.0)], 0.0, 0.0),
                 # Their rounded mean is an ulp off -0.1: still no spread.
                 ("three identical, runs that never varied", [(-0.1, 0.0)] * 3, 0.0, 0.0),
                 ("within their noise", [(-0.1, 0.05), (-0.11, 0.05), (-0.09, 0.05)], 0.0, 0.0),
                 ("one never varied, the other far", [(-0.1, 0.0), (0.1, 0.02)], None, 0.98),
                 ("far apart", [(-0.2, 0.01), (0.2, 0.01)], math.sqrt(0.08 - 0.0001), None)]
        for what, rows, tau, i_squared in cases:
            with self.subTest(what):
                got_tau, got_i = heterogeneity(self.rows(*rows))
                self.assertGreaterEqual(got_i, 0.0)
                self.assertLessEqual(got_i, 1.0)
                if tau is not None:
                    self.assertAlmostEqual(got_tau, tau, places=6)
                if i_squared is not None:
                    self.assertAlmostEqual(got_i, i_squared, places=6)

    def test_repeats_that_never_varied_and_agree_widen_nothing(self):
        own = [r.effect for r in self.rows(*[(-0.1, 0.0)] * 3)]
        row = setup_effect(0, own[0], own)
        self.assertEqual((row.widened, row.repeat_spread), (False, 0.0))
        self.assertEqual(across("e", self.rows(*[(-0.1, 0.0)] * 3), MARGIN).spread,
                         "the setups differ no more than their noise makes them (tau 0, I-squared 0%)")

    def test_setups_far_apart_depend_on_the_setup_in_compares_words(self):
        a = across("e", self.rows((-0.2, 0.01), (0.2, 0.01), (0.0, 0.01)), MARGIN)
        self.assertEqual(words(a.verdict), "depends on the setup: faster by more than 5% on setup 1; slower by more than 5% "
                                    "on setup 2; the same within ±5% on setup 3")
        self.assertIn("beyond their noise", a.spread)
        edge = math.log(1.05)
        # Answered at the margin's edge on opposite sides of 1, or at the edge against the other side beyond it:
        # each setup's answer holds, and they contradict.
        for what, rows in (("both at the edge", [(-edge, 0.003), (edge, 0.003)]),
                           ("at the edge and beyond the other", [(-edge, 0.003), (0.2, 0.01)]),
                           ("faster, perhaps within the margin, and slower beyond it", [(-0.04, 0.012), (0.2, 0.01)])):
            with self.subTest(what):
                setups = self.rows(*rows)
                self.assertTrue(words(setups[0].verdict).startswith(("at the margin's edge", "faster, perhaps")),
                                words(setups[0].verdict))
                self.assertTrue(words(across("e", setups, MARGIN).verdict).startswith("depends on the setup: "))
        near = across("e", self.rows((-edge, 0.003), (-0.2, 0.01)), MARGIN)
        self.assertFalse(words(near.verdict).startswith("depends"), "about 5% faster and faster beyond it are one side")
        two = across("e", self.rows((-0.2, 0.01), (-0.21, 0.01)), MARGIN)
        self.assertEqual(words(two.verdict), "faster by more than 5% on every setup")
        self.assertEqual(two.without_prediction, "2 setups are too few to say what another setup would show "
                                                 "(it takes 3)")


if __name__ == "__main__":
    unittest.main()
