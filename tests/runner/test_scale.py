import csv
import json
import os
import tempfile
import unittest

from tests.runner.fakes import make_bin
from tests.runner.test_compare import compare


@unittest.skipUnless(len(os.sched_getaffinity(0)) >= 2, "needs two processors")
class Scale(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([("forkbench_cs", "affinity", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts_nopad", "affinity", "bts", False, 5, 0, 0.05)])
        cls.out = os.path.join(tempfile.mkdtemp(), "s")
        cls.rc, cls.text, cls.err, cls.progress = compare(
            ["scale", "--cpus-steps", "2,1", "--runs", "2", "--out", cls.out], cls.bin)
        cls.available = sorted(os.sched_getaffinity(0))

    def test_every_step_runs_every_program_pinned(self):
        self.assertEqual(self.rc, 0, self.text + self.err)
        first, second = str(self.available[0]), f"{self.available[0]},{self.available[1]}"
        for name in ("forkbench_cs", "forkbench_bts_nopad"):
            with open(os.path.join(self.bin, name + ".affinity"), encoding="utf-8") as f:
                seen = sorted(f.read().split())
            self.assertEqual(seen, sorted([first, first, second, second]), name)

    def test_round_robin_over_programs_and_steps(self):
        runs = [l for l in self.progress if l.startswith("[")]
        order = [next(w for w in l.split() if w.startswith("forkbench")) for l in runs]
        self.assertEqual(len(order), 8)
        self.assertEqual(order[:4], order[4:])
        self.assertEqual(sorted(order[:4]), ["forkbench_bts_nopad@1", "forkbench_bts_nopad@2",
                                             "forkbench_cs@1", "forkbench_cs@2"])

    def test_the_files_hold_every_step(self):
        with open(os.path.join(self.out, "scale.csv"), encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(sorted((r["deliverable"], r["processors"]) for r in rows),
                         [("forkbench_bts_nopad", "1"), ("forkbench_bts_nopad", "2"),
                          ("forkbench_cs", "1"), ("forkbench_cs", "2")])
        self.assertTrue(all(r["valid_runs"] == "2" and float(r["ns_per_meal"]) > 0 for r in rows))
        with open(os.path.join(self.out, "scale.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["cpus_steps"], [1, 2])
        self.assertEqual(len(doc["results"]), 4)
        self.assertEqual(len(doc["runs"]), 8)
        self.assertTrue(os.path.getsize(os.path.join(self.out, "scale.png")) > 1000)
        self.assertIn("1 cpu", self.text)
        self.assertIn("forkbench_bts_nopad", self.text)

    def test_invalid_runs_are_named_as_in_compare(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "crash", "bts", False, 5, 8000, 0.05)])
        rc, text, err, _ = compare(["scale", "--cpus-steps", "1", "--runs", "2",
                                    "--out", os.path.join(tempfile.mkdtemp(), "s")], bin_dir)
        self.assertEqual(rc, 1, text + err)
        self.assertIn("INVALID: forkbench_bts at 1 cpu: 2 of 2 runs (exit by signal SIGSEGV)", text)
        self.assertNotIn("INVALID: forkbench_cs", text)

    def test_diff_says_it_does_not_take_scale_folders(self):
        rc, _, err, _ = compare(["diff", self.out, self.out], self.bin)
        self.assertEqual(rc, 2)
        self.assertIn("holds a scale run", err)


class BadSteps(unittest.TestCase):
    def test_each_bad_step_is_one_line_before_anything_runs(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        most = len(os.sched_getaffinity(0))
        for steps, text in [("0", "the smallest step is 1"), (str(most + 1), f"this machine offers {most}"),
                            ("two", "takes processor counts"), ("1,,2", "takes processor counts")]:
            for command in (["preflight", "scale"], ["scale"]):
                with self.subTest(steps=steps, command=command):
                    rc, out, err, progress = compare(command + ["--cpus-steps", steps], bin_dir)
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(text, err)
                    self.assertEqual(progress, [])


if __name__ == "__main__":
    unittest.main()
