import math
import random
import unittest

from tools.runner.diff import compare as diff_compare
from tools.runner.effects import effects
from tools.runner.kinds import from_manifest
from tools.runner.stats import (geometric_mean, geometric_mean_ci, half_width, holm, mann_whitney_p, median,
                                median_ci, ratio_ci, smallest_p, spread, verdict)


class Statistics(unittest.TestCase):
    def test_median_and_spread(self):
        self.assertEqual(median([3, 1, 2]), 2)
        self.assertEqual(median([4, 1, 3, 2]), 2.5)
        self.assertAlmostEqual(spread([1.0, 1.1, 0.9]), 0.2)
        with self.assertRaises(ValueError):
            median([])

    def test_geometric_mean(self):
        self.assertAlmostEqual(geometric_mean([2.0, 0.5]), 1.0)
        self.assertAlmostEqual(geometric_mean([4.0, 1.0]), 2.0)
        self.assertIsNone(geometric_mean([]))

    def test_median_interval_between_order_statistics(self):
        # (runs, 1-based ranks of the interval's ends): the binomial choice at 95%.
        cases = [(6, 1, 6), (8, 1, 8), (9, 2, 8), (10, 2, 9), (12, 3, 10), (20, 6, 15)]
        for n, low, high in cases:
            with self.subTest(n=n):
                values = [10.0 + i for i in range(n)]
                random.Random(n).shuffle(values)
                self.assertEqual(median_ci(values), (10.0 + low - 1, 10.0 + high - 1))

    def test_too_few_runs_have_no_interval(self):
        for n in range(0, 6):
            self.assertIsNone(median_ci([1.0] * n))
        self.assertIsNone(half_width([1.0, 2.0, 3.0]))
        self.assertIsNone(ratio_ci([1.0] * 5, [2.0] * 9))
        self.assertEqual(verdict(None, None), "too few runs to tell")

    def test_half_width_is_a_share_of_the_median(self):
        self.assertAlmostEqual(half_width([0.9, 0.95, 1.0, 1.0, 1.05, 1.1]), 0.1)
        self.assertEqual(half_width([2.0] * 8), 0.0)

    def test_ratio_intervals_and_verdicts(self):
        # (name, base, other, interval must hold, verdict)
        base = [1.00, 1.02, 0.98, 1.01, 0.99, 1.00, 1.03, 0.97]
        cases = [
            ("identical", base, list(base), 1.0, "no clear difference"),
            ("twice as slow", base, [2 * t for t in base], 2.0, "slower"),
            ("half the time", base, [t / 2 for t in base], 0.5, "faster"),
            ("overlapping", base, [1.01, 0.99, 1.04, 0.98, 1.0, 1.02, 0.97, 1.03], 1.0, "no clear difference"),
        ]
        for name, a, b, inside, expected in cases:
            with self.subTest(name):
                low, high = ratio_ci(a, b)
                self.assertLessEqual(low, inside)
                self.assertGreaterEqual(high, inside)
                self.assertLess(high - low, 0.1 * inside)
                self.assertEqual(verdict(low, high), expected)
        self.assertEqual(ratio_ci([2.0] * 6, [3.0] * 6), (1.5, 1.5))

    def test_geometric_mean_interval(self):
        gm, low, high = geometric_mean_ci([2.0, 2.0, 2.0])
        self.assertEqual((round(gm, 9), round(low, 9), round(high, 9)), (2.0, 2.0, 2.0))
        gm, low, high = geometric_mean_ci([0.5, 2.0])
        self.assertAlmostEqual(gm, 1.0)
        self.assertLess(low, 0.5)  # two pairs that disagree: a very wide interval
        self.assertGreater(high, 2.0)
        gm, low, high = geometric_mean_ci([0.8, 0.82, 0.79, 0.81])
        self.assertLess(high, 1.0)
        self.assertEqual(geometric_mean_ci([1.5])[1:], (None, None))

    def test_mann_whitney(self):
        # Four against four, completely separated: 2 of the 70 orderings are as extreme.
        self.assertAlmostEqual(mann_whitney_p([1, 2, 3, 4], [5, 6, 7, 8]), 2 / 70)
        self.assertGreater(mann_whitney_p([1, 4, 5, 8], [2, 3, 6, 7]), 0.5)
        self.assertIsNone(mann_whitney_p([1, 2, 3], [4, 5, 6]))
        self.assertEqual(mann_whitney_p([1.0] * 5, [1.0] * 5), 1.0)
        self.assertAlmostEqual(smallest_p(4, 4), 2 / 70)

    def test_holm_steps_down(self):
        self.assertEqual(holm([0.01, 0.04, 0.03, None], 0.05), [True, False, False, None])
        self.assertEqual(holm([0.001, 0.01, 0.02], 0.05), [True, True, True])
        self.assertEqual(holm([0.2, 0.001], 0.05), [False, True])


class DiffOfOneDistribution(unittest.TestCase):
    def test_a_dozen_programs_drawn_twice_show_no_difference(self):
        # Holm's correction holds the chance of any false alarm among the
        # dozen near 5%; without it, about 45% of such diffs would show one.
        rng = random.Random(7)
        trials, alarmed = 60, 0
        for _ in range(trials):
            old, new = {}, {}
            for p in range(12):
                centre = 0.5 + p * 0.2
                old[f"p{p}"] = [rng.lognormvariate(math.log(centre), 0.08) for _ in range(10)]
                new[f"p{p}"] = [rng.lognormvariate(math.log(centre), 0.08) for _ in range(10)]
            rows, _ = diff_compare(old, new)
            alarmed += any(not r[5].startswith("no clear") for r in rows)
        self.assertLessEqual(alarmed, 0.1 * trials)

    def test_a_real_change_is_found_among_them(self):
        rng = random.Random(3)
        old = {f"p{p}": [rng.gauss(1.0, 0.02) for _ in range(10)] for p in range(12)}
        new = {k: list(v) for k, v in old.items()}
        new["p5"] = [t * 1.3 for t in old["p5"]]
        rows, _ = diff_compare(old, new)
        verdicts = {r[0]: r[5] for r in rows}
        self.assertTrue(verdicts["p5"].startswith("slower"), verdicts["p5"])


# The build's table as the manifest gives it: three kinds of the programs,
# the reference, and a user's own kind.
KINDS = list(from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", ""),
                            ("std", "reference", ""), ("spin", "extra", "outside::spin_mutex")]).values())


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
        got = {e.name: e for e in effects(per_meal, KINDS)}
        self.assertAlmostEqual(got["padding vs none"].ratio, 0.8)
        self.assertEqual(got["padding vs none"].pairs, 17)
        self.assertEqual(got["padding vs none"].faster_pairs, 17)
        self.assertEqual(got["padding vs none"].verdict, "faster")
        self.assertAlmostEqual(got["yield vs none"].ratio, 1.25)
        self.assertEqual(got["yield vs none"].verdict, "slower")
        self.assertAlmostEqual(got["16 vs 5 philosophers"].ratio, 16 / 5)
        self.assertAlmostEqual(got["bts vs count"].ratio, 0.5)
        self.assertAlmostEqual(got["cs vs bts"].ratio, 4.0)
        self.assertEqual(got["cs vs bts"].pairs, 12)

    def test_pairs_that_disagree_give_no_clear_difference(self):
        per_meal = {("bts", False, n, pad): 1.0 for n in (5, 16, 32) for pad in (8000, 0)}
        ratios = [0.8, 1.3, 0.9, 1.2, 0.85, 1.15]
        for (settings, r) in zip(sorted(per_meal), ratios):
            per_meal[("count",) + settings[1:]] = 1.0 / r
        e = {e.name: e for e in effects(per_meal, KINDS)}["bts vs count"]
        self.assertEqual((e.pairs, e.faster_pairs, e.slower_pairs), (6, 3, 3))
        self.assertAlmostEqual(e.smallest, 0.8)
        self.assertAlmostEqual(e.largest, 1.3)
        self.assertLess(e.ci_low, 1)
        self.assertGreater(e.ci_high, 1)
        self.assertEqual(e.verdict, "no clear difference")

    def test_the_two_builds_compare_program_by_program(self):
        per_meal = {}
        for n, ratio in ((5, 0.8), (16, 0.9), (32, 1.0)):
            per_meal[("bts", False, n, 0, "x86_64")] = 1.0
            per_meal[("bts", False, n, 0, "i686")] = ratio
        per_meal[("cs", False, 5, 0, "i686")] = 1.0  # no 64-bit partner: no pair
        got = {e.name: e for e in effects(per_meal, KINDS)}
        e = got["32-bit vs 64-bit"]
        self.assertEqual((e.pairs, e.faster_pairs, e.slower_pairs), (3, 2, 0))
        self.assertAlmostEqual(e.ratio, (0.8 * 0.9) ** (1 / 3))
        self.assertNotIn("32-bit vs 64-bit", {e.name for e in effects({("bts", False, 5, 0, "i686"): 1.0}, KINDS)},
                         "one build alone has no such effect")

    def test_a_users_kind_is_compared_with_each_kind_of_the_programs_when_it_ran(self):
        per_meal = {}
        for kind, factor in (("count", 1.0), ("bts", 0.8), ("cs", 1.6), ("spin", 0.4)):
            for count in (5, 16, 32):
                per_meal[(kind, True, count, 0, "x86_64")] = factor * count
        got = [e.name for e in effects(per_meal, KINDS)]
        self.assertEqual(got[4:], ["bts vs count", "cs vs count", "cs vs bts", "spin vs count", "spin vs bts",
                                   "spin vs cs"], "the settings, then the kinds in the table's order")
        by_name = {e.name: e for e in effects(per_meal, KINDS)}
        self.assertAlmostEqual(by_name["spin vs count"].ratio, 0.4)
        self.assertAlmostEqual(by_name["spin vs bts"].ratio, 0.5)
        self.assertAlmostEqual(by_name["spin vs cs"].ratio, 0.25)
        self.assertEqual(by_name["spin vs cs"].pairs, 3)
        self.assertNotIn("std vs count", by_name, "the reference did not run")
        without = {k: v for k, v in per_meal.items() if k[0] != "spin"}
        self.assertFalse(any(e.name.startswith("spin") for e in effects(without, KINDS)),
                         "a kind that did not run has no effects")
        self.assertIn("cs vs bts", {e.name for e in effects({("spin", True, 5, 0, "x86_64"): 1.0}, KINDS)},
                      "the kinds of the programs are always listed, measured or not")

    def test_no_pairs_no_figure(self):
        got = effects({("cs", False, 5, 8000): 1.0}, KINDS)
        self.assertTrue(all(e.ratio is None and e.pairs == 0 and e.verdict == "not measured" for e in got))


if __name__ == "__main__":
    unittest.main()
