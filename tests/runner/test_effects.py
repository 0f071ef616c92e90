"""The effects: each setting against its alternative over the pairs that differ in it only."""

import unittest

from tools.runner.analysis.effects import effects
from tools.runner.programs.kinds import from_manifest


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
