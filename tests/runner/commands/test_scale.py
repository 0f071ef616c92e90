import csv
import json
import os
import subprocess
import sys
import tempfile
import unittest

from tools.runner.commands.scale import parse_steps
from tests.runner.fakes import LAUNCHER, REPO, WATCHDOG, as_it_comes, compare, make_bin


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

    def test_passes_over_programs_and_steps(self):
        runs = [l for l in self.progress if l.startswith("[")]
        order = [next(w for w in l.split() if w.startswith("forkbench")) for l in runs]
        self.assertEqual(len(order), 8)
        for one_pass in (order[:4], order[4:]):
            self.assertEqual(sorted(one_pass), ["forkbench_bts_nopad@1", "forkbench_bts_nopad@2",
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

    def test_a_reference_kind_asked_for_is_scaled_and_drawn(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_mcs", "good", "mcs", False, 5, 8000, 0.05),
                            ("forkbench_std", "good", "std", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "s")
        rc, text, err, _ = compare(["scale", "--cpus-steps", "1", "--runs", "1", "--kinds", "mcs", "--out", out],
                                   bin_dir)
        self.assertEqual(rc, 0, text + err)
        with open(os.path.join(out, "scale.csv"), encoding="utf-8") as f:
            self.assertEqual(sorted(r["deliverable"] for r in csv.DictReader(f)), ["forkbench_cs", "forkbench_mcs"])
        self.assertTrue(os.path.getsize(os.path.join(out, "scale.png")) > 1000)

    def test_diff_says_it_does_not_take_scale_folders(self):
        rc, _, err, _ = compare(["diff", self.out, self.out], self.bin)
        self.assertEqual(rc, 2)
        self.assertIn("holds a scale run", err)


def under_taskset(cpus, argv, bin_dir, results_root):
    """Runs the runner as a user who pinned everything with taskset would."""
    driver = ("import sys; from tools.runner.cli import main; "
              f"sys.exit(main({as_it_comes(argv)!r}, bin_dir={bin_dir!r}, results_root={results_root!r}, "
              f"launcher={LAUNCHER!r}))")
    return subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", driver], cwd=REPO, capture_output=True,
                          text=True, timeout=WATCHDOG)


class DefaultSteps(unittest.TestCase):
    def test_the_default_steps_fit_the_processors_the_process_may_use(self):
        for most, steps in ((1, [1]), (2, [1, 2]), (5, [1, 2, 4, 5]), (8, [1, 2, 4, 8]), (15, [1, 2, 4, 8, 15])):
            with self.subTest(most=most):
                self.assertEqual(parse_steps("default", set(range(100, 100 + most))), steps)

    def test_under_taskset_the_default_steps_and_the_header_fit(self):
        allowed = sorted(os.sched_getaffinity(0))
        pinned = allowed[:2]
        bin_dir = make_bin([("forkbench_bts", "good", "bts", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "s")
        proc = under_taskset(",".join(map(str, pinned)), ["scale", "--runs", "1", "--out", out], bin_dir,
                             tempfile.mkdtemp())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(out, "scale.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["cpus_steps"], [1, 2] if len(pinned) == 2 else [1])
        self.assertEqual(doc["header"]["processors_used"], len(pinned))
        self.assertTrue(doc["header"]["allowed_processors"].endswith(f"({len(pinned)})"))
        self.assertEqual(doc["header"]["logical_processors"], os.cpu_count())


class BadSteps(unittest.TestCase):
    def test_each_bad_step_is_one_line_before_anything_runs(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        most = len(os.sched_getaffinity(0))
        for steps, text in [("0", "the smallest step is 1"), (str(most + 1), f"this process may use {most}"),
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
