import os
import tempfile
import unittest

from tools.runner.measuring.check import check_run
from tools.runner.analysis.fairness import finish_spread, philosophers
from tests.runner.fakes import compare, load, make_bin, run_fake


class PhilosopherTimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([
            ("forkbench_cs", "together", "cs", False, 5, 8000, 0.5),
            ("forkbench_bts", "straggler", "bts", False, 5, 8000, 0.5),
        ])

    def run_fake(self, name, terminal=True):
        return run_fake(self.bin, name, 30, terminal=terminal)

    def test_all_ending_together_spread_nothing(self):
        o = self.run_fake("forkbench_cs")
        self.assertEqual(check_run(o, 5)[1], None)
        records = philosophers(o)
        self.assertEqual([r["number"] for r in records], [1, 2, 3, 4, 5])
        for r in records:
            self.assertAlmostEqual(r["start_s"], 0.0, delta=0.05)
            self.assertAlmostEqual(r["end_s"], 0.5, delta=0.1)
        self.assertLess(finish_spread(records), 0.1)

    def test_one_long_after_the_others(self):
        records = philosophers(self.run_fake("forkbench_bts"))
        ends = {r["number"]: r["end_s"] for r in records}
        for n in (1, 2, 3, 4):
            self.assertAlmostEqual(ends[n], 0.1, delta=0.05)
        self.assertAlmostEqual(ends[5], 0.5, delta=0.1)
        # (0.5 - 0.1) / (0.5 - 0)
        self.assertAlmostEqual(finish_spread(records), 0.8, delta=0.08)

    def test_through_a_pipe_nothing_is_timed(self):
        o = self.run_fake("forkbench_bts", terminal=False)
        self.assertEqual(check_run(o, 5)[1], None)
        self.assertIsNone(philosophers(o))

    def test_the_comparison_reports_and_exports_it(self):
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--runs", "6", "--out", out], self.bin)
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        by_name = {r["command"]: r for r in doc["results"]}
        self.assertAlmostEqual(by_name["forkbench_bts"]["finish_spread"], 0.8, delta=0.08)
        self.assertLess(by_name["forkbench_cs"]["finish_spread"], 0.1)
        low, high = by_name["forkbench_bts"]["finish_spread_ci"]
        self.assertLessEqual(low, by_name["forkbench_bts"]["finish_spread"])
        run = next(r for r in doc["runs"] if r["deliverable"] == "forkbench_bts")
        self.assertEqual(sorted(run["philosophers"][0]), ["end_s", "number", "start_s"])
        self.assertEqual(len(run["philosophers"]), 5)
        self.assertIn("finish spread", text)
        self.assertTrue(os.path.getsize(os.path.join(out, "fairness.png")) > 1000)
        summary = {r["deliverable"]: r for r in load(out, "summary.csv")}
        self.assertNotEqual(summary["forkbench_bts"]["finish_spread"], "")


class TerminalKeepsTheChecks(unittest.TestCase):
    """Each output fault is caught the same through a terminal as through a pipe."""

    def test_every_fault_is_still_caught(self):
        bin_dir = make_bin([
            ("split", "split", "cs", False, 5, 8000, 0.05),
            ("missing", "missing_line", "cs", False, 5, 8000, 0.05),
            ("order", "order", "cs", False, 5, 8000, 0.05),
            ("stderr", "stderr", "cs", False, 5, 8000, 0.05),
            ("good", "good", "cs", False, 5, 8000, 0.05),
        ])
        expected = {"split": "line 2 malformed", "missing": "10 lines, expected 11",
                    "order": "philosopher 1 ended before it started", "stderr": "wrote to standard error: oops",
                    "good": None}
        for name, reason in expected.items():
            for terminal in (False, True):
                with self.subTest(name=name, terminal=terminal):
                    o = run_fake(bin_dir, name, 30, terminal=terminal)
                    why = check_run(o, 5)[1]
                    if reason is None:
                        self.assertIsNone(why)
                        self.assertNotIn("\r", o.stdout, "the terminal must not translate newlines")
                    else:
                        self.assertIn(reason, why or "")


if __name__ == "__main__":
    unittest.main()
