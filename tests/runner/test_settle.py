"""When the answer is settled: an effect whose interval is set by how the
pairs differ is settled early; one whose programs are still too noisy, or
whose verdict more runs could still change, is not; --until effects stops
at the first pass after which every effect is settled, and the report says
when each one was."""

import math
import os
import random
import tempfile
import unittest
from unittest import mock

from tools.runner.discover import Deliverable
from tools.runner.kinds import from_manifest
from tools.runner.settle import FLOOR, history, median_log_variance, pair_noise, settling
from tools.runner.summary import Run
from tests.runner.fakes import budget_spent_by_runs, compare, load, make_bin


KINDS = list(from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", "")]).values())


def table(padding, noise, spread=0.0, seed=1):
    """Programs of every kind, yield and count, padded or not: padding multiplies the time per meal
    by `padding`, each pair by its own factor within `spread`; each median has `noise` as the
    variance of its log. Returns (per meal, the noise of a pair's log ratio)."""
    rng = random.Random(seed)
    per_meal, variance = {}, {}
    for kind, base in (("count", 10.0), ("bts", 9.0), ("cs", 14.0)):
        for yields in (False, True):
            for count in (5, 16, 32):
                packed = (kind, yields, count, 0, "x86_64")
                padded = (kind, yields, count, 8000, "x86_64")
                per_meal[packed] = base * count ** -0.5
                per_meal[padded] = per_meal[packed] * padding * math.exp(rng.uniform(-spread, spread))
                variance[packed] = variance[padded] = noise
    return per_meal, lambda a, b: None if variance[a] is None or variance[b] is None else variance[a] + variance[b]


def padding(found):
    return next(s for s in found if s.name == "padding vs none")


class Settling(unittest.TestCase):
    def test_which_effects_are_settled(self):
        cases = [
            # what, padding's factor, noise of each median's log, how far the pairs differ, settled
            ("a clear effect, the pairs differing more than the programs' noise", 0.5, 1e-5, 0.3, True),
            ("a clear effect whose interval the programs' noise still widens", 0.5, 4e-3, 0.05, False),
            ("no difference, the pairs' spread far wider than the noise", 1.0, 1e-6, 0.3, True),
            ("no difference, the noise large enough to reach a verdict yet", 1.06, 2e-3, 0.02, False),
        ]
        for what, factor, noise, spread, settled in cases:
            with self.subTest(what):
                s = padding(settling(*table(factor, noise, spread), KINDS))
                self.assertEqual(s.settled, settled, s)
                self.assertEqual(bool(s.why), not settled)

    def test_a_noisy_effect_says_how_much_more_runs_could_narrow_it(self):
        s = padding(settling(*table(0.5, 4e-3, 0.05), KINDS))
        self.assertGreater(s.narrowing, 0.10)
        self.assertIn(f"narrow it by {100 * s.narrowing:.0f}%", s.why)
        self.assertGreater(s.noise_share, 0.5)

    def test_a_pair_with_one_run_in_common_leaves_its_effect_unsettled_and_one_pair_settles_at_once(self):
        per_meal, noise = table(0.5, 1e-5, 0.3)
        lonely = ("bts", False, 5, 0, "x86_64")
        found = {s.name: s for s in settling(per_meal, lambda a, b: None if lonely in (a, b) else noise(a, b), KINDS)}
        self.assertFalse(found["padding vs none"].settled)
        self.assertIn("fewer than two runs in common", found["padding vs none"].why)
        single = {k: v for k, v in per_meal.items() if k[1] is False and k[2] == 5 and k[0] == "count"}
        self.assertTrue(padding(settling(single, lambda a, b: 1e-3, KINDS)).settled)

    def test_the_noise_of_a_median_is_pi_over_2_times_that_of_a_mean(self):
        logs = [0.0, 0.1, -0.1, 0.05, -0.05]
        mean = sum(logs) / len(logs)
        expected = math.pi / 2 * sum((x - mean) ** 2 for x in logs) / (len(logs) - 1) / len(logs)
        self.assertAlmostEqual(median_log_variance(logs), expected)
        self.assertIsNone(median_log_variance([1.0]))

    def test_a_drift_that_every_program_of_a_pass_shares_is_no_noise_of_a_pair(self):
        drift = {p: 1 + 0.3 * math.sin(p) for p in range(1, 9)}   # the machine's speed, pass by pass
        a = {p: 1.0 * f for p, f in drift.items()}
        b = {p: 2.0 * f * (1.01 if p % 2 else 0.99) for p, f in drift.items()}
        self.assertLess(pair_noise(a, b), 1e-4)
        self.assertGreater(median_log_variance([math.log(t) for t in a.values()]), 1e-2)
        self.assertIsNone(pair_noise(a, {1: 2.0, 20: 2.0}), "one pass in common")


class History(unittest.TestCase):
    def test_an_effect_settles_after_the_pass_from_which_it_stays_settled(self):
        kinds = {k.name: k for k in KINDS}
        # Padding takes its own share off each of six pairs: 0.5x to 0.8x.
        factors = dict(zip([(k, y) for k in ("count", "bts", "cs") for y in (False, True)],
                           (0.5, 0.6, 0.7, 0.8, 0.55, 0.75)))
        programs = [Deliverable(f"{kind}{'_yield' if y else ''}{'' if pad else '_nopad'}", kind, y, 5, pad, "/x", 1,
                                kind=kinds[kind]) for (kind, y) in factors for pad in (8000, 0)]
        rng = random.Random(5)
        runs = []
        for p in range(1, 21):
            wobble = 0.5 if p <= 3 else 0.001   # the first three passes are noisy, the rest are not
            for d in programs:
                base = factors[(d.lock_kind, d.yield_between_attempts)] if d.chopstick_padding else 1.0
                run = Run(d, p, base * math.exp(rng.uniform(-wobble, wobble)))
                run.spent = 6.0
                runs.append(run)
        settled_pass, minute = history(programs, runs)["padding vs none"]
        self.assertGreater(settled_pass, 3, "not while the noise of the first passes is all there is")
        self.assertAlmostEqual(minute, settled_pass * len(programs) * 6.0 / 60)
        early = history(programs, [r for r in runs if r.index <= 2])["padding vs none"]
        self.assertEqual(early, (None, None))

    def test_a_budget_near_its_end_settles_what_more_runs_could_still_narrow(self):
        per_meal, noise = table(0.5, 4e-3, 0.05)
        self.assertFalse(padding(settling(per_meal, noise, KINDS, left=0.0)).settled)
        self.assertTrue(padding(settling(per_meal, noise, KINDS, left=1.0)).settled, "no runs to come")


class UntilEffects(unittest.TestCase):
    def programs(self, spread):
        return make_bin([(name, "noisy", kind, False, count, pad, seconds)
                         for name, kind, count, pad, seconds in (
                             ("forkbench_cs", "cs", 5, 8000, 0.05), ("forkbench_cs_nopad", "cs", 5, 0, 0.09),
                             ("forkbench_cs16", "cs", 16, 8000, 0.06), ("forkbench_cs16_nopad", "cs", 16, 0, 0.1),
                             ("forkbench_bts", "bts", 5, 8000, 0.04), ("forkbench_bts_nopad", "bts", 5, 0, 0.07),
                             ("forkbench_bts16", "bts", 16, 8000, 0.05),
                             ("forkbench_bts16_nopad", "bts", 16, 0, 0.11))], spread=spread)

    def test_it_stops_once_every_effect_is_settled_and_says_when_each_was(self):
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, progress = compare(["compare", "--until", "effects", "--budget", "10m", "--out", out],
                                          self.programs(0.002))
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual({len(r["times"]) for r in doc["results"]}, {FLOOR}, "settled at the floor")
        self.assertEqual(doc["header"]["until"], "effects")
        measured = [e for e in doc["effects"] if e["pairs"]]
        self.assertTrue(measured)
        for e in measured:
            self.assertIsNotNone(e["settled_after_pass"], e)
            self.assertLessEqual(e["settled_after_pass"], FLOOR)
            self.assertIn(f"settled after pass {e['settled_after_pass']}", text)
        self.assertRegex(progress[-1], r"effects settled (\d+)/\1")
        self.assertIn("to the first 3 passes", next(l for l in progress if l.startswith("[")))

    def test_while_an_effect_is_not_settled_it_goes_on_until_the_budget(self):
        out = os.path.join(tempfile.mkdtemp(), "r")
        step, budget = 0.25, 8.0
        # Programs whose runs spread by 60%: the effects' intervals stay widened by them.
        with budget_spent_by_runs(step) as started, mock.patch("tools.runner.settle.NARROWING", 0.0):
            rc, text, err, progress = compare(["compare", "--until", "effects", "--budget", f"{budget:g}s",
                                               "--out", out], self.programs(0.6))
        self.assertEqual(rc, 0, text + err)
        runs = [len(r["times"]) for r in load(out)["results"]]
        self.assertGreater(min(runs), FLOOR, "every program went on past the floor")
        self.assertLessEqual(max(runs) - min(runs), 1, "whole passes, as every effect takes every program")
        self.assertLessEqual(step * len(started), budget + step)
        self.assertIn("not settled: more runs could", text)


if __name__ == "__main__":
    unittest.main()
