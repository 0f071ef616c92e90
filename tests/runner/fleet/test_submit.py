"""fleet submit: bad input refused in one line before Slurm is asked, the
time limit, the batch script and its options as Slurm gets them, and each
job named and recorded."""

import json
import os
import tempfile
import unittest
from unittest import mock

from tests.runner.fakes import compare
from tests.runner.fleet.folders import fake_bin
from tests.runner.fleet.stand_in import StandInSlurm


class BadInput(unittest.TestCase):
    """Refused in one line before Slurm is asked."""

    def test_each_is_one_line(self):
        taken = tempfile.mkdtemp()
        with open(os.path.join(taken, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("mine\n")
        shared = tempfile.mkdtemp()
        os.chmod(shared, 0o775)  # its group could put a record of theirs in place of the fleet's
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        cases = ((["--nodes", "2", "--out", shared], "its group may write in it; chmod g-w it"),
                 (["--nodes", "2", "--out", out, "--resume", "x"], "a fleet takes no --resume"),
                 (["--nodes", "2", "--out", out, "--import", "x"], "a fleet takes no --import"),
                 (["--nodes", "2", "--out", out, "--beside-others"], "a fleet takes no --beside-others"),
                 (["--nodes", "2", "--out", out, "--runs", "5"], "with --runs, give the fleet a --time"),
                 (["--out", out], "give the nodes: --nodes N"),
                 (["--nodes", "1", "--out", out, "--budget", "1m"], "a fleet brings two or more comparisons together"),
                 (["--nodes", "2", "--out", taken], "holds files already"),
                 (["--nodes", "2", "--nodelist", "n1", "--out", out], "not allowed with argument"),
                 (["--nodelist", "n[1-2];reboot", "--out", out, "--budget", "1m"], "is no list of node names"),
                 (["--nodes", "2", "--out", out, "--budget", "-5m"], "--budget"))
        for argv, why in cases:
            with self.subTest(why):
                rc, _, err, _ = compare(["fleet", "submit", *argv], None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)
                self.assertFalse(os.path.exists(out))

    def test_the_time_limit_holds_a_build_only_where_the_nodes_build(self):
        from tools.runner.fleet.submit import check_compare, time_limit
        from tools.runner.fleet.slurm import WARNING, warning
        self.assertEqual(time_limit(check_compare(["--budget", "10m"]), 2), 2 * 750 + 20 * 60 + WARNING)
        self.assertEqual(time_limit(check_compare(["--budget", "10m", "--bin", fake_bin(), "--no-build"]), 2),
                         2 * 750 + 5 * 60 + WARNING)
        self.assertEqual(time_limit(check_compare(["--runs", "3"]), 1, given=600), 600)
        self.assertEqual((warning(3600), warning(180)), (300, 36), "a fifth of a short limit")

    def test_without_slurm_the_line_says_where_to_run_it(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        with mock.patch.dict(os.environ, {"PATH": tempfile.mkdtemp()}):
            rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m"], None)
        self.assertEqual(rc, 2)
        self.assertIn("Slurm's sbatch is not on the PATH: run this on the cluster's login node", err)
        rc, _, err, _ = compare(["fleet", "status", tempfile.mkdtemp()], None)
        self.assertEqual(rc, 2)
        self.assertIn("is not a fleet's folder", err)
        for action in ("status", "cancel", "resubmit"):
            rc, _, err, _ = compare(["fleet", action, "/nonexistent/fleet"], None)
            self.assertEqual(rc, 2)
            self.assertIn("/nonexistent/fleet does not exist", err)


class Submit(StandInSlurm):
    """What submit hands to Slurm, and what it keeps."""

    def test_where_no_slurm_answers_the_line_names_the_local_one(self):
        for words in ("sbatch: error: Could not establish a configuration source",
                      "sbatch: error: Batch job submission failed: Unable to contact slurm controller (connect failure)"):
            with self.subTest(words):
                with open(os.path.join(self.tools, "sbatch"), "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\necho '{words}' >&2\nexit 1\n")
                out = os.path.join(tempfile.mkdtemp(), "fleet")
                rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m"], None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn("./forkbench fleet local start", err)
                self.assertFalse(os.path.exists(out))

    def test_a_control_character_in_the_folder_is_refused_and_a_plain_one_quoted_in_the_script(self):
        parent = tempfile.mkdtemp()
        evil = os.path.join(parent, "x\ntouch /tmp/forkbench-pwned\n#")
        rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", evil, "--budget", "1m"], None)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn("holds a control character or a quote, which a batch script cannot name safely", err)
        self.assertEqual(self.calls(), [])
        self.assertEqual(os.listdir(parent), [])
        spaced = os.path.join(parent, "my fleet")
        rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", spaced, "--budget", "1m"], None)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(spaced, "fleet.sbatch"), encoding="utf-8") as f:
            script = f.read()
        self.assertIn(f'#SBATCH --output="{spaced}/slurm-%j.out"', script)
        directives = [line for line in script.splitlines() if line.startswith("#SBATCH")]
        lines = script.splitlines()
        first = lines.index(directives[0])
        self.assertTrue(all(line.startswith("#") for line in lines[:first]))
        self.assertEqual(lines[first:first + len(directives)], directives, "every directive before any command")

    def test_the_fleets_own_options_are_its_own_wherever_they_stand_and_take_slurms_time_forms(self):
        for time_given, directive in (("600", "--time=10:00:00"), ("1:30:00", "--time=1:30:00"),
                                      ("1-00:00:00", "--time=24:00:00"), ("45m", "--time=0:45:00")):
            with self.subTest(time=time_given):
                out = os.path.join(tempfile.mkdtemp(), "fleet")
                rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--budget", "1m", "--out", out,
                                         "--only", "forkbench_cs*", "--time", time_given, "--partition", "main"],
                                        None)
                self.assertEqual(rc, 0, err)
                with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
                    script = f.read()
                self.assertIn(f"#SBATCH {directive}", script)
                self.assertIn("#SBATCH --partition=main", script)
                with open(os.path.join(out, "fleet.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["compare"], ["--budget", "1m", "--only", "forkbench_cs*"],
                                     "nothing of the fleet's reaches the nodes' compare")

    def test_a_time_limit_shorter_than_the_budget_needs_is_warned_of(self):
        for time_given, warned in (("5", "warning: --time 0:05:00 is shorter than the 0:38:00 (h:mm:ss) the budget, "
                                         "the build and a margin take"), ("1h", None)):
            with self.subTest(time=time_given):
                out = os.path.join(tempfile.mkdtemp(), "fleet")
                rc, _, err, progress = compare(["fleet", "submit", "--nodes", "2", "--budget", "10m", "--out", out,
                                                "--time", time_given], None)
                self.assertEqual(rc, 0, err)
                if warned:
                    self.assertIn(warned, "\n".join(progress))
                else:
                    self.assertNotIn("warning", "\n".join(progress))

    def test_no_option_is_taken_by_an_abbreviation(self):
        for argv, why in ((["compare", "--bud", "5m"], "unrecognized arguments: --bud"),
                          (["fleet", "submit", "--nodes", "2", "--out", "x", "--tim", "5m"],
                           "unrecognized arguments: --tim")):
            with self.subTest(argv[-2]):
                rc, _, err, _ = compare(argv, None)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)
        self.assertEqual(self.calls(), [])

    def test_site_options_and_commands_are_kept_in_the_script_and_checked_by_slurm_first(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m",
                                 "--sbatch=--qos=high", "--sbatch", "mem=8G",
                                 "--before", 'module load python/3.11 && export X="a b"'], None)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
            script = f.read().splitlines()
        self.assertIn("#SBATCH --qos=high", script)
        self.assertIn("#SBATCH --mem=8G", script)
        before = script.index('module load python/3.11 && export X="a b"')
        self.assertLess(before, next(i for i, l in enumerate(script) if l.startswith("srun ")))
        self.assertGreater(before, max(i for i, l in enumerate(script) if l.startswith("#SBATCH")))
        check = next(c for c in self.calls() if c.startswith("sbatch --hold"))
        self.assertIn("--qos=high --mem=8G", check, "Slurm judges them before anything is written")
        for argv, why in ((["--sbatch=--time=5"], "the fleet sets --time itself (give the fleet's own --time)"),
                          (["--sbatch=--output=/tmp/x"], "the fleet sets --output itself"),
                          (["--sbatch=--no-requeue"], "is refused: a requeued or preempted node goes on from its "
                                                      "journal"),
                          (["--sbatch=--time-min=10"], "is refused: a job started with less than its --time"),
                          (["--sbatch", "qos=high; rm -rf ~"], "is no sbatch option"),
                          (["--sbatch=--mail-user=\"x\""], "is no sbatch option"),
                          (["--before", "module load a\nmodule load b"], "is not one line of a shell script")):
            with self.subTest(argv=argv):
                elsewhere = os.path.join(tempfile.mkdtemp(), "fleet")
                rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", elsewhere, "--budget", "1m",
                                         *argv], None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)
                self.assertFalse(os.path.exists(elsewhere))

    def test_each_node_writes_its_words_into_a_file_of_its_own_and_the_script_notes_its_end(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m"], None)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
            script = f.read()
        self.assertIn(f'#SBATCH --output="{out}/slurm-%j.out"', script)
        self.assertIn('echo "$ended" > "$fleet/nodes/job-$SLURM_JOB_ID.end"', script)
        self.assertTrue(script.rstrip().endswith('exit "$ended"'), "the job ends as its node's step did")

    def test_each_job_is_named_by_the_fleets_id_and_recorded_with_its_cluster_and_submit_time(self):
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("Configuration data as of 2027-01-04T02:00:00\nClusterName             = alpha\n")
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write("".join(f"JobId={n} JobName=x SubmitTime=2027-01-04T02:00:0{n - 41}\n" for n in (42, 43, 44, 45)))
        fleets = []
        for _ in range(2):
            out = os.path.join(tempfile.mkdtemp(), "fleet")
            rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m"], None)
            self.assertEqual(rc, 0, err)
            with open(os.path.join(out, "fleet.json"), encoding="utf-8") as f:
                fleets.append(json.load(f))
            os.remove(self.counter)  # the next fleet's jobs by the same numbers
        first, second = fleets
        self.assertRegex(first["id"], r"^[0-9a-f]{12}$")
        self.assertNotEqual(first["id"], second["id"], "each fleet's jobs told apart in squeue")
        # Two held stand-ins first (Slurm judges the job, then on the very nodes picked): the nodes' jobs after.
        self.assertEqual((first["cluster"], first["jobs"]), ("alpha", ["44", "45"]))
        self.assertEqual(first["submit_times"], {"44": "2027-01-04T02:00:03", "45": "2027-01-04T02:00:04"})
        for n in (44, 45):
            with open(os.path.join(self.tools, f"script-{n}"), encoding="utf-8") as f:
                self.assertIn(f"#SBATCH --job-name=forkbench-fleet-{second['id']}\n", f.read())


if __name__ == "__main__":
    unittest.main()
