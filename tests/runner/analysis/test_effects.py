"""The effects: each setting against its alternative over the pairs that
differ in it only; each pair's ratio taken pass by pass, the effect's
interval from the runs' noise, and the pairs' spread shown apart."""

import math
import statistics
import unittest

from tools.runner.analysis.effects import effects, pair_of
from tools.runner.analysis.stats import t_quantile
from tools.runner.analysis.verdict_words import words
from tools.runner.programs.discover import discover
from tools.runner.programs.kinds import from_manifest
from tools.runner.programs.settings import Values, build_values
from tests.runner.fakes import make_bin


# The build's table as the manifest gives it: three kinds of the programs,
# the reference, and a user's own kind.
KINDS = list(from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", ""),
                            ("std", "reference", ""), ("spin", "extra", "outside::spin_mutex")]).values())


# A build's settings as its manifest lists them: yield off and on, three philosopher counts, padded or not.
BUILD = Values((False, True), (5, 16, 32), (8000, 0))


def steady(per_meal, passes=3):
    """Each program's time per meal the same in every pass: no noise."""
    return {k: {p: v for p in range(1, passes + 1)} for k, v in per_meal.items()}


class Effects(unittest.TestCase):
    def test_each_setting_against_its_alternative_with_the_rest_fixed(self):
        per_meal = {}
        kind_factor = {"count": 1.0, "bts": 0.5, "cs": 2.0}
        for kind in kind_factor:
            for yields in (False, True):
                for count in (5, 16, 32):
                    for pad in (8000, 0):
                        if (kind, yields, count, pad) == ("count", False, 5, 8000):
                            continue  # never delivered
                        per_meal[(kind, yields, count, pad)] = (
                            kind_factor[kind] * (1.25 if yields else 1.0) * (count / 5) * (0.8 if pad else 1.0))
        got = {e.name: e for e in effects(steady(per_meal), KINDS)}
        self.assertAlmostEqual(got["padding vs none"].ratio, 0.8)
        self.assertEqual(got["padding vs none"].pairs, 17)
        self.assertEqual(got["padding vs none"].faster_pairs, 17)
        self.assertEqual(words(got["padding vs none"].verdict), "faster")
        self.assertAlmostEqual(got["yield vs none"].ratio, 1.25)
        self.assertEqual(words(got["yield vs none"].verdict), "slower")
        self.assertAlmostEqual(got["16 vs 5 philosophers"].ratio, 16 / 5)
        self.assertAlmostEqual(got["bts vs count"].ratio, 0.5)
        self.assertAlmostEqual(got["cs vs bts"].ratio, 4.0)
        self.assertEqual(got["cs vs bts"].pairs, 12)

    def test_the_pairs_spread_is_shown_apart_from_the_interval(self):
        # Pairs from 0.8x to 1.3x, each measured without noise: the effect over
        # these pairs is known exactly, and how they differ is its own answer.
        per_meal = {("bts", False, n, pad): 1.0 for n in (5, 16, 32) for pad in (8000, 0)}
        ratios = [0.8, 1.3, 0.9, 1.2, 0.85, 1.15]
        for (settings, r) in zip(sorted(per_meal), ratios):
            per_meal[("count",) + settings[1:]] = 1.0 / r
        e = {e.name: e for e in effects(steady(per_meal), KINDS)}["bts vs count"]
        self.assertEqual((e.pairs, e.faster_pairs, e.slower_pairs), (6, 3, 3))
        self.assertEqual((e.clearly_faster, e.clearly_slower), (3, 3))
        self.assertAlmostEqual(e.smallest, 0.8)
        self.assertAlmostEqual(e.largest, 1.3)
        gm = math.exp(statistics.fmean(math.log(r) for r in ratios))
        self.assertAlmostEqual(e.ci_low, gm)
        self.assertAlmostEqual(e.ci_high, gm)
        self.assertEqual(words(e.verdict), "the same within ±5%", f"{gm:.3f}x exactly")
        self.assertEqual(e.spread, "6 pairs from 0.800x to 1.300x, 3 clearly faster, 3 clearly slower")

    @staticmethod
    def two_pairs(first, second):
        """Two pairs of 5 passes, padding's side steady, the other side's times by pass as given."""
        return {("count", False, 5, 0): dict(enumerate(first, 1)),
                ("count", False, 5, 8000): dict.fromkeys(range(1, 6), 0.5),
                ("count", True, 5, 0): dict(enumerate(second, 1)),
                ("count", True, 5, 8000): dict.fromkeys(range(1, 6), 0.6)}

    def test_the_interval_is_the_runs_noise_over_the_pairs(self):
        # Each pair with noise of its own, the passes moving them opposite ways.
        timed = self.two_pairs([1.0, 1.1, 0.9, 1.05, 0.95], [1.0, 0.9, 1.1, 0.95, 1.05])
        e = {e.name: e for e in effects(timed, KINDS)}["padding vs none"]
        logs, variances = [], []
        for y, pad in ((False, 0.5), (True, 0.6)):
            # Of 5 passes one is trimmed from each end and Winsorized: 3 kept, 2 degrees of freedom.
            d = sorted(math.log(pad / t) for t in timed[("count", y, 5, 0)].values())
            logs.append(statistics.fmean(d[1:4]))
            variances.append(4 * statistics.variance([d[1], d[1], d[2], d[3], d[3]]) / (3 * 2))
        error = math.sqrt(sum(variances)) / 2
        degrees = sum(variances) ** 2 / sum(v * v / 2 for v in variances)
        self.assertAlmostEqual(e.log_error, error)
        self.assertAlmostEqual(e.degrees, degrees)
        centre = statistics.fmean(logs)
        self.assertAlmostEqual(e.ci_low, math.exp(centre - t_quantile(degrees) * error), places=4)
        self.assertAlmostEqual(e.ci_high, math.exp(centre + t_quantile(degrees) * error), places=4)

    def test_passes_that_move_every_pair_alike_widen_it(self):
        apart = {e.name: e for e in effects(self.two_pairs([1.0, 1.1, 0.9, 1.05, 0.95],
                                                           [1.0, 0.9, 1.1, 0.95, 1.05]), KINDS)}["padding vs none"]
        alike = {e.name: e for e in effects(self.two_pairs([1.0, 1.1, 0.9, 1.05, 0.95],
                                                           [1.0, 1.1, 0.9, 1.05, 0.95]), KINDS)}["padding vs none"]
        # Both pairs' noise the same as apart, but moved together: twice the variance of independent pairs.
        self.assertAlmostEqual(alike.log_error, apart.log_error * math.sqrt(2))
        self.assertEqual(alike.degrees, 4, "told by the 5 passes alone")
        self.assertLess(alike.ci_low, apart.ci_low)

    def test_a_pass_that_slows_both_sides_alike_moves_no_pair(self):
        slow = {1: 1.0, 2: 3.0, 3: 1.0, 4: 0.5, 5: 1.0}   # the machine's speed, pass by pass
        pair = pair_of("a", "b", {p: 0.5 * f for p, f in slow.items()}, {p: 1.0 * f for p, f in slow.items()})
        self.assertAlmostEqual(pair.ratio, 0.5)
        self.assertAlmostEqual(pair.variance, 0.0)
        self.assertEqual(pair.interval, (0.5, 0.5))
        # Taken apart, each side is not: its noise is the machine's.
        self.assertGreater(statistics.variance([math.log(f) for f in slow.values()]), 0.05)

    def test_a_pair_with_too_few_passes_in_common_leaves_its_effect_without_an_interval(self):
        timed = steady({("cs", False, 5, 0): 1.0, ("cs", False, 16, 0): 1.0, ("cs", False, 5, 8000): 0.5})
        timed[("cs", False, 16, 8000)] = {1: 0.5, 2: 0.5}   # two passes of its three
        e = {e.name: e for e in effects(timed, KINDS)}["padding vs none"]
        self.assertAlmostEqual(e.ratio, 0.5)
        self.assertIsNone(e.ci_low)
        self.assertEqual(words(e.verdict), "too few runs to tell")
        no_pass_in_common = pair_of("a", "b", {1: 2.0, 2: 2.0}, {3: 1.0, 4: 1.0})
        self.assertAlmostEqual(no_pass_in_common.ratio, 2.0, msg="the ratio of the medians")
        self.assertEqual(no_pass_in_common.interval, (None, None))

    def test_one_pair_has_an_interval_of_its_own_noise(self):
        timed = {("bts", False, 5, 0): {1: 1.0, 2: 1.02, 3: 0.98, 4: 1.0},
                 ("count", False, 5, 0): {1: 2.0, 2: 2.0, 3: 2.0, 4: 2.0}}
        e = {e.name: e for e in effects(timed, KINDS)}["bts vs count"]
        self.assertEqual(e.pairs, 1)
        self.assertLess(e.ci_low, 0.5)
        self.assertGreater(e.ci_high, 0.5)
        self.assertEqual(words(e.verdict), "faster")
        self.assertEqual(e.spread, "1 pair, clearly faster")

    def test_the_two_builds_compare_program_by_program(self):
        per_meal = {}
        for n, ratio in ((5, 0.8), (16, 0.9), (32, 1.0)):
            per_meal[("bts", False, n, 0, "x86_64")] = 1.0
            per_meal[("bts", False, n, 0, "i686")] = ratio
        per_meal[("cs", False, 5, 0, "i686")] = 1.0  # no 64-bit partner: no pair
        got = {e.name: e for e in effects(steady(per_meal), KINDS)}
        e = got["32-bit vs 64-bit"]
        self.assertEqual((e.pairs, e.faster_pairs, e.slower_pairs), (3, 2, 0))
        self.assertAlmostEqual(e.ratio, (0.8 * 0.9) ** (1 / 3))
        self.assertNotIn("32-bit vs 64-bit",
                         {e.name for e in effects(steady({("bts", False, 5, 0, "i686"): 1.0}), KINDS)},
                         "one build alone has no such effect")

    def test_a_users_kind_is_compared_with_each_kind_of_the_programs_when_it_ran(self):
        per_meal = {}
        for kind, factor in (("count", 1.0), ("bts", 0.8), ("cs", 1.6), ("spin", 0.4)):
            for count in (5, 16, 32):
                per_meal[(kind, True, count, 0, "x86_64")] = factor * count
        got = [e.name for e in effects(steady(per_meal), KINDS, values=BUILD)]
        self.assertEqual(got[4:], ["bts vs count", "cs vs count", "cs vs bts", "spin vs count", "spin vs bts",
                                   "spin vs cs"], "the settings, then the kinds in the table's order")
        by_name = {e.name: e for e in effects(steady(per_meal), KINDS)}
        self.assertAlmostEqual(by_name["spin vs count"].ratio, 0.4)
        self.assertAlmostEqual(by_name["spin vs bts"].ratio, 0.5)
        self.assertAlmostEqual(by_name["spin vs cs"].ratio, 0.25)
        self.assertEqual(by_name["spin vs cs"].pairs, 3)
        self.assertNotIn("std vs count", by_name, "the reference did not run")
        without = {k: v for k, v in per_meal.items() if k[0] != "spin"}
        self.assertFalse(any(e.name.startswith("spin") for e in effects(steady(without), KINDS)),
                         "a kind that did not run has no effects")
        self.assertIn("cs vs bts", {e.name for e in effects(steady({("spin", True, 5, 0, "x86_64"): 1.0}), KINDS)},
                      "the kinds of the programs are always listed, measured or not")

    def test_an_effect_the_selection_cannot_have_is_left_out_and_one_it_did_not_measure_is_not(self):
        selected = [("cs", False, 5, 8000), ("cs", False, 16, 8000), ("bts", False, 5, 8000), ("bts", True, 16, 0)]
        # bts at 5 philosophers made no valid run; the last differs from every other in more than one setting.
        timed = steady({("cs", False, 5, 8000): 1.0, ("cs", False, 16, 8000): 2.0, ("bts", True, 16, 0): 1.0})
        got = {e.name: e for e in effects(timed, KINDS, selected=selected)}
        self.assertEqual(set(got), {"16 vs 5 philosophers", "cs vs bts"})
        self.assertEqual(words(got["cs vs bts"].verdict), "not measured")
        self.assertAlmostEqual(got["16 vs 5 philosophers"].ratio, 2.0)

    def test_no_pairs_no_figure(self):
        got = effects(steady({("cs", False, 5, 8000): 1.0}), KINDS)
        self.assertTrue(all(e.ratio is None and e.pairs == 0 and words(e.verdict) == "not measured" for e in got))


class SettingsFromTheManifest(unittest.TestCase):
    """The settings' effects are those the build's manifest allows: each
    padding against none, yield against not, each count against the fewest
    the build has, whichever programs a selection holds."""

    @staticmethod
    def build(counts, paddings=(8000, 0), kinds=("count", "bts")):
        return discover(make_bin([(f"forkbench_{k}{n}{'' if p else '_nopad'}", "good", k, False, n, p, 0.01)
                                  for k in kinds for n in counts for p in paddings]))

    def test_the_effects_are_named_from_the_manifests_values(self):
        for counts, paddings, named in (
                ((5, 16, 32), (8000, 0), ["padding vs none", "16 vs 5 philosophers", "32 vs 5 philosophers"]),
                ((8, 4, 64), (64, 0), ["padding vs none", "8 vs 4 philosophers", "64 vs 4 philosophers"]),
                ((5,), (8000, 4000, 0), ["padding 8000 vs none", "padding 4000 vs none"]),
                ((5, 16), (8000,), ["16 vs 5 philosophers"])):
            with self.subTest(counts=counts, paddings=paddings):
                programs = self.build(counts, paddings)
                timed = {d.settings_and_arch: {1: 1.0, 2: 1.0, 3: 1.0} for d in programs}
                got = [e.name for e in effects(timed, KINDS, selected=list(timed), values=build_values(programs))]
                self.assertEqual(got, named + ["bts vs count"])

    def test_a_selection_is_compared_against_its_builds_fewest_not_its_own(self):
        programs = self.build((5, 16, 32))
        chosen = [d for d in programs if d.philosopher_count > 5]
        self.assertEqual(build_values(chosen), Values((False,), (5, 16, 32), (8000, 0)))
        timed = {d.settings_and_arch: {1: 1.0, 2: 1.0, 3: 1.0} for d in chosen}
        got = [e.name for e in effects(timed, KINDS, selected=list(timed), values=build_values(chosen))]
        self.assertEqual(got, ["padding vs none", "bts vs count"], "no count is compared with 16, nor 32 with 5")

if __name__ == "__main__":
    unittest.main()
