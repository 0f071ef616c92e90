import math
import random
import statistics
import unittest

from tools.runner.analysis.stats import (geometric_mean, geometric_mean_ci, half_width, holm, mann_whitney_p, median, median_ci,
                                pvariance, ratio_ci, smallest_p, spread, t_quantile, trimmed_log, variance)
from tools.runner.analysis.verdict import decided
from tools.runner.analysis.verdict_words import words


def verdict(low, high, margin=0.0):
    """An interval's verdict in the words every report gives it."""
    return words(decided(low, high, margin))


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

    def test_variances_are_the_exact_ones(self):
        # Equal values whose rounded mean misses them by an ulp: exactly 0, as
        # exact arithmetic gives, for the callers that take 0 as runs that did not vary.
        for value, n in ((0.1, 3), (-0.1, 6), (math.log(1.1), 7), (0.48570421075960346, 5)):
            with self.subTest(value=value, n=n):
                self.assertEqual((variance([value] * n), pvariance([value] * n)), (0.0, 0.0))
                self.assertEqual(trimmed_log([value] * n)[1], 0.0)
        # Values that differ, by as little as an ulp, have a variance above 0.
        self.assertGreater(variance([0.1, 0.1, math.nextafter(0.1, 1.0)]), 0.0)
        self.assertGreater(pvariance([0.1, math.nextafter(0.1, 1.0), 0.1]), 0.0)
        rng = random.Random(11)
        for n in (2, 3, 7, 40):
            values = [rng.gauss(0.1, 0.05) for _ in range(n)]
            with self.subTest(n=n):
                self.assertAlmostEqual(variance(values) / statistics.variance(values), 1.0, places=12)
                self.assertAlmostEqual(pvariance(values) / statistics.pvariance(values), 1.0, places=12)
        for few in ([], [1.0]):
            with self.assertRaises(ValueError):
                variance(few)
        with self.assertRaises(ValueError):
            pvariance([])

    def test_a_verdict_within_the_margin_is_the_same(self):
        cases = [
            # low, high, margin, verdict
            (0.90, 0.94, 0.05, "faster"),
            (0.94, 0.99, 0.05, "faster, perhaps within ±5%"),  # clear of 1, reaching past the margin's edge
            (0.96, 0.99, 0.05, "the same within ±5%"),    # clear of 1, but within the margin: too small to matter
            (0.97, 1.03, 0.05, "the same within ±5%"),
            (1 / 1.05, 1.05, 0.05, "the same within ±5%"),  # its edges, in log alike either way
            (0.94, 1.03, 0.05, "no clear difference"),    # past 1 and past the margin: not yet known
            (1.01, 1.08, 0.05, "slower, perhaps within ±5%"),
            (1.06, 1.08, 0.05, "slower"),
            # Past the margin's edge but within 3% of it either way (1/1.05x: 0.925x to 0.981x): at it.
            (0.935, 0.96, 0.05, "at the margin's edge, about 5% faster"),
            (1.03, 1.07, 0.05, "at the margin's edge, about 5% slower"),
            (0.92, 0.96, 0.05, "faster, perhaps within ±5%"),   # reaching past the resolution
            (0.955, 0.97, 0.05, "the same within ±5%"),         # within it, but not past the edge
            (0.93, 0.95, 0.05, "faster"),
            (1.07, 1.12, 0.10, "at the margin's edge, about 10% slower"),  # the edge at 1.10x
            # A 1% margin's resolution is 0.6% of its edge: an interval to 1.033x may be 3% slower, never "about 1%".
            (1.0076, 1.0326, 0.01, "slower, perhaps within ±1%"),
            (1.006, 1.014, 0.01, "at the margin's edge, about 1% slower"),
            (0.99, 1.01, 0.0, "no clear difference"),    # no margin, no edge but 1
            (0.97, 1.03, 0.0, "no clear difference"),     # no margin
            (0.96, 0.99, 0.0, "faster"),
        ]
        for low, high, margin, expected in cases:
            with self.subTest(low=low, high=high, margin=margin):
                self.assertEqual(verdict(low, high, margin), expected)

    def test_intervals_that_cover_one_truth_never_give_contradicting_verdicts(self):
        # Every interval on a grid that covers the true ratio: a firm side and
        # "the same" never both hold, whatever the truth, so that repeats of
        # a comparison whose intervals cover it cannot contradict each other.
        grid = [0.90 + 0.0025 * i for i in range(81)]
        for truth in (0.93, 0.96, 0.975, 0.99, 1.0, 1.02, 1.045, 1.07):
            said = {verdict(low, high, 0.05) for low in grid for high in grid if low <= truth <= high}
            with self.subTest(truth=truth):
                firm = said & {"faster", "slower"}
                self.assertFalse(firm and "the same within ±5%" in said, said)
                self.assertFalse({"faster", "slower"} <= said, said)

    def test_a_trimmed_mean_and_its_winsorized_variance(self):
        # Five values: one trimmed from each end, and set to the nearest kept for the variance.
        centre, variance, degrees = trimmed_log([0.02, -0.01, 1.0, 0.0, 0.01])
        self.assertAlmostEqual(centre, 0.01)
        self.assertAlmostEqual(variance, 4 * statistics.variance([0.0, 0.0, 0.01, 0.02, 0.02]) / (3 * 2))
        self.assertEqual(degrees, 2)
        # Fewer than five: nothing trimmed, the mean and its plain variance.
        centre, variance, degrees = trimmed_log([0.1, 0.2, 0.3])
        self.assertAlmostEqual(centre, 0.2)
        self.assertAlmostEqual(variance, statistics.variance([0.1, 0.2, 0.3]) / 3)
        self.assertEqual(degrees, 2)
        self.assertEqual(trimmed_log([0.5]), (0.5, None, None))
        # Over normal values it is about as good as their mean, and covers as a t interval should.
        rng = random.Random(3)
        for n in (5, 8, 12):
            draws = [trimmed_log([rng.gauss(0, 1) for _ in range(n)]) for _ in range(4000)]
            self.assertLess(statistics.pvariance([c for c, _, _ in draws]) * n, 1.25)
            covered = statistics.fmean(abs(c) <= t_quantile(d) * math.sqrt(v) for c, v, d in draws)
            self.assertAlmostEqual(covered, 0.95, delta=0.02)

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


if __name__ == "__main__":
    unittest.main()
