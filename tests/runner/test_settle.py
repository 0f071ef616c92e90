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
from tools.runner.settle import FLOOR, history, median_log_variance, settling
from tools.runner.summary import Run
from tests.runner.fakes import compare, load, make_bin

KINDS = list(from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", "")]).values())


def table(padding, noise, spread=0.0, seed=1):
    """Programs of every kind, yield and count, padded or not: padding multiplies the time per meal
    by `padding`, each pair by its own factor within `spread`; each median has `noise` as the
    variance of its log."""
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
    return per_meal, variance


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

    def test_a_median_of_one_run_leaves_its_effects_unsettled_and_one_pair_settles_at_once(self):
        per_meal, noise = table(0.5, 1e-5, 0.3)
        noise[("bts", False, 5, 0, "x86_64")] = None
        found = {s.name: s for s in settling(per_meal, noise, KINDS)}
        self.assertFalse(found["padding vs none"].settled)
        self.assertIn("one run", found["padding vs none"].why)
        single = {k: v for k, v in per_meal.items() if k[1] is False and k[2] == 5 and k[0] == "count"}
        self.assertTrue(padding(settling(single, {k: 1e-3 for k in single}, KINDS)).settled)

    def test_the_noise_of_a_median_is_that_of_its_runs_log(self):
        times = [1.0, 1.1, 0.9, 1.05, 0.95]
        logs = [math.log(t) for t in times]
        mean = sum(logs) / len(logs)
        expected = math.pi / 2 * sum((x - mean) ** 2 for x in logs) / (len(logs) - 1) / len(logs)
        self.assertAlmostEqual(median_log_variance(times), expected)
        self.assertIsNone(median_log_variance([1.0]))


class History(unittest.TestCase):
    def test_an_effect_settles_after_the_pass_from_which_it_stays_settled(self):
        programs = [Deliverable(f"p{i}", kind, False, 5, pad, "/x", 1, kind=next(k for k in KINDS if k.name == kind))
                    for i, (kind, pad) in enumerate((("count", 8000), ("count", 0), ("bts", 8000), ("bts", 0)))]
        rng = random.Random(5)
        runs = []
        for p in range(1, 7):
            wobble = 0.4 if p <= 2 else 0.002   # the first two passes are noisy, the rest are not
            for d in programs:
                # Padding halves one kind's time and takes a fifth off the other's.
                base = 1.0 if d.chopstick_padding == 0 else (0.5 if d.lock_kind == "count" else 0.8)
                run = Run(d, p, base * math.exp(rng.uniform(-wobble, wobble)))
                run.spent = 6.0
                runs.append(run)
        since = history(programs, runs)
        settled_pass, minute = since["padding vs none"]
        self.assertGreater(settled_pass, 2)
        self.assertAlmostEqual(minute, settled_pass * len(programs) * 6.0 / 60)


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
        from tools.runner import execute, passes
        out = os.path.join(tempfile.mkdtemp(), "r")
        step, budget, started = 0.25, 8.0, []
        real_run = execute.run_program

        def counted_run(*args, **kwargs):
            started.append(1)
            return real_run(*args, **kwargs)
        # Programs whose runs spread by 60%: the effects' intervals stay widened by them.
        with mock.patch.object(execute, "run_program", counted_run), \
                mock.patch.object(passes, "budget_clock", lambda: step * len(started)), \
                mock.patch("tools.runner.settle.NARROWING", 0.0):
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
