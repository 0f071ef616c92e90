"""A comparison never loses a finished run: signals, a refused disk, a
stepped clock, a closed output, and going on after a cut."""

import csv
import errno
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

from tools.runner import RunnerError
from tools.runner.files import writing
from tools.runner.measuring import execute
from tools.runner.reporting import export
from tools.runner.args import parse
from tools.runner.measuring.journal import Journal, read_runs
from tools.runner.measuring.result_folder import make_folder
from tools.runner.measuring.quiet import Quiet
from tests.runner.fakes import (WATCHDOG, budget_spent_by_runs, compare, fakes_running, load, make_bin, only_folder,
                                program_running, results_of, runs_of, start_driver, stopped_after, wait_for_runs,
                                wait_until)


class Signals(unittest.TestCase):
    def test_each_stopping_signal_keeps_the_finished_runs_and_kills_the_running_program(self):
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal.Signals(signum).name):
                bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                                    ("forkbench_cs16", "hang", "cs", False, 16, 8000, 1.0)])
                root = tempfile.mkdtemp()
                began = time.monotonic()
                proc = start_driver(["compare", "--runs", "2", "--no-fairness"], bin_dir, root,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                folder = wait_for_runs(lambda: only_folder(root), 1, proc)
                # What this machine takes, as loaded as it is now, to start the runner and make one run.
                first_run = time.monotonic() - began
                wait_until(lambda: program_running(os.path.join(bin_dir, "forkbench_cs16")),
                           "the hanging program never started", proc)
                sent = time.monotonic()
                proc.send_signal(signum)
                stdout, stderr = proc.communicate(timeout=WATCHDOG)
                took = time.monotonic() - sent
                self.assertEqual(proc.returncode, 128 + signum, stderr)
                # The report is written by the same runner with the same modules as the first run was: it comes in
                # seconds on a quiet machine and in no more than a few first runs' time on a loaded one, where a
                # runner that waits for the hanging program would take its ten minutes.
                self.assertLess(took, max(5.0, 3 * first_run), "the partial report comes in seconds")
                self.assertIn("PARTIAL", stdout)
                self.assertIn(f"--resume {folder}", stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual([r["label"] for r in runs_of(folder)], ["forkbench_cs"])
                self.assertTrue(results_of(folder)["partial"])
                # Killed, the program's children may take a moment to leave /proc; one the kill missed sleeps on
                # for ten minutes and holds the wait to its watchdog.
                wait_until(lambda: not fakes_running(bin_dir), "the running program and its children are gone")
                self.assertFalse(os.path.exists(os.path.join(root, "latest")))

    def test_a_killed_runner_leaves_nothing_running_and_its_runs_go_on(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_cs16", "hang", "cs", False, 16, 8000, 1.0)])
        root = tempfile.mkdtemp()
        proc = start_driver(["compare", "--runs", "2", "--no-fairness", "--timeout", "2"], bin_dir, root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        folder = wait_for_runs(lambda: only_folder(root), 1, proc)
        wait_until(lambda: program_running(os.path.join(bin_dir, "forkbench_cs16")),
                   "the hanging program never started", proc)
        proc.kill()  # SIGKILL: no handler runs
        proc.wait(timeout=WATCHDOG)
        # The hanging program sleeps ten minutes: only the launcher's kill ends it within the watchdog.
        wait_until(lambda: not fakes_running(bin_dir), "the launcher kills the program when the runner dies")
        rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 1, text + err)  # the hanging program's runs are invalid, and named
        self.assertEqual(len(runs_of(folder)), 4)
        self.assertIn("timed out after 2 s", text)

    def test_a_closed_output_loses_nothing(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        root = tempfile.mkdtemp()
        proc = start_driver(["compare", "--runs", "2", "--no-fairness"], bin_dir, root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.close()  # as `| head` does once it has its lines
        proc.wait(timeout=WATCHDOG)
        stderr = proc.stderr.read()
        proc.stderr.close()
        folder = only_folder(root)
        self.assertNotIn("Traceback", stderr)
        self.assertEqual(len(runs_of(folder)), 2)
        self.assertFalse(results_of(folder)["partial"])
        self.assertTrue(os.path.exists(os.path.join(folder, "chart.png")))


class Extend(unittest.TestCase):
    """More runs for a comparison that has ended: its runs kept, the journal appended to, the report made anew."""

    def setUp(self):
        self.bin = make_bin([("forkbench_cs", "noisy", "cs", False, 5, 8000, 0.05),
                             ("forkbench_bts", "noisy", "bts", False, 5, 8000, 0.04)], spread=0.3)
        self.folder = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--runs", "3", "--no-fairness", "--out", self.folder], self.bin, None)
        self.assertEqual(rc, 0, text + err)
        self.before = runs_of(self.folder)

    def test_more_runs_of_each(self):
        rc, text, err, progress = compare(["compare", "--resume", self.folder, "--runs", "5"], self.bin, None)
        self.assertEqual(rc, 0, text + err)
        after = runs_of(self.folder)
        self.assertEqual(after[:len(self.before)], self.before, "the earlier runs stay as they were")
        self.assertEqual([len(r["times"]) for r in results_of(self.folder)["results"]], [5, 5])
        self.assertIn("up to 5 runs of each", results_of(self.folder)["header"]["extended"])
        self.assertIn("runs were added to this comparison", text)
        self.assertNotIn("was cut", text)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "COMPLETE")))

    def test_a_further_budget(self):
        with budget_spent_by_runs(2.0) as started:  # the budget spent by the runs made, not by the machine's pace
            rc, text, err, progress = compare(["compare", "--resume", self.folder, "--budget", "20s"], self.bin, None)
        self.assertEqual(rc, 0, text + err)
        self.assertLessEqual(len(started), 10, "the resume spent no more than it was given")
        after = runs_of(self.folder)
        self.assertEqual(after[:len(self.before)], self.before)
        self.assertGreater(len(after), len(self.before), "runs were added")
        self.assertIn("a further 20 s beyond the", results_of(self.folder)["header"]["extended"])

    def test_a_further_budget_with_no_room_for_a_run_makes_the_report_anew_and_claims_no_added_run(self):
        with budget_spent_by_runs(2.0) as started:
            rc, text, err, progress = compare(["compare", "--resume", self.folder, "--budget", "0.001s"], self.bin,
                                              None)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(started, [], "a run takes longer than the further millisecond")
        self.assertEqual(runs_of(self.folder), self.before)
        self.assertNotIn("runs were added", text)
        self.assertNotIn("was cut", text)
        self.assertNotIn("extended", results_of(self.folder)["header"])

    def test_a_further_budget_is_spent_as_the_first_one_was_its_tries_made_again_counted(self):
        # Every other try is spoiled and made again; the budget's clock moves a second a try.
        tries = []

        def spoiled(self, outcome):
            tries.append(1)
            return "other work 50%" if len(tries) % 2 else None
        folder = os.path.join(tempfile.mkdtemp(), "r")
        quiet = ["--quiet-below", "10"]
        with mock.patch.object(Quiet, "wait", lambda self, cpus: (0.0, False)), \
                mock.patch.object(Quiet, "spoiled", spoiled):
            with budget_spent_by_runs(1.0):
                rc, text, err, _ = compare(["compare", "--runs", "2", "--no-fairness", "--out", folder, *quiet],
                                           self.bin, None)
            self.assertEqual(rc, 0, text + err)
            rows = runs_of(folder)
            self.assertEqual([r["spent_seconds"] for r in rows if not r["made_again"]], ["2.0"] * 4,
                             "each counted run spent its own try and the one made again")
            with budget_spent_by_runs(1.0) as started:
                rc, text, err, _ = compare(["compare", "--resume", folder, "--budget", "6s"], self.bin, None)
        self.assertEqual(rc, 0, text + err)
        self.assertRegex(results_of(folder)["header"]["extended"], r"a further 6 s beyond the 8 s of its runs$")
        self.assertLessEqual(len(started), 6, "the resume spent no more than it was given")
        self.assertGreater(len(started), 0)

    def test_a_complete_comparison_says_how_to_add_runs_and_too_few_runs_are_refused(self):
        for argv, why in ((["--resume", self.folder], "add runs to it with --resume"),
                          (["--resume", self.folder, "--runs", "2"], "has 3 runs of each already")):
            with self.subTest(argv=argv):
                rc, _, err, _ = compare(["compare"] + argv, self.bin, None)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)
        self.assertEqual(runs_of(self.folder), self.before)


class Resume(unittest.TestCase):
    def cut(self, runs="3"):
        """A comparison cut by SIGTERM after two runs: (bin, results root, folder).
        forkbench_bts's second run waits for its gate, so the signal lands before the end however slow the machine;
        the gate is opened once the comparison has ended, for the resume."""
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "gated", "bts", False, 5, 8000, 0.5)], free=1)
        root = tempfile.mkdtemp()
        proc = start_driver(["compare", "--runs", runs, "--no-fairness"], bin_dir, root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        folder = wait_for_runs(lambda: only_folder(root), 2, proc)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=WATCHDOG)
        open(os.path.join(bin_dir, "gate"), "w").close()
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM)
        return bin_dir, root, folder

    def test_a_resumed_comparison_ends_as_one_never_cut(self):
        bin_dir, root, folder = self.cut()
        before = runs_of(folder)
        self.assertFalse(os.path.exists(os.path.join(root, "latest")), "latest moves only when complete")
        rc, text, err, progress = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 0, text + err)
        after = runs_of(folder)
        self.assertEqual(after[:len(before)], before, "the recorded runs stay as they were")
        self.assertEqual(sorted((r["label"], r["pass"]) for r in after),
                         sorted((n, str(p)) for n in ("forkbench_bts", "forkbench_cs") for p in (1, 2, 3)))
        doc = results_of(folder)
        self.assertFalse(doc["partial"])
        self.assertIn("resumed", doc["header"])
        self.assertEqual([len(r["times"]) for r in doc["results"]], [3, 3])
        self.assertIn(f"resuming after {len(before)} recorded runs", "\n".join(progress))
        self.assertEqual(os.path.realpath(os.path.join(root, "latest")), os.path.realpath(folder))
        rc, _, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 2)
        self.assertIn("is complete; add runs to it with --resume", err)

    def test_every_resume_is_named_in_the_report_of_compare_and_of_scale(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.05)])

        def cut_after_one_run(argv):
            with stopped_after(1):
                rc, text, err, _ = compare(argv, bin_dir)
            self.assertEqual(rc, 130, text + err)

        for command, what in (("compare", "this comparison"), ("scale", "this scale run")):
            with self.subTest(command):
                folder = os.path.join(tempfile.mkdtemp(), "r")
                steps = ["--cpus-steps", "1"] if command == "scale" else ["--no-fairness"]
                cut_after_one_run([command, "--runs", "3", *steps, "--out", folder])
                for _ in range(3):
                    cut_after_one_run([command, "--resume", folder])
                rc, text, err, _ = compare([command, "--resume", folder], bin_dir)
                self.assertEqual(rc, 0, text + err)
                resumes = load(folder, "scale.json" if command == "scale" else "results.json")["header"]["resumed"]
                self.assertEqual(resumes.count("UTC"), 4, resumes)
                self.assertIn(f"{what} was resumed at {resumes};", text)

    def test_a_rebuilt_program_is_refused(self):
        bin_dir, root, folder = self.cut()
        with open(os.path.join(bin_dir, "forkbench_bts"), "a", encoding="utf-8") as f:
            f.write("\n# rebuilt\n")
        rc, _, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 2)
        self.assertIn("forkbench_bts: the program has been rebuilt since", err.replace("another ", ""))
        self.assertEqual(len(err.strip().splitlines()), 1)

    def test_resume_needs_a_comparison(self):
        rc, _, err, _ = compare(["compare", "--resume", tempfile.mkdtemp()], make_bin([]), tempfile.mkdtemp())
        self.assertEqual(rc, 2)
        self.assertIn("holds no comparison to resume", err)

    def test_a_line_cut_by_a_crash_is_dropped(self):
        bin_dir, root, folder = self.cut()
        path = os.path.join(folder, "runs.csv")
        with open(path, encoding="utf-8") as f:
            whole = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(whole + whole.splitlines()[-1][:20])  # half a line, as a crash leaves it
        from tools.runner.programs.discover import discover
        by_label = {d.label: d for d in discover(bin_dir)}
        self.assertEqual(len(read_runs(folder, by_label)), len(whole.splitlines()) - 1)

    def test_figures_no_run_can_have_are_refused_naming_the_file_and_the_line(self):
        bin_dir, root, folder = self.cut()
        path = os.path.join(folder, "runs.csv")
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        for column, value, why in (("printed_seconds", "-5", "printed_seconds -5 is outside what a run can have"),
                                   ("printed_seconds", "100000", "printed 100000 s, but the run took"),
                                   ("printed_seconds", "nan", "printed_seconds is nan, not a finite number"),
                                   ("printed_seconds", "inf", "printed_seconds is inf, not a finite number"),
                                   ("printed_seconds", "", "a valid run has no printed time"),
                                   ("wall_seconds", "9" * 401, "wall_seconds is 401 characters long"),
                                   ("steal_share", "3", "steal_share 3 is outside"),
                                   ("pass", "abc", "pass 'abc' is not a number"),
                                   ("philosophers", "[" * 100000, ""),
                                   ("philosophers", '[{"number": 9, "start_s": 0, "end_s": 1}]',
                                    "a philosopher's number 9 is outside")):
            with self.subTest(column=column, value=value[:20]):
                with open(path, "w", newline="", encoding="utf-8") as f:
                    w = csv.DictWriter(f, fieldnames=list(rows[0]))
                    w.writeheader()
                    w.writerows([dict(rows[0], **{column: value})] + rows[1:])
                rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
                self.assertEqual(rc, 2, text)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(f"{path} is damaged at line 2, a run of {rows[0]['label']}", err)
                self.assertIn(why, err)

    def test_links_planted_in_a_folder_are_replaced_never_written_through(self):
        bin_dir, root, folder = self.cut()
        target = os.path.join(tempfile.mkdtemp(), "precious")
        with open(target, "w", encoding="utf-8") as f:
            f.write("keep me\n")
        planted = ("plan.json.tmp", ".results.json.tmp", ".results.md.tmp", ".summary.csv.tmp", "COMPLETE",
                   "results.md", "chart.png")
        for name in planted:
            if os.path.lexists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))  # the partial report's
            os.symlink(target, os.path.join(folder, name))
        rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 0, text + err)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me\n")
        for name in ("COMPLETE", "results.md", "chart.png"):
            self.assertFalse(os.path.islink(os.path.join(folder, name)), name)

    def test_a_journal_or_plan_that_is_a_link_or_no_file_is_refused(self):
        for name, plant in (("runs.csv", "link"), ("plan.json", "link"), ("runs.csv", "fifo")):
            with self.subTest(name=name, plant=plant):
                bin_dir, root, folder = self.cut()
                path = os.path.join(folder, name)
                aside = os.path.join(tempfile.mkdtemp(), name)
                os.rename(path, aside)
                os.symlink(aside, path) if plant == "link" else os.mkfifo(path)
                rc, _, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
                self.assertEqual(rc, 2)
                self.assertIn(f"{path} is a link; the runner reads only the files themselves" if plant == "link"
                              else f"{path} is not a regular file", err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)


class Folders(unittest.TestCase):
    def test_out_is_a_folder_of_the_users_own_made_for_the_comparison(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        theirs = tempfile.mkdtemp()
        with open(os.path.join(theirs, "summary.csv"), "w", encoding="utf-8") as f:
            f.write("mine\n")
        linked = os.path.join(tempfile.mkdtemp(), "link")
        os.symlink(tempfile.mkdtemp(), linked)
        shared = tempfile.mkdtemp()
        os.chmod(shared, 0o777)
        cases = [(theirs, "holds files already; --out makes a folder of its own: give a new or empty one"),
                 (linked, "it is a link; give the folder itself"), (shared, "anyone may write in it")]
        if os.geteuid() == 0:
            other = tempfile.mkdtemp()
            os.chown(other, 65534, 65534)
            cases.append((other, "it belongs to another user"))
        for out, why in cases:
            with self.subTest(why):
                rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", out], bin_dir)
                self.assertEqual(rc, 2, text)
                self.assertIn(why, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
        with open(os.path.join(theirs, "summary.csv"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "mine\n")
        empty = tempfile.mkdtemp()
        rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", empty], bin_dir)
        self.assertEqual(rc, 0, err)

    def test_comparisons_started_in_the_same_second_get_folders_of_their_own(self):
        root = tempfile.mkdtemp()
        folders = {make_folder(None, root) for _ in range(5)}
        self.assertEqual(len(folders), 5)

    def test_relative_paths_mean_the_callers_folder(self):
        with mock.patch.dict(os.environ, {"FORKBENCH_CALLER_DIR": "/somewhere/else"}):
            args = parse(["compare", "--out", "mine", "--bin", "../b"])
            self.assertEqual((args.out, args.bin), ("/somewhere/else/mine", "/somewhere/b"))
            args = parse(["diff", "a", "/abs/b"])
            self.assertEqual((args.old, args.new), ("/somewhere/else/a", "/abs/b"))


class FoldersFromOthers(unittest.TestCase):
    """A result folder is opened once, its path walked without following
    another user's link, and written through that descriptor from then on."""

    def test_a_folder_moved_away_mid_run_and_replaced_by_a_link_keeps_every_file(self):
        # forkbench_bts's second run waits for its gate, opened once the folder is moved: the move is mid-run
        # however slow the machine.
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.2),
                            ("forkbench_bts", "gated", "bts", False, 5, 8000, 0.2)], free=1)
        out = os.path.join(tempfile.mkdtemp(), "run")
        target = tempfile.mkdtemp()
        proc = start_driver(["compare", "--runs", "3", "--no-fairness", "--out", out], bin_dir, tempfile.mkdtemp(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: os.path.lexists(os.path.join(out, ".lock")), "the comparison never took its folder", proc)
        moved = out + ".moved"
        os.rename(out, moved)
        os.symlink(target, out)
        open(os.path.join(bin_dir, "gate"), "w").close()
        _, err = proc.communicate(timeout=WATCHDOG)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(f"forkbench: warning: {out} was moved away while the comparison ran", err)
        self.assertEqual(os.listdir(target), [], "nothing reaches the link's target")
        for name in ("COMPLETE", "results.json", "results.md", "summary.csv", "chart.png", "plan.json"):
            self.assertTrue(os.path.isfile(os.path.join(moved, name)), name)
        self.assertEqual(len(runs_of(moved)), 6)

    def test_a_folder_resumed_through_a_link_of_ones_own_is_not_said_to_have_moved(self):
        bin_dir, root, folder = Resume.cut(self)
        link = os.path.join(tempfile.mkdtemp(), "latest")
        os.symlink(folder, link)
        rc, text, err, progress = compare(["compare", "--resume", link], bin_dir, root)
        self.assertEqual(rc, 0, text + err)
        self.assertFalse([line for line in progress if "was moved away" in line], progress)
        self.assertTrue(os.path.isfile(os.path.join(folder, "COMPLETE")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to plant another user's link and folder")
    def test_another_users_link_or_folder_on_the_way_is_refused_and_nothing_is_made(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        shared = tempfile.mkdtemp()
        os.chmod(shared, 0o1777)
        root_only = tempfile.mkdtemp()
        os.symlink(root_only, os.path.join(shared, "proj"))
        os.lchown(os.path.join(shared, "proj"), 65534, 65534)
        unsticky = tempfile.mkdtemp()
        os.chmod(unsticky, 0o777)
        for out, why in ((os.path.join(shared, "proj", "run1"), "proj on its way is a link that another user made"),
                         (os.path.join(unsticky, "run1"), "anyone may write in and move things out of (not sticky)")):
            with self.subTest(out):
                rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", out], bin_dir)
                self.assertEqual(rc, 2, text)
                self.assertIn(why, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertEqual(os.listdir(root_only), [])
        self.assertEqual(os.listdir(unsticky), [])
        # A link of one's own is followed, as before.
        mine = os.path.join(tempfile.mkdtemp(), "mine")
        os.symlink(tempfile.mkdtemp(), mine)
        rc, _, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", os.path.join(mine, "run")],
                                bin_dir)
        self.assertEqual(rc, 0, err)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to give a folder to another user")
    def test_a_resume_of_another_users_folder_is_refused(self):
        bin_dir, root, folder = Resume.cut(self)
        for dirpath, _, names in os.walk(folder):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in names]:
                os.lchown(name, 65534, 65534)
        before = runs_of(folder)
        rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 2, text)
        self.assertIn(f"cannot write into {folder}: it belongs to another user", err)
        self.assertEqual(runs_of(folder), before)

    def test_a_fifo_in_place_of_the_journal_is_refused_not_waited_on(self):
        folder = tempfile.mkdtemp()
        os.mkfifo(os.path.join(folder, "runs.csv"))
        ended = []

        def journal():
            try:
                Journal(folder)
            except RunnerError as e:
                ended.append(str(e))
        t = threading.Thread(target=journal, daemon=True)
        t.start()
        t.join(10)
        self.assertFalse(t.is_alive(), "opening the journal waited on a FIFO")
        self.assertEqual(len(ended), 1)
        self.assertIn("not a regular file", ended[0])
        with self.assertRaises(OSError):
            os.close(writing.open_append(os.path.join(folder, "runs.csv")))

    def test_a_plan_nested_deep_is_refused_in_one_line_before_any_run(self):
        bin_dir, root, folder = Resume.cut(self)
        with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
            plan = json.load(f)
        before = len(runs_of(folder))
        for where in ("header", "options"):
            with self.subTest(where):
                nested = "[" * 980 + "]" * 980
                text = json.dumps(dict(plan, **{where: "NESTED"}) if where == "options" else
                                  dict(plan, header=dict(plan["header"], deep="NESTED")))
                with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
                    f.write(text.replace('"NESTED"', nested))
                rc, out, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
                self.assertEqual(rc, 2, out)
                self.assertIn("plan.json: it is nested too deep", err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertEqual(len(runs_of(folder)), before)

    def test_a_resumed_header_keeps_only_values_a_header_holds(self):
        bin_dir, root, folder = Resume.cut(self)
        with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
            plan = json.load(f)
        plan["header"].update(planted={"a": {"b": {"c": 1}}}, listed=[1, 2], cpu="\x1b[31mred")
        with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
            json.dump(plan, f)
        rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 0, err)
        header = results_of(folder)["header"]
        self.assertNotIn("listed", header)
        self.assertEqual(header["planted"], {}, "a record's own records are not kept")
        self.assertNotIn("\x1b", json.dumps(header) + text)


class WriteFailures(unittest.TestCase):
    def test_a_refused_report_is_one_line_and_the_table_and_journal_stay(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")

        def full(*args, **kwargs):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        with mock.patch.object(export, "write_results", full):
            rc, text, err, progress = compare(["compare", "--runs", "2", "--no-fairness", "--out", out], bin_dir,
                                              tempfile.mkdtemp())
        self.assertEqual(rc, 1)
        self.assertIn("forkbench_cs", text, "the table is still printed")
        errors = [l for l in progress if "cannot write the report" in l]
        self.assertEqual(len(errors), 1)
        self.assertIn(out, errors[0])
        self.assertIn("the disk is full", errors[0])
        self.assertEqual(len(runs_of(out)), 2)

    def test_a_refused_journal_stops_with_what_it_holds(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        from tools.runner.measuring import journal
        real = journal.Journal.append
        calls = []

        def refuse_second(self, run):
            calls.append(run)
            if len(calls) == 2:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            real(self, run)
        with mock.patch.object(journal.Journal, "append", refuse_second):
            rc, text, err, progress = compare(["compare", "--runs", "3", "--no-fairness", "--out", out], bin_dir,
                                              tempfile.mkdtemp())
        self.assertEqual(rc, 1)
        self.assertEqual(len(calls), 2, "no run is made once the journal refuses")
        self.assertEqual(len(runs_of(out)), 1)
        self.assertTrue(any("the disk is full" in l and "--resume" in l for l in progress), progress)
        self.assertIn("PARTIAL", text)


class ClockSteps(unittest.TestCase):
    def test_a_run_during_a_clock_step_is_made_again_and_not_counted(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        calls = []

        def stepping_clock():
            calls.append(1)
            # Steps once, during the first run: after the three reads before it.
            return time.time() + (10.0 if len(calls) > 3 else 0.0)
        with mock.patch.object(execute, "wall_clock", stepping_clock):
            rc, text, err, progress = compare(["compare", "--runs", "2", "--no-fairness", "--out", out], bin_dir,
                                              tempfile.mkdtemp())
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(len(runs_of(out)), 2)
        self.assertTrue(all(r["valid"] == "True" for r in runs_of(out)))
        self.assertEqual(results_of(out)["header"]["clock_step_repeats"], 1)
        self.assertTrue(any("clock moved" in l for l in progress))
        self.assertIn("1 run was made again", text)


if __name__ == "__main__":
    unittest.main()
