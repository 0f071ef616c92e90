import math
import unittest
from types import SimpleNamespace

from tools.runner.effects import effects
from tools.runner.stats import geometric_mean, mann_whitney_p, median, spread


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

    def test_mann_whitney_exact_tail(self):
        # Four against four, completely separated: 2 of the 70 orderings are as extreme.
        self.assertAlmostEqual(mann_whitney_p([1, 2, 3, 4], [5, 6, 7, 8]), 2 / 70)
        self.assertAlmostEqual(mann_whitney_p([5, 6, 7, 8], [1, 2, 3, 4]), 2 / 70)
        self.assertGreater(mann_whitney_p([1, 4, 5, 8], [2, 3, 6, 7]), 0.5)

    def test_mann_whitney_large_samples_use_the_normal_approximation(self):
        xs = [1 + i * 0.01 for i in range(20)]
        ys = [1.5 + i * 0.01 for i in range(20)]
        self.assertLess(mann_whitney_p(xs, ys), 1e-6)
        self.assertGreater(mann_whitney_p(xs, list(reversed(xs))), 0.9)

    def test_too_few_runs_cannot_tell(self):
        self.assertIsNone(mann_whitney_p([1, 2, 3], [4, 5, 6]))
        self.assertIsNone(mann_whitney_p([1, 2, 3, 4], [5]))


class Effects(unittest.TestCase):
    def test_each_setting_against_its_alternative_with_the_rest_fixed(self):
        medians = {}
        kind_factor = {"count": 1.0, "bts": 0.5, "cs": 2.0}
        for kind in kind_factor:
            for yields in (False, True):
                for count in (5, 16, 32):
                    for pad in (8000, 0):
                        if (kind, yields, count, pad) == ("count", False, 5, 8000):
                            continue  # never delivered
                        medians[(kind, yields, count, pad)] = (
                            kind_factor[kind] * (1.25 if yields else 1.0) * (count / 5) * (0.8 if pad else 1.0))
        got = {label: (ratio, pairs) for label, ratio, pairs in effects(medians)}
        self.assertAlmostEqual(got["padding vs none"][0], 0.8)
        self.assertEqual(got["padding vs none"][1], 17)
        self.assertAlmostEqual(got["yield vs none"][0], 1.25)
        self.assertAlmostEqual(got["16 vs 5 philosophers"][0], 16 / 5)
        self.assertAlmostEqual(got["32 vs 5 philosophers"][0], 32 / 5)
        self.assertAlmostEqual(got["bts vs count"][0], 0.5)
        self.assertAlmostEqual(got["cs vs count"][0], 2.0)
        self.assertAlmostEqual(got["cs vs bts"][0], 4.0)
        self.assertEqual(got["cs vs bts"][1], 12)

    def test_no_pairs_no_figure(self):
        got = effects({("cs", False, 5, 8000): 1.0})
        self.assertTrue(all(ratio is None and pairs == 0 for _, ratio, pairs in got))


if __name__ == "__main__":
    unittest.main()


class Warnings(unittest.TestCase):
    def rows(self, spreads, count=5):
        from tools.runner.discover import Deliverable
        from tools.runner.summary import Row
        return [Row(Deliverable(f"forkbench_{i}", "cs", False, count, 0, ""), times=[1.0, 1.0 + s, 1.0])
                for i, s in enumerate(spreads)]

    def test_what_deserves_less_trust_is_said(self):
        from tools.runner.report import warnings
        quiet = {"load_average": 0.05, "governor": "performance", "processors_used": 8}
        self.assertEqual(warnings(self.rows([0.01, 0.02]), quiet), [])
        notes = warnings(self.rows([0.5, 0.01, 0.3]), quiet)
        self.assertEqual(len(notes), 1)
        self.assertIn("2 of 3 deliverables", notes[0])
        self.assertIn("forkbench_0 50%", notes[0])
        busy = {"load_average": 1.5, "governor": "powersave", "processors_used": 2}
        text = " ".join(warnings(self.rows([0.0], count=16), busy, partial=True))
        for fragment in ("load average was 1.5", "'powersave'", "2 processors for up to 16 philosophers",
                         "interrupted"):
            self.assertIn(fragment, text)
