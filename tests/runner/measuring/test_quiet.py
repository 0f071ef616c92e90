"""Precise on a shared machine: a run waits for its processors to be quiet,
a run spoiled by other work is made again, and the report says what that
cost and what it could not avoid. The neighbour is a real stress-ng burst."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import types
import unittest
from unittest import mock

from tools.runner.measuring import execute, quiet
from tools.runner.measuring.quiet import Quiet
from tests.runner.fakes import WATCHDOG, compare, load, make_bin, runner_start_seconds, runs_of, wait_until


STRESS = shutil.which("stress-ng")


def burst(cpu, seconds):
    """A neighbour: stress-ng spinning on one processor for a whole number of seconds."""
    return subprocess.Popen([STRESS, "--cpu", "1", "--cpu-load", "100", "--taskset", str(cpu),
                             "--timeout", f"{seconds}s", "--quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def spinning(cpu, neighbour):
    """Waits until the neighbour has begun to take most of the processor."""
    from tools.runner.measuring.machine import share_of_other_work
    wait_until(lambda: (share_of_other_work({cpu}, 0.1)[0] or 0.0) > 0.5, "the neighbour never spun", neighbour)


class SharesShown(unittest.TestCase):
    def test_a_share_is_shown_as_what_was_compared_never_rounded_onto_the_limit(self):
        for share, limit, shown in ((0.103, 0.10, "10.3%"), (0.1004, 0.10, "10.04%"), (0.25, 0.10, "25%"),
                                    (0.0996, 0.10, "9.96%"), (0.10, 0.10, "10%"), (0.5, 0.05, "50%")):
            with self.subTest(share=share):
                self.assertEqual(quiet.shown_against(share, limit), shown)
        spoiled = quiet.Quiet(below=0.10).spoiled(types.SimpleNamespace(other_work_share=0.1004, steal_share=0.0))
        self.assertEqual(spoiled, "other work 10.04%")


@unittest.skipUnless(STRESS, "needs stress-ng (set-up installs it for the tests)")
class WaitingForQuiet(unittest.TestCase):
    def setUp(self):
        from tools.runner.measuring.machine import share_of_other_work
        self.cpu = max(os.sched_getaffinity(0))
        # Beside a whole test suite a processor may be busy already; the
        # neighbour must stand out from that.
        other, _ = share_of_other_work({self.cpu}, 0.5)
        if other is None or other > 0.3:
            self.skipTest(f"processor {self.cpu} is busy already ({other}): no neighbour would stand out")

    def test_a_run_waits_while_a_burst_lasts(self):
        lines = []
        neighbour = burst(self.cpu, 2)
        try:
            spinning(self.cpu, neighbour)
            waited, gave_up = Quiet(0.10, 20, lines.append).wait({self.cpu})
        finally:
            neighbour.kill()
            neighbour.wait()
        self.assertGreater(waited, 1.0, lines)
        self.assertFalse(gave_up, lines)
        self.assertRegex(lines[0], r"^forkbench: waiting: other work \d+% on the run's processors")

    def test_a_run_waits_no_longer_than_the_limit(self):
        lines = []
        neighbour = burst(self.cpu, 10)
        # Three seconds past the limit on a quiet machine, a few runner starts' time on a loaded one, where the
        # readings' own sleeps stretch; never so much that waiting out the ten seconds of the burst would pass.
        slack = min(8.0, max(3.0, 3 * runner_start_seconds()))
        try:
            spinning(self.cpu, neighbour)
            start = time.monotonic()
            waited, gave_up = Quiet(0.10, 1.0, lines.append).wait({self.cpu})
            took = time.monotonic() - start
        finally:
            neighbour.kill()
            neighbour.wait()
        self.assertTrue(gave_up)
        self.assertLess(took, 1.0 + slack)
        self.assertIn("running anyway", lines[-1])

    def test_a_run_spoiled_by_a_burst_is_made_again(self):
        # The burst starts once the first run has begun, on the run's one
        # processor, and is over before the second try.
        bin_dir = make_bin([("forkbench_cs", "stamped", "cs", False, 5, 8000, 2.5)])
        stamps = os.path.join(bin_dir, "started")
        script = os.path.join(bin_dir, "forkbench_cs")
        with open(script, encoding="utf-8") as f:
            text = f.read().split("\n", 1)
        with open(script, "w", encoding="utf-8") as f:
            f.write(text[0] + f"\nopen({stamps!r}, 'a').write('x')\n" + text[1])

        def neighbour_once_started():
            deadline = time.monotonic() + WATCHDOG
            while not os.path.exists(stamps) and time.monotonic() < deadline:
                time.sleep(0.02)
            neighbour = burst(self.cpu, 1)
            try:
                neighbour.wait(timeout=30)
            except subprocess.TimeoutExpired:
                neighbour.kill()
                neighbour.wait()
        helper = threading.Thread(target=neighbour_once_started)
        helper.start()
        out = os.path.join(tempfile.mkdtemp(), "r")
        try:
            rc, text, err, progress = compare(["compare", "--runs", "1", "--cpus", str(self.cpu), "--quiet-below", "10",
                                               "--wait-limit", "3", "--no-fairness", "--out", out], bin_dir)
        finally:
            helper.join()
        self.assertEqual(rc, 0, text + err)
        rows = runs_of(out)
        self.assertGreaterEqual(len(rows), 2, "the spoiled try is kept in the journal")
        self.assertRegex(rows[0]["made_again"], r"^other work \d+%")
        self.assertEqual(rows[-1]["made_again"], "")
        self.assertTrue(any("running it again" in line for line in progress))
        self.assertEqual(len(load(out)["results"][0]["times"]), 1, "the spoiled try is not a figure")
        quiet = load(out)["header"]["quiet"]
        self.assertEqual(quiet["made_again"], len(rows) - 1)


class MadeAgain(unittest.TestCase):
    """Spoiled tries from a stand-in for the machine's readings, so that the
    counts are exact."""

    def run_with(self, spoil, argv, entries=None):
        real = execute.run_program
        tries = {}

        def spoiling(path, *args, **kwargs):
            outcome = real(path, *args, **kwargs)
            name = os.path.basename(path)
            tries[name] = tries.get(name, 0) + 1
            # The machine's own readings are replaced, so that a busy
            # machine neither spoils nor delays these runs.
            outcome.other_work_share = 0.4 if spoil(name, tries[name]) else 0.0
            outcome.steal_share = 0.0
            return outcome
        bin_dir = make_bin(entries or [("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                                       ("forkbench_bts", "good", "bts", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(execute, "run_program", spoiling), \
                mock.patch("tools.runner.measuring.machine.share_of_other_work", return_value=(0.0, 0.0)):
            result = compare(["compare", "--quiet-below", "10", "--no-fairness", "--out", out] + argv, bin_dir)
        return result, out

    def test_a_run_that_times_out_is_its_own_failure_not_the_machines(self):
        (rc, text, err, progress), out = self.run_with(
            lambda name, n: True, ["--runs", "1", "--timeout", "0.3"],
            entries=[("forkbench_cs", "hang", "cs", False, 5, 8000, 1.0)])
        self.assertEqual(rc, 1, text + err)
        rows = runs_of(out)
        self.assertEqual(len(rows), 1, "tried once")
        self.assertFalse(rows[0]["made_again"] or rows[0]["under_load"])
        self.assertIn("timed out", rows[0]["reason"])
        self.assertFalse([l for l in progress if "running it again" in l])
        self.assertNotIn("never became quiet", text)

    def test_the_forecast_is_the_runs_own_time_and_the_waiting_is_said_apart(self):
        programs = [(f"forkbench_cs{n}", "good", "cs", False, 5, 8000, 0.8) for n in ("", "16", "32")]
        (rc, text, err, progress), out = self.run_with(lambda name, n: n == 1, ["--budget", "0.5s"], programs)
        self.assertEqual(rc, 0, text + err)
        notice = next(l for l in progress if "one run of each of the 3 programs" in l)
        # Each run took 0.8 s (and its start) and a spoiled try as long again: a pass of runs takes
        # about 3 s; counted with the spoiled tries it would be 5 or more.
        self.assertLessEqual(int(re.search(r"takes about (\d+)s", notice).group(1)), 3, notice)
        self.assertIn("runs made again took", notice)

    def test_a_try_spoiled_once_is_made_again_and_left_out(self):
        (rc, text, err, _), out = self.run_with(lambda name, n: name == "forkbench_cs" and n == 1, ["--runs", "2"])
        self.assertEqual(rc, 0, text + err)
        rows = runs_of(out)
        self.assertEqual(len(rows), 5)
        spoiled = [r for r in rows if r["made_again"]]
        self.assertEqual([(r["deliverable"], r["pass"], r["made_again"]) for r in spoiled],
                         [("forkbench_cs", "1", "other work 40%")])
        self.assertEqual([len(r["times"]) for r in load(out)["results"]], [2, 2])
        self.assertIn("1 made again", text)
        self.assertIn("0 count although measured under load", text)

    def test_a_run_spoiled_on_every_try_counts_and_is_flagged(self):
        (rc, text, err, _), out = self.run_with(lambda name, n: name == "forkbench_bts", ["--runs", "2"])
        self.assertEqual(rc, 0, text + err)
        rows = runs_of(out)
        bts = [r for r in rows if r["deliverable"] == "forkbench_bts"]
        self.assertEqual(len(bts), 6, "two runs, each made three times")
        self.assertEqual(sum(1 for r in bts if r["made_again"]), 4)
        self.assertEqual(sum(1 for r in bts if r["under_load"]), 2)
        below = next(l for l in text.splitlines() if l.startswith("  runs measured under load: "))
        self.assertIn("forkbench_bts 2/2 (2 under load)", below)
        self.assertIn("2 runs count although measured under load", text)
        self.assertIn("4 made again", text)

    def test_a_spoiled_warm_up_is_made_again_but_not_journalled(self):
        # The first try of each program is its warm-up, spoiled once.
        (rc, text, err, _), out = self.run_with(lambda name, n: n == 1, ["--runs", "1", "--warmup", "1"])
        self.assertEqual(rc, 0, text + err)
        rows = runs_of(out)
        self.assertEqual([(r["pass"], r["made_again"]) for r in rows], [("1", ""), ("1", "")],
                         "the journal holds the counted runs only")
        self.assertIn("0 made again", text)

    def test_a_machine_that_never_becomes_quiet_is_named(self):
        (rc, text, err, _), out = self.run_with(lambda name, n: True, ["--runs", "1"])
        self.assertEqual(rc, 0, text + err)
        self.assertIn("the machine never became quiet", text)
        self.assertIn("these figures are measured under load", text)

    def test_as_it_comes_neither_waits_nor_repeats(self):
        real = execute.run_program

        def spoiling(path, *args, **kwargs):
            outcome = real(path, *args, **kwargs)
            outcome.other_work_share = 0.9
            return outcome
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(execute, "run_program", spoiling):
            rc, text, err, progress = compare(["compare", "--runs", "2", "--no-fairness", "--out", out],
                                              make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)]))
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(len(runs_of(out)), 2)
        self.assertIn("waiting for quiet: none (--as-it-comes)", text)
        self.assertFalse(any("waiting" in line for line in progress))

    def test_spoiled_tries_are_read_back_as_such(self):
        import json
        from tools.runner.programs.discover import discover
        from tools.runner.measuring.journal import read_runs
        (rc, _, _, _), out = self.run_with(lambda name, n: n == 1, ["--runs", "1"])
        self.assertEqual(rc, 0)
        with open(os.path.join(out, "plan.json"), encoding="utf-8") as f:
            bin_dir = next(iter(json.load(f)["bin_dirs"].values()))
        runs = read_runs(out, {d.label: d for d in discover(bin_dir)})
        self.assertEqual(sorted(bool(r.made_again) for r in runs), [False, False, True, True])
        self.assertTrue(all(r.made_again == "other work 40%" for r in runs if r.made_again))


if __name__ == "__main__":
    unittest.main()
