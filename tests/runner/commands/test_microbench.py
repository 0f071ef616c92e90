
import os
import stat
import tempfile
import unittest
from unittest import mock

from tools.runner import RunnerError
from tools.runner.commands import microbench
from tools.runner.commands.microbench import reference_for, report, repetitions, run_microbench
from tests.runner.fakes import PYTHON


def iteration(name, ns, index, unit="ns"):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetition_index": index,
            "real_time": ns, "time_unit": unit}


def aggregate(name, ns, kind="median"):
    return {"name": f"{name}_{kind}", "run_name": name, "run_type": "aggregate", "aggregate_name": kind,
            "real_time": ns, "time_unit": "ns"}


def steady(ns, reps=6, wobble=0.0):
    """reps repetition times around ns, each wobble apart."""
    return [ns + wobble * (i - (reps - 1) / 2) for i in range(reps)]


class Reading(unittest.TestCase):
    def test_reads_every_repetition_and_no_aggregate(self):
        doc = {"benchmarks": [iteration("uncontended/std", 9.0, 0), iteration("uncontended/std", 11.0, 1),
                              aggregate("uncontended/std", 10.0), aggregate("uncontended/std", 99.0, "mean"),
                              iteration("pingpong/event/real_time", 24.0, 0, unit="us")]}
        self.assertEqual(repetitions(doc), {"uncontended/std": [9.0, 11.0], "pingpong/event": [24000.0]})

    def test_each_case_is_read_against_its_floor(self):
        self.assertEqual(reference_for("uncontended/bts"), "uncontended/atomic_pair")
        self.assertEqual(reference_for("meal/counting"), "meal/atomic_pair")
        self.assertEqual(reference_for("meal/spin"), "meal/atomic_pair")
        self.assertEqual(reference_for("pingpong/event"), "pingpong/futex")
        self.assertEqual(reference_for("contended/bts/threads:4"), "contended/std/threads:4")


class Targets(unittest.TestCase):
    FOUND = {"uncontended/counting": steady(7.0), "uncontended/std": steady(9.0), "uncontended/bts": steady(9.5),
             "uncontended/atomic_pair": steady(6.5), "pingpong/event": steady(24.0), "pingpong/futex": steady(23.0),
             "contended/bts/threads:2": steady(40.0), "contended/std/threads:2": steady(50.0),
             "meal/bts": steady(12.0), "meal/counting": steady(11.0), "meal/atomic_pair": steady(10.0)}

    def test_targets_hold_or_are_missed_on_the_medians(self):
        text, missed = report(self.FOUND)
        self.assertEqual(missed, 2)
        self.assertIn("meal/bts / meal/atomic_pair = 1.20x (at most 1.15x): MISSED (the repetitions' 95% interval "
                      "1.20x-1.20x lies above it)", text)
        self.assertIn("meal/counting / meal/atomic_pair = 1.10x (at most 1.15x): holds", text)
        self.assertIn("uncontended/bts / uncontended/std = 1.06x (at most 1.00x): MISSED", text)
        self.assertIn("uncontended/counting / uncontended/std = 0.78x (at most 1.00x): holds", text)
        self.assertIn("pingpong/event / pingpong/futex = 1.04x (at most 1.15x): holds", text)
        self.assertIn("uncontended/bts / uncontended/atomic_pair = 1.46x (at most 1.50x): holds", text)
        row = next(line for line in text.splitlines() if line.startswith("contended/bts/threads:2"))
        self.assertIn("0.80x", row)

    def test_a_median_over_the_target_whose_interval_covers_it_is_no_miss(self):
        found = dict(self.FOUND, **{"uncontended/bts": steady(9.3, wobble=1.5)})
        text, missed = report(found)
        self.assertEqual(missed, 1, "only meal/bts lies clearly above its target")
        line = next(line for line in text.splitlines() if line.startswith("  uncontended/bts / uncontended/std"))
        self.assertIn("holds within the repetitions' 95% interval", line)
        self.assertIn("covers the target", line)
        self.assertNotIn("MISSED", line)

    def test_a_ratio_equal_to_its_target_holds(self):
        # Shown as 1.00x against at most 1.00x: a shade above in the last digits is not a miss.
        found = {"uncontended/counting": steady(9.003, wobble=0.2), "uncontended/std": steady(9.0, wobble=0.2)}
        text, missed = report(found)
        self.assertEqual(missed, 0, text)
        self.assertIn("uncontended/counting / uncontended/std = 1.00x (at most 1.00x): holds", text)

    def test_too_few_repetitions_cannot_make_a_clear_miss(self):
        found = {"uncontended/bts": steady(9.5, reps=3), "uncontended/std": steady(9.0, reps=3)}
        text, missed = report(found)
        self.assertEqual(missed, 0)
        self.assertIn("too few repetitions for an interval (6 needed): not a clear miss", text)

    def test_a_kind_below_a_floor_is_told_what_the_floor_is(self):
        found = {"uncontended/ticket": steady(2.45), "uncontended/atomic_pair": steady(5.0),
                 "uncontended/bts": steady(5.0)}
        text, _ = report(found)
        row = next(line for line in text.splitlines() if line.startswith("uncontended/ticket"))
        self.assertIn("0.49x  (below the floor)", row)
        self.assertIn("uncontended/ticket at 0.49x of uncontended/atomic_pair: that floor is the cost of two atomic "
                      "read-modify-writes", text)
        self.assertIn("not a floor of every lock", text)
        self.assertNotIn("uncontended/bts at", text, "a kind at its floor is not below it")

    def test_a_target_without_its_cases_is_not_measured(self):
        text, missed = report({"uncontended/std": [9.0]})
        self.assertEqual(missed, 0)
        self.assertIn("not measured", text)

    def test_columns_are_as_wide_as_the_longest_case(self):
        long = "uncontended/a_lock_kind_with_a_long_class_name"
        text, _ = report({long: [8.0], "uncontended/atomic_pair": [4.0]})
        rows = [line for line in text.splitlines() if line.startswith("uncontended/")]
        self.assertEqual(len({line.index("ns") for line in rows}), 1, text)
        self.assertIn("2.00x", rows[0] if rows[0].startswith(long) else rows[1])


# A stand-in for lock_microbench: lists two cases, takes its time, prints the
# console report, writes the JSON file it is asked for, and exits with STATUS.
FAKE = """import json, sys, time
args = dict(a.split("=", 1) for a in sys.argv[1:] if "=" in a)
if "--benchmark_list_tests" in args:
    print("uncontended/counting"); print("uncontended/std"); sys.exit(0)
reps = int(args["--benchmark_repetitions"])
for name, ns in (("uncontended/counting", 5.0), ("uncontended/std", 6.0)):
    time.sleep({pause})
    print(name + "_median  1 ns  1 ns  6", flush=True)
doc = {{"benchmarks": [{{"name": n, "run_name": n, "run_type": "iteration", "real_time": ns + i * 0.01,
                        "time_unit": "ns"}} for n, ns in (("uncontended/counting", 5.0), ("uncontended/std", 6.0))
                      for i in range(reps)]}}
json.dump(doc, open(args["--benchmark_out"], "w"))
print("a message on stderr", file=sys.stderr)
sys.exit({status})
"""


class Running(unittest.TestCase):
    def fake(self, pause=0.0, status=0):
        folder = tempfile.mkdtemp(prefix="forkbench-fake-microbench-")
        path = os.path.join(folder, "lock_microbench")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!{PYTHON}\n" + FAKE.format(pause=pause, status=status))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_shows_progress_while_it_runs_and_reads_the_repetitions(self):
        lines = []
        with mock.patch.object(microbench, "PROGRESS_EVERY", 0.1):
            doc = run_microbench(self.fake(pause=0.4), 6, 0.5, lines.append)
        self.assertEqual(len(repetitions(doc)["uncontended/std"]), 6)
        self.assertIn("2 microbenchmark cases, 6 repetitions of 0.5 s each", lines[0])
        during = [line for line in lines[1:] if "left" in line]
        self.assertGreaterEqual(len(during), 3, lines)
        self.assertIn("0 of 2 cases done", during[0])

    def test_a_run_longer_than_its_estimate_says_so(self):
        lines = []
        with mock.patch.object(microbench, "PROGRESS_EVERY", 0.1):
            run_microbench(self.fake(pause=0.3), 1, 0.01, lines.append)
        self.assertTrue(any("longer than the 0s estimated" in line for line in lines), lines)
        self.assertFalse(any("left" in line for line in lines[1:]), lines)

    def test_a_failed_run_is_one_line_with_its_last_message(self):
        with self.assertRaises(RunnerError) as raised:
            run_microbench(self.fake(status=3), 6, 0.5, lambda line: None)
        self.assertEqual(str(raised.exception), "lock_microbench failed with status 3: a message on stderr")

    def test_a_filter_that_matches_nothing_is_refused(self):
        with mock.patch.object(microbench, "_listed", return_value=[]):
            with self.assertRaises(RunnerError) as raised:
                run_microbench(self.fake(), 6, 0.5, lambda line: None, case_filter="^nothing$")
        self.assertIn("--filter '^nothing$' matches no case", str(raised.exception))

    def test_a_missing_program_says_to_build(self):
        with self.assertRaises(RunnerError) as raised:
            run_microbench("/nonexistent/lock_microbench", 6, 0.5, lambda line: None)
        self.assertIn("./forkbench build", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
