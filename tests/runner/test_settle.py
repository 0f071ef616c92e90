"""When the answer is settled: an effect whose interval is set by how the
pairs differ is settled early; one whose programs are still too noisy, or
whose verdict more runs could still change, is not; --until effects stops
at the first pass after which every effect is settled or beyond the budget's
reach, and the report says when each one was, or what more runs would do."""

import math
import os
import random
import tempfile
import unittest
from unittest import mock

from tools.runner.programs.discover import Deliverable
from tools.runner.options import EFFECTS
from tools.runner.measuring.passes import Schedule, run_passes
from tools.runner.programs.kinds import from_manifest
from tools.runner.options import SETTLING_FLOOR as FLOOR
from tools.runner.analysis.settle import JUDGED_FROM, Settling as Found, history, median_log_variance, more_runs, pair_noise, settling
from tools.runner.analysis.summary import Run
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
        from tools.runner.analysis.settle import narrowed
        self.assertIn(narrowed(s.narrowing), s.why)
        self.assertNotIn("100%", s.why)
        self.assertGreater(s.noise_share, 0.5)

    def test_an_interval_that_is_all_noise_is_never_said_to_narrow_by_100_percent(self):
        from tools.runner.analysis.settle import narrowed
        self.assertEqual(narrowed(1.0), "its width is all its programs' noise: more runs could narrow it to "
                                        "almost nothing")
        self.assertEqual(narrowed(0.5), "more runs could narrow it by 50%, to 50% of its width")
        whole = Found("e", False, settles_at=0.999, judged=True)
        self.assertEqual(more_runs(whole, 10.0), "less than a minute more of runs would settle it",
                         "never 'about 0 min more'")

    def test_a_pair_with_one_run_in_common_leaves_its_effect_unsettled_and_one_pair_settles_at_once(self):
        per_meal, noise = table(0.5, 1e-5, 0.3)
        lonely = ("bts", False, 5, 0, "x86_64")
        found = {s.name: s for s in settling(per_meal, lambda a, b: None if lonely in (a, b) else noise(a, b), KINDS)}
        self.assertFalse(found["padding vs none"].settled)
        self.assertIn("fewer than two runs in common", found["padding vs none"].why)
        self.assertEqual(more_runs(found["padding vs none"], 120.0),
                         "another run of each of its programs would tell how many more it needs",
                         "never 'about 0 min more of runs would settle it'")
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


class BeyondTheBudget(unittest.TestCase):
    """An effect whose interval is all its programs' noise, its centre near
    its edge: more runs narrow it without end, and only many of them could
    make its verdict firm."""

    def edge(self, factor):
        # Pairs spread by 10% (a variance of about 0.0033 in log), each median's noise 0.002: all noise.
        return padding(settling(*table(factor, 2e-3, 0.1), KINDS))

    def test_a_budget_that_could_not_make_its_verdict_firm_has_nothing_to_do_for_it(self):
        s = self.edge(1.01)
        self.assertFalse(s.settled)
        self.assertFalse(s.stable)
        self.assertIsNone(s.settles_at, "all noise: more runs always narrow it")
        self.assertIsNotNone(s.firm_at)
        self.assertLess(s.firm_at, 0.1)
        self.assertTrue(s.done_within(0.16), "six times the runs would not do")
        self.assertFalse(s.done_within(0.16, JUDGED_FROM - 1), "before its noise is known well enough")
        self.assertFalse(s.done_within(s.firm_at / 2), "runs enough to make it firm")

    def test_one_whose_centre_sits_at_1_could_never_be_made_firm(self):
        per_meal, noise = table(1.0, 2e-3, 0.1)
        mean = sum(math.log(per_meal[k] / per_meal[k[:3] + (0, k[4])]) for k in per_meal if k[3]) / 18
        s = padding(settling({k: v * (math.exp(-mean) if k[3] else 1) for k, v in per_meal.items()}, noise, KINDS))
        self.assertIsNone(s.firm_at)
        self.assertTrue(s.done_within(0.001))
        self.assertIn("sits at its interval's edge", more_runs(s, 180.0))

    def test_what_more_runs_would_do_is_said_in_minutes_at_the_pace_so_far(self):
        s = self.edge(1.01)
        minutes = 60.0 * (1 / s.firm_at - 1) / 60
        said = more_runs(s, 60.0)
        self.assertIn(f"about {minutes:.0f} min more of runs would make its verdict firm", said)
        self.assertIn("its programs' noise, which more runs keep narrowing", said)
        noisy = padding(settling(*table(0.5, 4e-3, 0.2), KINDS))   # half its spread is noise
        self.assertLess(noisy.settles_at, 0.5)
        self.assertEqual(more_runs(noisy, 600.0),
                         f"about {600 * (1 / noisy.settles_at - 1) / 60:.0f} min more of runs would settle it")

    def test_a_firm_verdict_still_narrowing_is_left_once_the_budget_could_not_settle_it(self):
        s = self.edge(0.8)
        self.assertTrue(s.stable)
        self.assertFalse(s.settled)
        self.assertTrue(s.done_within(0.5))
        self.assertEqual(more_runs(s, 180.0), "its interval is its programs' noise, which more runs keep narrowing")
        noisy = padding(settling(*table(0.5, 4e-3, 0.2), KINDS))
        self.assertFalse(noisy.done_within(noisy.settles_at / 2), "the budget could still settle it")
        self.assertTrue(noisy.done_within(noisy.settles_at * 2), "it could not")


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

    def test_a_budget_at_its_end_has_nothing_left_to_do_for_an_effect(self):
        s = padding(settling(*table(0.5, 4e-3, 0.2), KINDS))
        self.assertFalse(s.settled)
        self.assertTrue(s.done_within(1.0), "no runs to come")
        self.assertFalse(s.done_within(0.0), "runs without end")

class StoppingRule(unittest.TestCase):
    """The loop of --until effects, with a settling that says what a test wants."""

    def passes(self, settling):
        programs = [Deliverable(f"p{i}", "count", False, 5, 0, "/x", 1, kind=KINDS[0]) for i in range(2)]
        clock = iter(range(0, 10 ** 6, 10))

        def run_one(d, p, placement, counted):
            run = Run(d, p, 1.0)
            run.spent = 10.0
            return run
        runs, _, _ = run_passes(programs, Schedule(budget=300.0, until=EFFECTS), run_one, lambda line: None,
                                clock=lambda: next(clock), settling=settling)
        return max(r.index for r in runs)

    def test_while_runs_within_the_budget_could_settle_an_effect_it_goes_on(self):
        # Settled once half its noise is gone: after about twice the floor's passes, within the budget.
        last = self.passes(lambda timed: [Found("e", settled=False, stable=True, settles_at=0.5)])
        self.assertGreater(last, FLOOR)

    def test_it_stops_once_its_noise_is_known_if_the_rest_of_the_budget_could_not_make_a_verdict_firm(self):
        self.assertEqual(self.passes(lambda timed: [Found("e", settled=False, stable=False, firm_at=1e-3,
                                                                settles_at=None)]), JUDGED_FROM)
        self.assertGreater(self.passes(lambda timed: [Found("e", settled=False, stable=False, firm_at=0.9,
                                                                  settles_at=None)]), FLOOR, "the budget could")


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

    def budgeted(self, projected, budget=8.0):
        """--until effects over noisy programs, the share of their noise at which
        each effect would be settled (or its verdict firm) being `projected`."""
        out = os.path.join(tempfile.mkdtemp(), "r")
        step = 0.25
        # Runs spread by 60%, and nothing settles while runs are still to come.
        with budget_spent_by_runs(step) as started, mock.patch("tools.runner.analysis.settle.NARROWING", 0.0), \
                mock.patch("tools.runner.analysis.settle._shares", lambda *a: (projected, projected)):
            rc, text, err, progress = compare(["compare", "--until", "effects", "--budget", f"{budget:g}s",
                                               "--out", out], self.programs(0.6))
        self.assertEqual(rc, 0, text + err)
        self.assertLessEqual(step * len(started), budget + step)
        return [len(r["times"]) for r in load(out)["results"]], text, progress

    def test_while_the_budget_could_settle_an_effect_it_goes_on(self):
        runs, text, _ = self.budgeted(1.0)
        self.assertGreater(min(runs), FLOOR, "every program went on past the floor")
        self.assertLessEqual(max(runs) - min(runs), 1, "whole passes, as every effect takes every program")
        self.assertIn("not settled: more runs could", text)

    def test_it_stops_once_the_noise_is_known_when_the_budget_could_settle_nothing_more(self):
        runs, text, progress = self.budgeted(None, budget=30.0)
        self.assertEqual(set(runs), {JUDGED_FROM})
        self.assertTrue(any(l.startswith(f"forkbench: stopping after pass {JUDGED_FROM}: every effect is settled but ")
                            and "which the rest of the budget could not settle" in l for l in progress), progress)
        self.assertIn("its interval is its programs' noise, which more runs keep narrowing", text)

    def test_a_further_budget_goes_on_by_the_same_rule(self):
        out, programs = os.path.join(tempfile.mkdtemp(), "r"), self.programs(0.6)
        # Nothing that the budget could settle: it stops once the programs' noise is known.
        with mock.patch("tools.runner.analysis.settle.NARROWING", 0.0), \
                mock.patch("tools.runner.analysis.settle._shares", lambda *a: (None, None)):
            rc, text, err, _ = compare(["compare", "--until", "effects", "--budget", "10m", "--out", out], programs)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual({len(r["times"]) for r in load(out)["results"]}, {JUDGED_FROM})
        # A further budget in which its runs could settle everything: every program goes on past the floor.
        with budget_spent_by_runs(0.25), mock.patch("tools.runner.analysis.settle.NARROWING", 0.0), \
                mock.patch("tools.runner.analysis.settle._shares", lambda *a: (1.0, 1.0)):
            rc, text, err, _ = compare(["compare", "--resume", out, "--budget", "6s"], programs)
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual(doc["header"]["until"], "effects")
        self.assertGreater(min(len(r["times"]) for r in doc["results"]), JUDGED_FROM)

if __name__ == "__main__":
    unittest.main()
