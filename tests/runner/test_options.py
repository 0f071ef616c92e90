"""The options of a measuring command: one record, its defaults the command
line's, kept in plan.json and read back from it, older plans upgraded and
damaged ones refused in one line."""

import argparse
import dataclasses
import os
import re
import subprocess
import tempfile
import unittest

from tools.runner import RunnerError
from tools.runner.args import parse
from tools.runner.option_values import duration
from tools.runner.options import DEFAULTS, VERSION, Options
from tests.runner.fakes import REPO, WATCHDOG, compare, load, make_bin, runs_of

# What the runner kept in plan.json before the options were a record: the
# command line's namespace as it was, and (before it waited for quiet) none
# of the waiting options.
BEFORE_WAITING = {"command": "compare", "only": ["forkbench_cs*"], "runs": 2, "budget": 900.0, "warmup": 0,
                  "timeout": 600.0, "out": "/r/X", "arch": "x86_64", "bin": None, "no_build": False,
                  "with_std": False, "cpus": "0-1", "baseline": None, "fairness": True, "list": False,
                  "import_source": None}
WITH_WAITING = dict(BEFORE_WAITING, quiet_below=0.2, wait_limit=12.0, as_it_comes=False, beside_others=False)


class Record(unittest.TestCase):
    def test_the_command_lines_defaults_are_the_records(self):
        for command in ("compare", "scale"):
            with self.subTest(command=command):
                parsed = Options.of(parse([command]))
                self.assertEqual(dataclasses.replace(parsed, command="compare"), DEFAULTS)

    def test_a_plan_gives_back_the_options_it_was_begun_with(self):
        begun = Options.of(parse(["scale", "--only", "forkbench_bts*", "--budget", "5m", "--cpus-steps", "1,2",
                                  "--quiet-below", "20", "--wait-limit", "5", "--arch", "both"]))
        record = begun.to_plan()
        self.assertEqual(record["version"], VERSION)
        self.assertNotIn("resume", record, "a resume names its folder itself")
        self.assertEqual(Options.from_plan(record, "plan.json"), begun)

    def test_older_plans_are_upgraded(self):
        cases = [
            ("before the runner waited: goes on as it began, as the runs come", BEFORE_WAITING,
             {"as_it_comes": True, "quiet_below": DEFAULTS.quiet_below, "wait_limit": DEFAULTS.wait_limit}),
            ("a namespace with the waiting options keeps them", WITH_WAITING,
             {"as_it_comes": False, "quiet_below": 0.2, "wait_limit": 12.0}),
            ("a scale run's namespace, without compare's options", {"command": "scale", "cpus_steps": "1,4",
                                                                    "runs": 3},
             {"command": "scale", "cpus_steps": "1,4", "runs": 3, "fairness": DEFAULTS.fairness,
              "as_it_comes": True}),
        ]
        for what, record, expected in cases:
            with self.subTest(what):
                options = Options.from_plan(record, "plan.json")
                for name, value in expected.items():
                    self.assertEqual(getattr(options, name), value, name)
                self.assertEqual(options.only, record.get("only", []))

    def test_a_damaged_value_is_refused_in_one_line_naming_the_plan_and_the_option(self):
        cases = [("budget", "15m"), ("budget", float("nan")), ("budget", -5.0), ("timeout", float("inf")),
                 ("runs", 0), ("runs", 2.5), ("runs", True), ("warmup", -1), ("quiet_below", 10),
                 ("only", "forkbench*"), ("only", [3]), ("fairness", "yes"), ("arch", 64), ("cpus", ["0"]),
                 ("kinds", "mcs"), ("kinds", ["mcs", "Ticket"]), ("kinds", [None]), ("with_references", 1)]
        for name, value in cases:
            with self.subTest(option=name, value=value):
                with self.assertRaises(RunnerError) as caught:
                    Options.from_plan(dict(WITH_WAITING, version=VERSION, **{name: value}), "/r/X/plan.json")
                message = str(caught.exception)
                self.assertIn("/r/X/plan.json", message)
                self.assertIn(name, message)
                self.assertNotIn("\n", message)
        with self.assertRaises(RunnerError):
            Options.from_plan(["compare"], "/r/X/plan.json")

    def test_a_plan_that_asked_for_std_goes_on_with_std_alone(self):
        for version in (1, 2):
            for asked, kinds in ((True, ["std"]), (False, [])):
                with self.subTest(version=version, with_std=asked):
                    options = Options.from_plan(dict(WITH_WAITING, version=version, with_std=asked), "plan.json")
                    self.assertEqual(options.kinds, kinds)
                    self.assertFalse(options.with_references, "not the references the build has since")
        with self.assertRaises(RunnerError) as caught:
            Options.from_plan(dict(WITH_WAITING, version=2, with_std="yes"), "/r/X/plan.json")
        self.assertIn("with_references", str(caught.exception))

    def test_a_plan_of_no_known_version_is_refused_in_one_short_line(self):
        cases = [({"version": "3"}, "its version is '3'"), ({"version": None}, "its version is None"),
                 ({"version": 2.5}, "its version is 2.5"), ({"version": 0}, "its version is 0"),
                 ({"version": VERSION + 1}, "made by a newer runner"),
                 ({"version": VERSION, "kinds": ["ticket"] * 100000 + ["Bad"]}, "its option kinds is ['ticket'"),
                 ({"version": VERSION, "only": "\x1b[2J" * 5000}, "its option only is '\\x1b[2J")]
        for change, said in cases:
            with self.subTest(change=str(change)[:40]):
                with self.assertRaises(RunnerError) as caught:
                    Options.from_plan(dict(WITH_WAITING, **change), "/r/X/plan.json")
                message = str(caught.exception)
                self.assertIn(said, message)
                self.assertIn("/r/X/plan.json", message)
                self.assertLess(len(message), 300, "one line a terminal can show")
                self.assertNotIn("\x1b", message)

    def test_options_a_plan_does_not_know_are_left_alone(self):
        options = Options.from_plan(dict(WITH_WAITING, version=VERSION, flavour="mint"), "plan.json")
        self.assertFalse(hasattr(options, "flavour"))



class Mistyped(unittest.TestCase):
    """Values a hurried user mistypes, answered in one line before any work."""

    def test_a_list_naming_a_value_twice_is_refused_in_one_line(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        cases = ((["scale", "--cpus-steps", "1,1"], "--cpus-steps names 1 processors twice (1,1)"),
                 (["scale", "--cpus-steps", f"{len(os.sched_getaffinity(0))},all"], "processors twice"),
                 (["compare", "--arch", "x86_64,x86_64"], "--arch names x86_64 twice"),
                 (["compare", "--arch", "both,i686"], "twice"),
                 (["compare", "--cpus", "0,0"], "--cpus names processor 0 twice (0,0)"))
        for argv, why in cases:
            with self.subTest(" ".join(argv)):
                root = tempfile.mkdtemp()
                rc, text, err, progress = compare([*argv, "--runs", "1"], bin_dir, root)
                self.assertEqual(rc, 2, text + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)
                self.assertEqual((os.listdir(root), progress), ([], []), "nothing was begun")

    def test_a_duration_refused_suggests_only_durations_that_are_taken(self):
        for text in ("6", "1.5", "0", "0.0", "-2"):
            with self.subTest(text):
                with self.assertRaises(argparse.ArgumentTypeError) as refused:
                    duration(text)
                for suggested in re.findall(r"(\S+[smh])(?:,| or)", str(refused.exception)):
                    self.assertGreater(duration(suggested), 0, f"{refused.exception} suggests {suggested}")

    def test_the_entry_point_answers_a_mistyped_command_as_a_usage_error(self):
        for argv, why in ((["compre"], "unknown command 'compre'"), (["test", "--fast"], "takes no arguments")):
            with self.subTest(argv[0]):
                proc = subprocess.run([os.path.join(REPO, "forkbench"), *argv], capture_output=True, text=True,
                                      timeout=WATCHDOG, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                self.assertIn(why, proc.stderr)

class NoOptionIgnored(unittest.TestCase):
    """An option that another given with it would leave without effect is
    refused in one line naming it, before any work; one that is honoured
    goes ahead."""

    @classmethod
    def setUpClass(cls):
        cls.bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                                ("forkbench_yield", "good", "count", True, 5, 8000, 0.05)])
        cls.folder = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", cls.folder], cls.bin_dir)
        assert rc == 0, text + err

    def test_each_ignored_option_is_refused_naming_it(self):
        resume = ["compare", "--resume", self.folder]
        cases = ((resume + ["--only", "forkbench_yield", "--runs", "7"], "--resume", "--only"),
                 (resume + ["--arch", "i686"], "--resume", "--arch"),
                 (resume + ["--runs", "3", "--until", "effects"], "--resume", "--until"),
                 (resume + ["--no-fairness"], "--resume", "--no-fairness"),
                 (["scale", "--resume", self.folder, "--cpus-steps", "1"], "--resume", "--cpus-steps"),
                 (["compare", "--until", "effects", "--runs", "2"], "--runs", "--until"),
                 (["compare", "--runs", "2", "--budget", "5m"], "--runs", "--budget"),
                 (["compare", "--list", "--runs", "2"], "--list", "--runs"),
                 (["compare", "--import", self.folder, "--only", "forkbench_cs"], "--import", "--only"),
                 (["compare", "--as-it-comes", "--quiet-below", "20"], "--as-it-comes", "--quiet-below"),
                 (["scale", "--as-it-comes", "--runs", "1", "--wait-limit", "5"], "--as-it-comes", "--wait-limit"))
        for argv, taker, ignored in cases:
            with self.subTest(" ".join(argv)):
                root = tempfile.mkdtemp()
                rc, text, err, progress = compare(argv, self.bin_dir, root)
                self.assertEqual(rc, 2, text + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertRegex(err, rf"^forkbench: {taker} .*; leave out {ignored} ")
                self.assertEqual((os.listdir(root), progress), ([], []), "nothing was begun")

    def test_what_a_resume_takes_is_honoured(self):
        rc, text, err, _ = compare(["compare", "--resume", self.folder, "--runs", "2", "--beside-others",
                                    "--no-build"], self.bin_dir)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(load(self.folder)["header"]["machine_lock"].split(":")[0], "none")
        self.assertEqual(len(runs_of(self.folder)), 4)


if __name__ == "__main__":
    unittest.main()
