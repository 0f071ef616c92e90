"""./forkbench fleet local: a user without a cluster tries a fleet in two
commands, and stops it with nothing left; a cluster restarted, whose jobs
have an old fleet's numbers, is not read as the old fleet's."""

import json
import os
import tempfile
import unittest

from tools.runner.fleet.slurm import local_cluster
from tests.runner.fleet.cluster import WHY_NO_CLUSTER, user_of_a_local_cluster, wait_while_moving
from tests.runner.fleet.folders import fake_bin


@unittest.skipIf(WHY_NO_CLUSTER, WHY_NO_CLUSTER)
class LocalClusterCommand(unittest.TestCase):
    """./forkbench fleet local: a user without a cluster tries a fleet in two commands, and stops it."""

    def test_start_a_fleet_on_it_without_naming_it_then_stop_with_nothing_left(self):
        root, forkbench = user_of_a_local_cluster()
        started = forkbench("fleet", "local", "start")
        try:
            self.assertEqual(started.returncode, 0, started.stderr)
            self.assertIn("a Slurm of 2 nodes (n1 fast, n2 slow) runs on this machine", started.stdout)
            self.assertIn("runs already", forkbench("fleet", "local", "start").stdout)
            self.assertIn("n1 idle n2 idle", forkbench("fleet", "local", "status").stdout)
            out = os.path.join(tempfile.mkdtemp(), "fleet")
            proc = forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out, "--runs", "2",
                             "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("on 2 nodes (n1, n2 idle) of the local cluster", proc.stdout)
            status = wait_while_moving(lambda: forkbench("fleet", "status", out).stdout,
                                       lambda text: "across: " + out in text, "the fleet never got there")[-1]
            self.assertRegex(status, r"n1 +done")
            self.assertRegex(status, r"n2 +done")
            pids = dict(local_cluster.LocalCluster.read(root).pids)
        finally:
            stopped = forkbench("fleet", "local", "stop")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertIn("the local cluster is stopped", stopped.stdout)
        self.assertEqual([n for n, pid in pids.items() if local_cluster._alive(pid, n)], [], "every daemon ended")
        self.assertFalse(os.path.exists(root))
        self.assertIn("no local cluster runs", forkbench("fleet", "local", "status").stdout)

    def test_an_old_fleets_jobs_are_not_read_in_a_restarted_cluster_whose_jobs_have_their_numbers(self):
        root, forkbench = user_of_a_local_cluster()

        def status_until(folder, ready):
            def look():
                proc = forkbench("fleet", "status", folder)
                # Running (3) or done (0): neither fleet fails, nor reads the other's jobs as its own.
                self.assertIn(proc.returncode, (0, 3), proc.stdout + proc.stderr)
                return proc.returncode, proc.stdout
            self.last_code, text = wait_while_moving(look, lambda seen: ready(seen[1]), "the fleet never got there")[-1]
            return text

        def jobs(folder):
            with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
                return json.load(f)["jobs"]
        try:
            for fleet, runs in (("old", "2"), ("new", "1000")):
                started = forkbench("fleet", "local", "start")
                self.assertEqual(started.returncode, 0, started.stderr)
                out = os.path.join(tempfile.mkdtemp(), fleet)
                proc = forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out, "--runs", runs,
                                 "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                if fleet == "old":
                    old = out
                    # Each job's script ran to its end: it wrote how it ended, after across.
                    status_until(old, lambda text: "across: " + old in text and all(
                        os.path.exists(os.path.join(old, "nodes", f"job-{j}.end")) for j in jobs(old)))
                    stopped = forkbench("fleet", "local", "stop")
                    self.assertEqual(stopped.returncode, 0, stopped.stderr)
            new = out
            self.assertEqual(jobs(new), jobs(old), "the new cluster's jobs have the old fleet's numbers")
            status_until(new, lambda text: text.count("RUNNING") == 2)
            text = status_until(old, lambda text: True)
            self.assertEqual(self.last_code, 0, "the old fleet is done, whatever runs by its jobs' numbers now")
            self.assertNotIn("RUNNING", text)
            for node in ("n1", "n2"):
                self.assertRegex(text, rf"{node} +done; 8 of 8 runs.*\[job \d+ ended: its script ran to its end")
            self.assertIn("nothing it says of jobs by these ids is the fleet's", text)
            proc = forkbench("fleet", "cancel", old)
            self.assertEqual(proc.returncode, 2, proc.stdout)
            self.assertIn("nothing of", proc.stderr)
            self.assertEqual(forkbench("fleet", "status", new).stdout.count("RUNNING"), 2, "the new fleet runs on")
        finally:
            stopped = forkbench("fleet", "local", "stop")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    unittest.main()
