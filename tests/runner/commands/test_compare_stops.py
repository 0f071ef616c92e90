"""./forkbench compare cut short: an output closed by its reader, a Ctrl-C,
a second stop during the report; what finished is kept, the folder says it
is partial, and the resume is named."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

from tests.runner.fakes import (LAUNCHER, REPO, WATCHDOG, compare, load, make_bin, program_running, runs_of,
                                start_driver, stopped_after, wait_until)


class ClosedOutput(unittest.TestCase):
    def test_an_answer_cut_short_by_head_ends_quietly(self):
        # More than a pipe holds (64 KiB), so that the runner is still writing when head has gone.
        bin_dir = make_bin([(f"forkbench_cs_{n:04d}", "good", "cs", False, 5, 8000, 0.05) for n in range(1200)])
        for argv in (["compare", "--list", "--no-build", "--bin", bin_dir],):
            with self.subTest(argv=argv):
                proc = subprocess.run(f"{sys.executable} -m tools.runner {' '.join(argv)} | head -c 1", shell=True,
                                      cwd=REPO, capture_output=True, text=True, timeout=WATCHDOG)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertNotIn("BrokenPipe", proc.stderr)

    def test_a_closed_standard_error_adds_nothing_to_the_answer_and_keeps_the_status(self):
        for argv, status in ((["entry", "build", "extra"], 2), (["compare", "--runs", "0"], 2)):
            with self.subTest(argv=argv):
                read_end, write_end = os.pipe()
                os.close(read_end)
                with tempfile.TemporaryFile("w+") as answer:
                    try:
                        proc = subprocess.run([sys.executable, "-m", "tools.runner", *argv], cwd=REPO, stdout=answer,
                                              stderr=write_end, stdin=subprocess.DEVNULL, timeout=WATCHDOG)
                    finally:
                        os.close(write_end)
                    answer.seek(0)
                    self.assertEqual((proc.returncode, answer.read()), (status, ""))


class ClosedPipe(unittest.TestCase):
    """Standard output and error on one pipe whose reader goes after a few
    lines, as with `./forkbench compare 2>&1 | head -3`: the runs are kept,
    the folder is cut (never complete), and the exit status says so."""

    def setUp(self):
        self.bin_dir = make_bin([(name, "gated", kind, False, 5, 8000, 0.05)
                                 for name, kind in (("forkbench_cs", "cs"), ("forkbench_bts", "bts"))], free=1)
        self.out = os.path.join(tempfile.mkdtemp(), "r")

    def cut_after(self, argv, lines):
        """Runs argv with both outputs on a pipe, reads `lines` lines of it,
        closes it, and lets the held runs go on; returns the exit status."""
        proc = start_driver(argv, self.bin_dir, tempfile.mkdtemp(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        watchdog = threading.Timer(WATCHDOG, proc.kill)
        watchdog.start()
        try:
            read = [proc.stdout.readline() for _ in range(lines)]
            self.assertTrue(all(read), f"the runner ended after {read}")
            proc.stdout.close()
            open(os.path.join(self.bin_dir, "gate"), "w").close()
            return proc.wait()
        finally:
            watchdog.cancel()
            proc.kill()
            proc.wait()

    def assert_cut(self, status, runs_before):
        self.assertEqual(status, 128 + signal.SIGPIPE)
        self.assertFalse(os.path.exists(os.path.join(self.out, "COMPLETE")))
        doc = load(self.out)
        self.assertTrue(doc["partial"], "results.json says whole of a cut comparison")
        made = runs_of(self.out)
        self.assertGreater(len(made), runs_before, "the run under way when the pipe closed is kept")
        self.assertLess(len(made), 6)
        self.assertEqual(sum(len(r["times"]) for r in doc["results"]), len(made))

    def test_a_comparison_whose_pipe_closes_keeps_its_runs_and_says_it_is_cut(self):
        # Two lines before the runs, then each program's first run; the second runs wait.
        status = self.cut_after(["compare", "--runs", "3", "--out", self.out], 3)
        self.assert_cut(status, 1)
        rc, _, err, _ = compare(["compare", "--resume", self.out], self.bin_dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(runs_of(self.out)), 6)
        self.assertTrue(os.path.exists(os.path.join(self.out, "COMPLETE")))

    def test_a_complete_comparison_extended_and_cut_the_same_way_is_no_longer_complete(self):
        open(os.path.join(self.bin_dir, "gate"), "w").close()
        rc, _, err, _ = compare(["compare", "--runs", "1", "--out", self.out], self.bin_dir)
        self.assertEqual(rc, 0, err)
        os.remove(os.path.join(self.bin_dir, "gate"))
        # results in, what it runs, resuming after 2: then the first new run waits.
        status = self.cut_after(["compare", "--resume", self.out, "--runs", "3"], 3)
        self.assert_cut(status, 2)
        rc, _, err, _ = compare(["compare", "--resume", self.out], self.bin_dir)
        self.assertEqual(rc, 0, err)
        self.assertFalse(load(self.out)["partial"])
        self.assertEqual(len(runs_of(self.out)), 6)


class Interrupt(unittest.TestCase):
    def test_ctrl_c_saves_what_finished_marked_partial_and_keeps_latest(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_cs16", "hang", "cs", False, 16, 8000, 1.0)])
        root = tempfile.mkdtemp()
        os.makedirs(os.path.join(root, "whole"))
        os.symlink("whole", os.path.join(root, "latest"))
        driver = ("import sys; from tools.runner.cli import main; "
                  f"sys.exit(main(['compare', '--as-it-comes', '--runs', '1'], bin_dir={bin_dir!r}, results_root={root!r}, "
                  f"launcher={LAUNCHER!r}))")
        proc = subprocess.Popen([sys.executable, "-c", driver], cwd=REPO, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # The good run has finished once the hanging one has started.
        wait_until(lambda: program_running(os.path.join(bin_dir, "forkbench_cs16")),
                   "the hanging program never started", proc)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=WATCHDOG)
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertIn("PARTIAL", stdout)
        self.assertIn("go on with: ./forkbench compare --resume", stdout, "the report says how to go on")
        self.assertNotIn("drop --runs", stdout)
        out = next(os.path.join(root, d) for d in os.listdir(root) if d not in ("whole", "latest"))
        doc = load(out)
        self.assertTrue(doc["partial"])
        self.assertEqual([r["command"] for r in doc["results"]], ["forkbench_cs"])
        self.assertNotIn("Traceback", stderr)
        self.assertEqual(os.readlink(os.path.join(root, "latest")), "whole", "latest keeps the last whole one")


    def test_a_report_cut_by_a_second_stop_leaves_no_file_older_than_the_others(self):
        from tools.runner.reporting import records
        from tools.runner.stop import Stopped
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        with stopped_after(2):
            rc, _, err, _ = compare(["compare", "--runs", "2", "--out", out], bin_dir)
        self.assertEqual(rc, 130, err)
        earlier = {name: os.stat(os.path.join(out, name)).st_mtime_ns
                   for name in ("results.md", "results.json", "chart.png", "fairness.png", "report.html")}
        # The resume's report is cut by a second Ctrl-C once results.md is written.
        with mock.patch.object(records, "document", side_effect=Stopped(signal.SIGINT)):
            rc, _, err, _ = compare(["compare", "--resume", out], bin_dir)
        self.assertEqual(rc, 130, err)
        self.assertGreater(os.stat(os.path.join(out, "results.md")).st_mtime_ns, earlier["results.md"])
        for name, before in earlier.items():
            with self.subTest(name):
                path = os.path.join(out, name)
                self.assertTrue(not os.path.exists(path) or os.stat(path).st_mtime_ns > before,
                                f"{name} is left from the first cut beside the resume's results.md")

    def test_a_stop_before_any_run_says_so_in_a_line_not_a_table(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        for argv in (["compare", "--runs", "2"], ["scale", "--runs", "2", "--cpus-steps", "1"]):
            with self.subTest(argv[0]):
                out = os.path.join(tempfile.mkdtemp(), "r")
                with stopped_after(0):
                    rc, text, err, progress = compare([*argv, "--out", out], bin_dir)
                self.assertEqual(rc, 130, err)
                self.assertEqual(text.splitlines()[0],
                                 f"forkbench {argv[0]} (PARTIAL): stopped before any run finished; there is nothing "
                                 "to compare yet")
                self.assertNotIn("--", text.replace(out, ""), "no table of dashes")
                self.assertIn(f"go on with: ./forkbench {argv[0]} --resume {out}", progress[-1])

    def test_a_second_stop_during_the_report_still_names_the_resume(self):
        from tools.runner.reporting import finish
        from tools.runner.stop import Stopped
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(finish, "finish_compare", side_effect=Stopped(2)):
            rc, _, err, _ = compare(["compare", "--runs", "1", "--out", out], bin_dir)
        self.assertEqual(rc, 130)
        self.assertEqual(err.strip(), f"forkbench: interrupted; the runs that finished are in {out}/runs.csv; go on "
                                      f"with: ./forkbench compare --resume {out}")


if __name__ == "__main__":
    unittest.main()
