"""The one budget of a comparison's runs: what it has spent, what is left,
which run it refuses, the same for a comparison resumed from its plan.json
or given a further budget as for one never cut; on a clock a test moves."""

import os
import tempfile
import unittest
from unittest import mock

from tools.runner.analysis.summary import Run
from tools.runner.measuring import budget as spending, session
from tools.runner.measuring.budget import Budget
from tools.runner.measuring.journal import read_plan, write_plan
from tools.runner.measuring.passes import Schedule, run_passes
from tools.runner.options import DEFAULTS, MEDIANS, Options
from tools.runner.programs.discover import Deliverable
from tools.runner.programs.kinds import from_manifest

COUNT = list(from_manifest([("count", "program", "")]).values())[0]
PROGRAMS = [Deliverable(f"p{i}", "count", False, 5, i, "/x", 1, kind=COUNT) for i in range(3)]


def ran(cost, made_again=None, index=1):
    run = Run(PROGRAMS[0], index, 1.0, made_again=made_again)
    run.spent = cost
    return run


# A journal's runs: two counted, and a try made again whose time the counted run after it holds already.
JOURNAL = [ran(30.0), ran(12.0, made_again="other work 50%"), ran(20.0, index=2)]


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


class Spending(unittest.TestCase):
    def test_what_is_spent_and_left_counts_the_runs_made_before_once(self):
        clock = Clock()
        with mock.patch.object(spending, "budget_clock", clock):
            budget = Budget.of(Options(budget=120.0), JOURNAL)
            self.assertEqual(budget.spent(), 50.0, "the try made again is in the run after it")
            clock.now += 25.0
            self.assertEqual(budget.spent(), 75.0)
            self.assertEqual(budget.header()["budget"], 120.0)

    def test_a_resumed_comparisons_budget_is_the_one_it_began_with_spent_as_far(self):
        # Begun with 120 s, it spends what its runs take; cut, and resumed from its plan.json's options.
        clock = Clock()
        with mock.patch.object(spending, "budget_clock", clock):
            first = Budget.of(Options(budget=120.0))
            clock.now += sum(r.cost for r in JOURNAL if not r.made_again)
            recorded = Options.from_plan(Options(budget=120.0).to_plan(), "plan.json")
            resumed = Budget.of(recorded, JOURNAL)
            self.assertEqual(resumed.seconds, first.seconds)
            self.assertEqual(resumed.spent(), first.spent())
            for walls in ([60.0], [70.0], [71.0]):
                self.assertEqual(resumed.refuses(walls), first.refuses(walls), walls)

    def test_a_fixed_number_of_runs_has_no_budget(self):
        budget = Budget.of(Options(runs=3, budget=1.0), JOURNAL)
        self.assertIsNone(budget.seconds)
        self.assertFalse(budget.refuses([10.0 ** 6]))
        self.assertEqual(budget.noise_left(3), 0.0, "runs without end leave no noise")
        self.assertEqual(budget.header(), {"stopped_by_budget": False, "first_passes_need": None, "budget": None})

    def test_the_default_is_the_options_own(self):
        self.assertEqual(Budget.of(Options()).seconds, DEFAULTS.budget)


class Refusal(unittest.TestCase):
    def test_a_run_that_would_end_past_the_budget_is_refused_and_the_budget_says_it_stopped(self):
        clock = Clock()
        # 100 s spent of 120: a run as long as the program's median run so far must end within the 20 left.
        for walls, refused in (([20.0], False), ([5.0, 19.0, 40.0], False), ([21.0], True),
                               ([5.0, 25.0, 30.0], True)):
            with self.subTest(walls=walls):
                budget = Budget(120.0, spent=100.0, clock=clock)
                self.assertEqual(budget.refuses(walls), refused)
                self.assertEqual(budget.stopped, refused)
                self.assertEqual(budget.header()["stopped_by_budget"], refused)

    def test_a_program_not_run_yet_is_never_refused(self):
        self.assertFalse(Budget(120.0, spent=500.0, clock=Clock()).refuses([]), "the first pass runs every program")

    def test_the_passes_run_every_program_once_then_stop_where_the_budget_refuses_a_run(self):
        clock = Clock()

        def run_one(d, p, placement, counted):
            clock.now += 6.0   # each run takes 6 s of the budget
            run = Run(d, p, 1.0)
            run.spent = 6.0
            return run
        budget = Budget(10.0, clock=clock)
        runs, interrupted, _ = run_passes(PROGRAMS, Schedule(until=MEDIANS), budget, run_one, lambda line: None)
        self.assertFalse(interrupted)
        self.assertEqual(sorted(r.deliverable.label for r in runs), [d.label for d in PROGRAMS],
                         "the first pass is made whole, 18 s of a 10 s budget, and nothing after it")
        self.assertTrue(budget.stopped)
        self.assertEqual(budget.first_passes_need, 18.0 * Schedule().first_passes)


class NoiseLeft(unittest.TestCase):
    def test_the_share_of_noise_after_the_passes_the_rest_has_room_for(self):
        # 5 passes in 10 s of 20: room for 5 more at that pace, which leave half the noise.
        for seconds, spent, passes, left in ((20.0, 10.0, 5, 0.5), (10.0, 10.0, 5, 1.0), (10.0, 15.0, 5, 1.0),
                                             (40.0, 10.0, 5, 0.25), (20.0, 0.0, 0, 1.0)):
            with self.subTest(seconds=seconds, spent=spent, passes=passes):
                self.assertAlmostEqual(Budget(seconds, spent=spent, clock=Clock()).noise_left(passes), left)


class Extension(unittest.TestCase):
    def test_a_further_budget_adds_to_what_the_runs_took_and_the_plan_keeps_it(self):
        folder = tempfile.mkdtemp()
        begun = Options(runs=3)
        plan = {"command": "compare", "argv": [], "programs": {}, "header": {}, "options": begun.to_plan()}
        write_plan(folder, plan)
        clock = Clock()
        with mock.patch.object(spending, "budget_clock", clock):
            extended, said = session.extend(folder, plan, begun, JOURNAL, 40.0, None, "2027-01-04 06:00:00 UTC")
            self.assertEqual((begun.runs, begun.budget), (3, DEFAULTS.budget), "the options begun with are kept")
            self.assertIsNone(extended.runs, "a fixed number of runs goes on within the budget")
            for options in (extended, Options.from_plan(read_plan(folder)["options"], "plan.json")):
                budget = Budget.of(options, JOURNAL)
                self.assertEqual(budget.seconds - budget.spent(), 40.0)
        self.assertIn("a further 40 s beyond the 50 s of its runs", said)
        self.assertFalse(os.path.exists(os.path.join(folder, "COMPLETE")))


if __name__ == "__main__":
    unittest.main()
