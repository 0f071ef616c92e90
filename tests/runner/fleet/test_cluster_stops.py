"""./forkbench fleet on a real Slurm, a cluster of two node daemons on this
machine, with fleets that stop short: at the time limit's warning, by a
cancel (and a controller that does not answer meanwhile), at a site's
set-up line that fails, or refused by Slurm before anything is written."""

import os
import signal
import tempfile
import unittest

from tests.runner.fleet.cluster import WHY_NO_CLUSTER, OnTwoNodes
from tests.runner.fleet.folders import counted_runs, fake_bin


@unittest.skipIf(WHY_NO_CLUSTER, WHY_NO_CLUSTER)
class FleetStops(OnTwoNodes, unittest.TestCase):
    """Fleets stopped before their comparisons end, each saying why and keeping what it made."""

    def test_nodes_warned_before_the_time_limit_stop_and_say_that_resubmit_goes_on(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        # Runs for far longer than 3 minutes; Slurm warns 36 s before the limit (up to a minute early).
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "3m", "--out", out, "--runs", "1000",
                              "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
            self.assertIn("#SBATCH --signal=TERM@36\n", f.read())
        final = self.wait_for(out, lambda text: self.ended(text)
                              and text.count("stopped at Slurm's warning 36 s before the job's time limit") == 2)[-1]
        self.assertIn(f"./forkbench fleet resubmit {out}' goes on from them", final)
        self.assertNotIn("TIMEOUT", final, "each node stopped and wrote its report within the job")
        for node in ("n1", "n2"):
            self.assertGreater(len(counted_runs(os.path.join(out, node))), 20, "its runs are kept")
            self.assertTrue(os.path.exists(os.path.join(out, node, "results.json")), "and reported")
        # Submitted again in a longer limit, each node's job has it, and its warning.
        proc = self.forkbench("fleet", "resubmit", out, "--time", "20m")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.addCleanup(self.forkbench, "fleet", "cancel", out)
        for node in ("n1", "n2"):
            job = self.cluster.run("scontrol", "show", "job", "-o", self.job_of(out, node)).stdout
            self.assertIn("TimeLimit=00:20:00", job)

    def test_a_cancelled_fleet_keeps_its_runs_and_says_so(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out, "--runs", "400",
                              "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.wait_for(out, lambda text: text.count("running;") == 2 and all(
            os.path.exists(os.path.join(out, n, "runs.csv")) and len(counted_runs(os.path.join(out, n))) >= 2
            for n in ("n1", "n2")))
        # A controller that does not answer for a while: nothing has ended, and nothing is cancelled.
        controller = self.cluster.pids["slurmctld"]
        os.kill(controller, signal.SIGSTOP)
        try:
            silent = self.forkbench("fleet", "status", out)
            refused = self.forkbench("fleet", "cancel", out)
        finally:
            os.kill(controller, signal.SIGCONT)
        self.assertEqual(silent.returncode, 3, silent.stdout + silent.stderr)
        for node in ("n1", "n2"):
            self.assertRegex(silent.stdout, rf"{node} +running \(as its note says; Slurm did not answer\);.*"
                                            r"\[job \d+: Slurm did not answer")
        self.assertNotIn("ended", silent.stdout)
        self.assertEqual(refused.returncode, 2, refused.stdout)
        self.assertIn("nothing was cancelled; cancel again once Slurm answers", refused.stderr)
        proc = self.forkbench("fleet", "cancel", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"jobs \d+, \d+ cancelled; each node keeps the runs it finished")
        final = self.wait_for(out, lambda text: text.count("CANCELLED") == 2 and text.count(" stopped: ") == 2)[-1]
        self.assertIn("across: not yet made", final)
        for node in ("n1", "n2"):
            self.assertGreaterEqual(len(counted_runs(os.path.join(out, node))), 2, "its runs are kept")

    def test_a_site_set_up_line_that_fails_stops_the_job_and_the_node_says_which(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out, "--runs", "2",
                              "--before", "export FORKBENCH_SITE=1  # a comment ends no check", "--before",
                              "module load python/3.11", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        final = self.wait_for(out, lambda text: self.ended(text) and text.count(" failed: ") == 2)[-1]
        for node in ("n1", "n2"):
            self.assertRegex(final, rf"{node} +failed: its set-up line 2 \('module load python/3.11'\) failed with "
                                    r"exit status 127, so the job stopped .*; no comparison made \[job \d+ FAILED\]")
            self.assertFalse(os.path.exists(os.path.join(out, node)), "nothing measured")
        proc = self.forkbench("fleet", "status", out)
        self.assertEqual(proc.returncode, 1, "a failed fleet's status fails")

    def test_what_slurm_refuses_is_said_in_its_words_before_anything_is_written(self):
        for options, why in ((["--partition", "nosuch"], "invalid partition"),
                             (["--constraint", "gpu"], "invalid feature"),
                             (["--nodelist", "n9"], "Invalid node name")):
            with self.subTest(why):
                out = os.path.join(tempfile.mkdtemp(), "fleet")
                proc = self.forkbench("fleet", "submit", *(["--nodes", "2"] if "--nodelist" not in options else []),
                                      *options, "--out", out, "--budget", "1m", "--bin", fake_bin())
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                self.assertIn("Slurm refuses the fleet's job:", proc.stderr)
                self.assertIn(why.lower(), proc.stderr.lower())
                self.assertFalse(os.path.exists(out), "nothing written")
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
