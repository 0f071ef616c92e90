import os
import tempfile
import unittest

from tools.runner.programs.discover import Deliverable
from tools.runner.reporting.advice import warnings
from tools.runner.analysis.summary import Row, Run
from tests.runner.fakes import compare, make_bin


def rows(times_by_row, count=5):
    return [Row(Deliverable(f"forkbench_{i}", "cs", False, count, 0, ""), times=list(t))
            for i, t in enumerate(times_by_row)]


PRECISE = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.0, 1.01]
VAGUE = [1.0, 1.5, 0.7, 1.0, 1.3, 0.8, 1.0, 1.2]
QUIET = {"busy_before": 0.01, "governor": "performance", "processors_used": 8,
         "layout": "randomisation off, stack stepped through 16 placements"}


class Warnings(unittest.TestCase):
    def test_a_quiet_precise_comparison_has_none(self):
        self.assertEqual(warnings(rows([PRECISE, PRECISE]), QUIET), [])

    def test_programs_short_of_the_precision_are_named(self):
        notes = warnings(rows([VAGUE, PRECISE, VAGUE]), dict(QUIET, stopped_by_budget=True))
        self.assertEqual(len(notes), 1)
        self.assertIn("2 of 3 deliverables did not reach +-5% before the budget ran out", notes[0])
        self.assertIn("forkbench_0 +-", notes[0])
        few = warnings(rows([[1.0, 1.1]]), QUIET)
        self.assertIn("too few for an interval", few[0])

    def test_what_else_deserves_less_trust_is_said(self):
        busy = {"busy_before": 0.5, "governor": "powersave", "processors_used": 2,
                "layout": "randomisation could not be turned off: placement left to chance"}
        text = " ".join(warnings(rows([PRECISE], count=16), busy, partial=True))
        for fragment in ("50% of the processors' time went to other work", "'powersave'", "2 processors for up to 16 philosophers",
                         "interrupted", "randomisation could not be turned off"):
            self.assertIn(fragment, text)

    def test_drifting_passes_are_said_and_steady_ones_are_not(self):
        table = rows([PRECISE, PRECISE, PRECISE])

        def runs(factor):
            return [Run(row.deliverable, p, 1.0 * factor(p) * (1 + 0.001 * i), None)
                    for p in range(1, 9) for i, row in enumerate(table)]
        for row in table:
            row.times = [1.0 * (1 + 0.03 * p) for p in range(1, 9)]
        notes = warnings(table, QUIET, runs(lambda p: 1 + 0.03 * p))
        self.assertTrue(any("the passes drift: later passes ran" in n and "slower" in n for n in notes), notes)
        for row in table:
            row.times = list(PRECISE)
        steady = [Run(row.deliverable, p, row.times[p - 1], None) for p in range(1, 9) for row in table]
        self.assertFalse(any("drift" in n for n in warnings(table, QUIET, steady)))


class Hints(unittest.TestCase):
    """What a warning tells to do fits how the comparison ended."""

    def test_each_says_what_is_true_of_how_it_ended(self):
        short = dict(QUIET, first_passes_need=300.0, budget=60.0)
        cases = (
            # what, header, partial, the rows' times, said, never said
            ("cut by Ctrl-C before the budget", short, True, PRECISE, "would have stopped at the budget",
             "the comparison stopped at the budget"),
            ("stopped by the budget", dict(short, stopped_by_budget=True), False, PRECISE,
             "so the comparison stopped at the budget with fewer runs", "would have"),
            ("--until effects, its medians vague", dict(QUIET, until="effects"), False, VAGUE,
             "--until medians runs on until every median is within +-5% or its --budget is spent",
             "the runs were too few"),
            # A resume with more budget makes no run once every effect is answered.
            ("--until effects done, programs left out with few runs",
             dict(QUIET, until="effects", extend_hint="./forkbench compare --resume R --budget 10m"), False,
             [1.0, 1.1, 1.0], "their medians' intervals need more runs than their effects did: "
             "--until medians runs on until every median", "add runs with"),
            ("--until effects stopped by the budget, programs with few runs",
             dict(QUIET, until="effects", stopped_by_budget=True,
                  extend_hint="./forkbench compare --resume R --budget 10m"), False,
             [1.0, 1.1, 1.0], "add runs with: ./forkbench compare --resume R --budget 10m", "their medians' intervals"),
        )
        for what, header, partial, times, said, never in cases:
            with self.subTest(what):
                text = " ".join(warnings(rows([times, PRECISE]), header, partial=partial))
                self.assertIn(said, text)
                self.assertNotIn(never, text)


class ChartCaptions(unittest.TestCase):
    def test_a_caption_promises_whiskers_only_where_the_chart_draws_them(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.01),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.01)])
        for runs, said in (("2", "no whiskers: every program has fewer than 6 valid runs"), ("6", None)):
            with self.subTest(runs=runs):
                out = os.path.join(tempfile.mkdtemp(), "r")
                rc, text, err, _ = compare(["compare", "--runs", runs, "--no-fairness", "--out", out], bin_dir)
                self.assertEqual(rc, 0, err)
                for name in ("results.md", "report.html"):
                    with open(os.path.join(out, name), encoding="utf-8") as f:
                        page = f.read()
                    if said:
                        self.assertIn(said, page, name)
                    else:
                        self.assertNotIn("whiskers:", page, name)
                        self.assertNotIn("fewer than 6 valid runs, too few for an interval, and no", page, name)

if __name__ == "__main__":
    unittest.main()
