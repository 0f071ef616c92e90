"""When the answer is settled: an effect whose verdict more runs will not
change is settled, one whose interval still straddles 1 or the margin's edge
is not, unless it lies within the resolution about that edge, where it is
answered at it; one the budget could not settle is left; --until effects stops at the first pass after which every effect is settled
or beyond the budget's reach, and the report says when each one was, or
what is open and what more runs would do."""

import math
import os
import random
import tempfile
import unittest
from types import SimpleNamespace
from unittest import mock

from tools.runner.analysis.effects import Effect
from tools.runner.analysis.ranking import Answer, Ranking, SoFar
from tools.runner.analysis.settle import (JUDGED_FROM, SETTLED_CONFIDENCE, Settling as Found, history, judged,
                                          mark, more_runs)
from tools.runner.analysis.stats import t_quantile
from tools.runner.analysis.verdict_words import words
from tools.runner.measuring.budget import Budget, spent_by
from tools.runner.measuring.passes import Schedule, run_passes
from tools.runner.options import EFFECTS, SETTLING_FLOOR as FLOOR
from tools.runner.programs.discover import Deliverable
from tools.runner.programs.kinds import from_manifest
from tools.runner.analysis.summary import Run
from tests.runner.fakes import budget_spent_by_runs, compare, load, make_bin, run_lines


KINDS = list(from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", "")]).values())


def effect(ratio, error, degrees=30.0, margin=0.05):
    """An effect of this ratio whose log has this standard error."""
    half = t_quantile(degrees) * error
    centre = math.log(ratio)
    return Effect("e", ratio, math.exp(centre - half), math.exp(centre + half), pairs=6, margin=margin,
                  log_centre=centre, log_error=error, degrees=degrees)


class Settled(unittest.TestCase):
    def test_no_clear_difference_is_told_what_gives_it_a_verdict_never_that_it_would_settle(self):
        undecided, leaning = effect(1.02, 0.03), effect(0.96, 0.008)
        with mock.patch("tools.runner.analysis.settle.history", return_value={}):
            mark([undecided, leaning], [], [SimpleNamespace(cost=600.0)])
        self.assertEqual(words(undecided.verdict), "no clear difference")
        self.assertRegex(undecided.unsettled, r"more of runs would give it a verdict that holds$")
        self.assertNotIn("settle", undecided.unsettled)
        self.assertRegex(leaning.unsettled, r"more of runs would settle it$")

    def test_which_verdicts_are_settled(self):
        cases = [
            # what, ratio, standard error of its log, margin, verdict shown, settled, what is said open
            ("far past the margin", 0.5, 0.01, 0.05, "faster", True, ""),
            ("clear of 1, but reaching within the margin", 0.96, 0.012, 0.05, "faster, perhaps within ±5%", False,
             "its interval reaches within ±5%"),
            ("about the margin's edge, within its resolution", 0.951, 0.008, 0.05,
             "at the margin's edge, about 5% faster", True, ""),
            ("the other side's edge", 1.05, 0.01, 0.05, "at the margin's edge, about 5% slower", True, ""),
            ("past the margin at 95%, not yet at the settled confidence", 0.92, 0.013, 0.05, "faster", False,
             "not yet by enough to hold"),
            ("well within the margin", 1.0, 0.01, 0.05, "the same within ±5%", True, ""),
            ("within the margin at 95%, not yet at the settled confidence", 1.0, 0.02, 0.05,
             "the same within ±5%", False, "its interval is within ±5%, not yet"),
            ("past 1 and past the margin: not yet known", 1.02, 0.03, 0.05, "no clear difference", False,
             "its interval reaches past 1 and past ±5%"),
            # Within the resolution about the edge, but not reaching past it: the side alone answers, at the
            # settled confidence, as it would with no answer at the edge.
            ("past the margin at 95%, within the resolution, short of the edge", 1.06, 0.004, 0.05, "slower",
             False, "not yet by enough to hold"),
            ("within the margin at 95%, within the resolution, short of the edge", 1.04, 0.004, 0.05,
             "the same within ±5%", False, "its interval is within ±5%, not yet"),
            # A margin narrower than the resolution: the edge's answer is clear of 1, never about it.
            ("past 1 and past a 1% margin, within the resolution of its edge", 1.0, 0.008, 0.01,
             "no clear difference", False, "its interval reaches past 1 and past ±1%"),
            ("about a 1% margin's edge but wider than its resolution", 1.02, 0.006, 0.01,
             "slower, perhaps within ±1%", False, "its interval reaches within ±1%"),
            ("no margin: clear of 1", 0.98, 0.004, 0.0, "faster", True, ""),
            ("no margin, past 1", 1.0, 0.004, 0.0, "no clear difference", False, "its interval reaches past 1"),
        ]
        for what, ratio, error, margin, shown, settled, said in cases:
            with self.subTest(what):
                e = effect(ratio, error, margin=margin)
                self.assertEqual(words(e.verdict), shown)
                s = judged(e)
                self.assertEqual(s.settled, settled, s)
                self.assertIn(said, s.why)
                self.assertEqual(bool(s.why), not settled)

    def test_settled_is_judged_at_its_own_confidence_and_the_noise_estimates_degrees(self):
        edge = math.log(1.05)
        # The settled interval's half-width just inside the margin, and just past it.
        q = t_quantile(10, SETTLED_CONFIDENCE)
        self.assertTrue(judged(effect(1.0, edge / q * 0.99, degrees=10)).settled)
        self.assertFalse(judged(effect(1.0, edge / q * 1.01, degrees=10)).settled)
        self.assertFalse(judged(effect(1.0, edge / q * 0.99, degrees=3)).settled,
                         "a noise known from fewer passes widens it")

    def test_too_few_runs_for_an_interval_is_not_judged(self):
        s = judged(Effect("e", 0.5, pairs=3))
        self.assertFalse(s.settled)
        self.assertFalse(s.judged)
        self.assertEqual(more_runs(s, 120.0), "another run of each of its programs would tell how many more it needs",
                         "never 'about 0 min more of runs would settle it'")
        self.assertFalse(s.done_within(0.0, 10), "what more runs would do is not known")

    def test_no_noise_is_settled_at_once_off_the_edges(self):
        self.assertTrue(judged(effect(0.5, 0.0)).settled)
        self.assertFalse(judged(effect(1.05, 0.0)).settled, "on the margin's edge")


class BeyondTheBudget(unittest.TestCase):
    def test_a_centre_at_the_margins_edge_is_answered_once_its_interval_is_within_the_resolution(self):
        s = judged(effect(1.05, 0.02))   # 1.008x to 1.094x: past the resolution of 1.019x to 1.082x
        self.assertFalse(s.settled)
        # Its interval shown must narrow to the resolution: about half its noise, as the degrees hardly move.
        self.assertGreater(s.settles_at, 0.4)
        self.assertLess(s.settles_at, 0.6)
        self.assertFalse(s.done_within(s.settles_at / 2), "the budget could still answer it")
        self.assertFalse(s.done_within(0.99, JUDGED_FROM - 1), "before its noise is known")
        self.assertIn("would settle it", more_runs(s, 180.0))

    def test_it_is_left_once_the_rest_of_the_budget_could_not_settle_it(self):
        s = judged(effect(0.93, 0.012))   # settles once the noise is down to about a third
        self.assertFalse(s.settled)
        self.assertGreater(s.settles_at, 0.1)
        self.assertLess(s.settles_at, 0.9)
        self.assertFalse(s.done_within(s.settles_at / 2), "the budget could still settle it")
        self.assertTrue(s.done_within(min(1.0, s.reach * 1.1)), "not even with its centre moved as far as it may")
        self.assertGreaterEqual(s.reach, s.settles_at)

    def test_more_passes_bring_more_degrees_of_freedom_with_them(self):
        # From 3 passes, its noise told by 2 degrees of freedom: the settled interval is 14 errors wide
        # either way now, 4.8 at 6 passes; 5 errors from the edge, it settles at about twice the runs.
        s = judged(effect(math.exp(math.log(1.05) + 5 * 0.01), 0.01, degrees=2))
        self.assertFalse(s.settled)
        self.assertGreater(s.settles_at, 0.4)
        self.assertLess(s.settles_at, 0.7)

    def test_what_more_runs_would_do_is_said_in_minutes_at_the_pace_so_far(self):
        s = judged(effect(0.93, 0.012))
        minutes = 600.0 * (1 / s.settles_at - 1) / 60
        self.assertEqual(more_runs(s, 600.0), f"about {minutes:.0f} min more of runs would settle it")
        whole = Found("e", False, settles_at=0.999, reach=1.0)
        self.assertEqual(more_runs(whole, 10.0), "less than a minute more of runs would settle it",
                         "never 'about 0 min more'")

    def test_a_budget_at_its_end_has_nothing_left_to_do_for_an_effect(self):
        s = judged(effect(0.93, 0.012))
        self.assertTrue(s.done_within(1.0), "no runs to come")
        self.assertFalse(s.done_within(0.0), "runs without end")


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
            wobble = 1.5 if p <= 4 else 0.001   # the first four passes are noisy, the rest are not
            for d in programs:
                base = factors[(d.lock_kind, d.yield_between_attempts)] if d.chopstick_padding else 1.0
                run = Run(d, p, base * math.exp(rng.uniform(-wobble, wobble)))
                run.spent = 6.0
                runs.append(run)
        settled_pass, minute = history(programs, runs)["padding vs none"]
        self.assertGreater(settled_pass, 4, "not while the noise of the first passes is most of what there is")
        self.assertAlmostEqual(minute, settled_pass * len(programs) * 6.0 / 60)
        self.assertEqual(history(programs, [r for r in runs if r.index <= 2])["padding vs none"], (None, None),
                         "no interval from two passes")


def known(*settlings):
    """What a settling says of effects with these Settlings, and no answer yet."""
    return SoFar([], list(settlings), Answer(Ranking("lock kinds")))


def counting_programs(n):
    return [Deliverable(f"p{i}", "count", False, 5, 0, "/x", 1, kind=KINDS[0]) for i in range(n)]


def run_of(d, p, spent):
    """A valid run of d in pass p, 1 s printed, that took `spent` seconds of the budget."""
    run = Run(d, p, 1.0)
    run.spent = spent
    return run


def resumed(seconds, done):
    """The budget of a resumed comparison whose runs `done` took what they cost, on a clock that stands still."""
    return Budget(seconds, spent=spent_by(done), clock=lambda: 0.0)


class StoppingRule(unittest.TestCase):
    """The loop of --until effects, with a settling that says what a test wants."""

    def passes(self, settling):
        clock = iter(range(0, 10 ** 6, 10))
        runs, _, _ = run_passes(counting_programs(2), Schedule(until=EFFECTS), Budget(300.0, clock=lambda: next(clock)),
                                lambda d, p, placement, counted: run_of(d, p, 10.0), lambda line: None,
                                settling=settling)
        return max(r.index for r in runs)

    def test_while_runs_within_the_budget_could_settle_an_effect_it_goes_on(self):
        last = self.passes(lambda timed: known(Found("e", False, settles_at=0.5, reach=0.5)))
        self.assertGreater(last, FLOOR)

    def test_it_stops_once_its_noise_is_known_if_the_rest_of_the_budget_could_not_settle_it(self):
        self.assertEqual(self.passes(lambda timed: known(Found("e", False, reach=None))), JUDGED_FROM)
        self.assertEqual(self.passes(lambda timed: known(Found("e", False, settles_at=1e-3, reach=2e-3))), JUDGED_FROM)
        self.assertGreater(self.passes(lambda timed: known(Found("e", False, settles_at=0.9, reach=0.9))), FLOOR,
                           "the budget could")

    def test_a_resumed_plan_is_judged_and_named_by_the_passes_it_made(self):
        programs = counting_programs(2)
        done = [run_of(d, p, 10.0) for p in range(1, 7) for d in programs]
        said, seen = [], []

        def settling(timed):
            seen.append(max(max(v) for v in timed.values()))
            return known(Found("e", False, "its interval reaches past 1", None, None))
        runs, _, _ = run_passes(programs, Schedule(until=EFFECTS), resumed(300.0, done), None, said.append,
                                done=done, settling=settling)
        self.assertEqual(len(runs), len(done), "nothing more to run")
        self.assertEqual(seen, [6])
        self.assertTrue(any(l.startswith("forkbench: stopping after pass 6: every effect is settled but e")
                            for l in said), said)

    def test_a_resumed_first_pass_cut_past_the_budget_is_still_made_whole(self):
        # Cut after half of its first pass, with the budget spent already (waiting for quiet, say).
        programs = counting_programs(4)
        done = [run_of(d, 1, 200.0) for d in programs[:2]]
        budget = resumed(300.0, done)
        runs, _, _ = run_passes(programs, Schedule(until=EFFECTS), budget,
                                lambda d, p, placement, counted: run_of(d, p, 1.0), lambda line: None,
                                done=done, settling=lambda timed: known())
        self.assertEqual(sorted((r.deliverable.label, r.index) for r in runs if r.index == 1),
                         [(d.label, 1) for d in programs], "every program has its run of the first pass")
        self.assertTrue(budget.stopped)

    def test_a_resumed_plan_whose_first_passes_are_made_is_not_told_they_need_more_than_its_budget(self):
        programs = counting_programs(2)
        done = [run_of(d, p, 10.0) for p in range(1, FLOOR + 1) for d in programs]
        said = []
        # A further second beyond the runs' 60 s: no run fits, and none of the first passes is still to come.
        budget = resumed(61.0, done)
        runs, _, _ = run_passes(programs, Schedule(until=EFFECTS), budget, None, said.append, done=done,
                                settling=lambda timed: known(Found("e", False, settles_at=0.5, reach=0.5)))
        self.assertEqual(len(runs), len(done))
        self.assertIsNone(budget.first_passes_need)
        self.assertFalse([l for l in said if "more than the budget" in l], said)

    def test_it_stops_at_the_floor_once_everything_is_settled(self):
        self.assertEqual(self.passes(lambda timed: known(Found("e", True))), FLOOR)


class PassOrder(unittest.TestCase):
    """Each pass runs every program once, in an order of its own, so that a
    drift within a pass does not fall on one lock kind's programs together."""

    programs = [Deliverable(f"{kind.name}{i}", kind.name, False, 5, 0, "/x", 1, kind=kind)
                for kind in KINDS for i in range(4)]

    def orders(self, done=(), passes=8):
        """{pass: the labels in the order they ran} of a plan of these passes."""
        ran = {}

        def run_one(d, p, placement, counted):
            ran.setdefault(p, []).append(d.label)
            self.placements[(d.label, p)] = placement
            return Run(d, p, 1.0)
        self.placements = {}
        run_passes(self.programs, Schedule(runs=passes), Budget(None, clock=lambda: 0.0), run_one, lambda line: None,
                   done=done)
        return ran

    def test_each_program_takes_every_placement_once_in_16_passes_and_a_pass_spreads_them(self):
        self.orders(passes=16)
        for d in self.programs:
            self.assertEqual(sorted(self.placements[(d.label, p)] for p in range(1, 17)), list(range(0, 256, 16)))
        for p in range(1, 17):
            self.assertEqual(len({self.placements[(d.label, p)] for d in self.programs}), len(self.programs), p)

    def test_every_pass_runs_each_program_once_and_the_passes_differ(self):
        orders = self.orders()
        self.assertEqual(sorted(orders), list(range(1, 9)))
        for p, labels in orders.items():
            self.assertEqual(sorted(labels), sorted(d.label for d in self.programs), p)
        self.assertEqual(len({tuple(o) for o in orders.values()}), 8)
        # No kind keeps its place: each runs first in some pass and last in another.
        first = {o[0].rstrip("0123456789") for o in orders.values()}
        last = {o[-1].rstrip("0123456789") for o in orders.values()}
        self.assertEqual(first, {k.name for k in KINDS})
        self.assertEqual(last, {k.name for k in KINDS})

    def test_a_resumed_plan_runs_the_rest_of_a_pass_in_that_passs_order(self):
        fresh = self.orders()
        done = [Run(d, p, 1.0) for p in (1, 2) for d in self.programs] + \
            [Run(d, 3, 1.0) for d in self.programs if d.label in fresh[3][:5]]
        resumed = self.orders(done)
        self.assertEqual(resumed[3], fresh[3][5:])
        self.assertEqual({p: resumed[p] for p in range(4, 9)}, {p: fresh[p] for p in range(4, 9)})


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
            self.assertEqual(e["settled_after_pass"], FLOOR, "no interval before")
            self.assertIn(f"settled after pass {e['settled_after_pass']}", text)
            self.assertEqual(e["interval"], "the runs' noise")
            self.assertEqual(len(e["each_pair"]), e["pairs"])
            self.assertTrue(all(p["program"] and p["against"] and p["passes"] == FLOOR for p in e["each_pair"]))
        self.assertRegex(run_lines(progress)[-1], r"effects settled (\d+)/\1")
        self.assertIn("to the first 3 passes", next(l for l in progress if l.startswith("[")))

    def budgeted(self, projected, budget=8.0):
        """--until effects over noisy programs, nothing settled while runs are
        to come, the share of their noise at which each effect could be settled
        being `projected`."""
        out = os.path.join(tempfile.mkdtemp(), "r")
        step = 0.25
        with budget_spent_by_runs(step) as started, \
                mock.patch("tools.runner.analysis.settle.judged",
                           lambda e: Found(e.name, False, "its interval reaches past 1", projected, projected)):
            rc, text, err, progress = compare(["compare", "--until", "effects", "--budget", f"{budget:g}s",
                                               "--out", out], self.programs(0.6))
        self.assertEqual(rc, 0, text + err)
        self.assertLessEqual(step * len(started), budget + step)
        return [len(r["times"]) for r in load(out)["results"]], text, progress

    def test_while_the_budget_could_settle_an_effect_it_goes_on(self):
        runs, text, _ = self.budgeted(1.0)
        self.assertGreater(min(runs), FLOOR, "every program went on past the floor")
        self.assertLessEqual(max(runs) - min(runs), 1, "whole passes, as every effect takes every program")
        self.assertIn("not settled: its interval reaches past 1; less than a minute more of runs would settle it",
                      text)

    def test_it_stops_once_the_noise_is_known_when_the_budget_could_settle_nothing_more(self):
        runs, text, progress = self.budgeted(None, budget=30.0)
        self.assertEqual(set(runs), {JUDGED_FROM})
        self.assertTrue(any(l.startswith(f"forkbench: stopping after pass {JUDGED_FROM}: every effect is settled but ")
                            and "which the rest of the budget could not settle" in l for l in progress), progress)
        self.assertIn("sits at the edge, where no number of runs within reason settles it", text)

    def test_a_further_budget_goes_on_by_the_same_rule(self):
        out, programs = os.path.join(tempfile.mkdtemp(), "r"), self.programs(0.6)
        never = lambda e: Found(e.name, False, "its interval reaches past 1", None, None)  # noqa: E731
        with mock.patch("tools.runner.analysis.settle.judged", never):
            rc, text, err, _ = compare(["compare", "--until", "effects", "--budget", "10m", "--out", out], programs)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual({len(r["times"]) for r in load(out)["results"]}, {JUDGED_FROM})
        # A further budget in which its runs could settle everything: every program goes on past the floor.
        soon = lambda e: Found(e.name, False, "its interval reaches past 1", 1.0, 1.0)  # noqa: E731
        with budget_spent_by_runs(0.25), mock.patch("tools.runner.analysis.settle.judged", soon):
            rc, text, err, _ = compare(["compare", "--resume", out, "--budget", "6s"], programs)
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual(doc["header"]["until"], "effects")
        self.assertGreater(min(len(r["times"]) for r in doc["results"]), JUDGED_FROM)


if __name__ == "__main__":
    unittest.main()
