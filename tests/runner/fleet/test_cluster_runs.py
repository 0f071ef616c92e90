"""./forkbench fleet on a real Slurm, a cluster of two node daemons on this
machine (its own configuration, ports, spool and logs in a temporary
folder), with fleets of the runner's fake programs that run to their end: a
node waiting behind another job, a requeue in the middle of the runs, a
node that fails and is resubmitted, and a drained node."""

import collections
import json
import os
import re
import tempfile
import unittest

from tests.runner.fleet.cluster import WHY_NO_CLUSTER, OnTwoNodes
from tests.runner.fleet.folders import counted_runs, fake_bin


@unittest.skipIf(WHY_NO_CLUSTER, WHY_NO_CLUSTER)
class FleetRuns(OnTwoNodes, unittest.TestCase):
    """Fleets that run to their end, each comparison once whatever befalls its node."""

    def test_a_fleet_of_two_nodes_ends_with_a_comparison_each_and_across(self):
        # One node busy at first, until its blocker is cancelled: its job waits, and says why, while the other's
        # runs and ends.
        blocker = self.cluster.run("sbatch", "--parsable", "--nodelist=n1", "--exclusive", "--wrap=sleep infinity",
                                   f"--output={self.cluster.root}/blocker.out")
        self.assertEqual(blocker.returncode, 0, blocker.stderr)
        self.addCleanup(self.cluster.run, "scancel", blocker.stdout.strip())
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out,
                              "--runs", "3", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(f"follow it with: ./forkbench fleet status {out}", proc.stdout)
        self.assertIn("a job a node", proc.stdout)
        with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
            script = f.read()
        self.assertIn("#SBATCH --exclusive", script)
        self.assertIn("#SBATCH --nodes=1", script)
        self.assertIn(f"sbatch --nodelist=NODE {out}/fleet.sbatch", script, "it says how to submit it by hand")
        # Slurm names the reason at its next scheduling pass; n1 may start only once the blocker is cancelled.
        alone = self.wait_for(out, lambda text: re.search(r"n2 +done;.*COMPLETED", text)
                              and re.search(r"n1 +waiting \[job \d+ PENDING \(Resources\)\]", text))[-1]
        self.assertIn("across: not yet made", alone)
        with open(os.path.join(out, f"slurm-{self.job_of(out, 'n2')}.out"), encoding="utf-8") as f:
            self.assertIn("across waits for n1: the last node to end makes it", f.read(), "its words in its own file")
        self.cluster.run("scancel", blocker.stdout.strip())
        seen = self.wait_for(out, lambda text: self.ended(text) and "across: " + out in text)
        self.assertTrue(any(re.search(r"n1 +running;.*RUNNING", text) for text in seen), seen)
        final = seen[-1]
        for node in ("n1", "n2"):
            self.assertRegex(final, rf"{node} +done; 12 of 12 runs")
            self.assertEqual(sorted(counted_runs(os.path.join(out, node))),
                             sorted((p, str(n)) for p in ("forkbench_cs", "forkbench_cs_nopad", "forkbench",
                                                           "forkbench_nopad") for n in range(1, 4)))
            self.assertTrue(os.path.exists(os.path.join(out, node, "COMPLETE")))
        with open(os.path.join(out, "across", "across.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(sorted(os.path.basename(p) for p in doc["folders"]), ["n1", "n2"])
        self.assertIn("padding vs none", [e["effect"] for e in doc["effects"]])

    def test_a_requeued_node_goes_on_from_its_journal_each_run_once(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodelist", "n[1-2]", "--time", "10m", "--out", out,
                              "--runs", "10", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        job = self.job_of(out, "n1")
        self.wait_for(out, lambda text: text.count("running;") == 2
                      and all(os.path.exists(os.path.join(out, n, "runs.csv"))
                              and len(counted_runs(os.path.join(out, n))) >= 6 for n in ("n1", "n2")))
        requeue = self.cluster.run("scontrol", "requeue", job)
        self.assertEqual(requeue.returncode, 0, requeue.stderr)
        # Past COMPLETING: Slurm takes a new start time only for a job that is pending again.
        stopped = self.wait_for(out, lambda text: "requeued 1 time" in text and ": stopped by SIGTERM" in text
                                and "PENDING" in text)[-1]
        # Stopped, and waiting to start again: the status says it waits.
        self.assertRegex(stopped, r"n1 +waiting to go on from its journal \(its job was requeued\): stopped by "
                                  r"SIGTERM .*its runs are kept.*PENDING")
        self.assertNotRegex(stopped, r"n2 +(stopped|waiting)", "a requeue of one node's job leaves the other running")
        cut = {n: counted_runs(os.path.join(out, n)) for n in ("n1", "n2")}
        # Slurm holds a requeued job a while before it may start again.
        self.cluster.run("scontrol", "update", f"jobid={job}", "StartTime=now")
        final = self.wait_for(out, lambda text: self.ended(text) and "across: " + out in text)[-1]
        for node in ("n1", "n2"):
            runs = counted_runs(os.path.join(out, node))
            self.assertEqual(runs[:len(cut[node])], cut[node], "the runs before the requeue stay")
            self.assertEqual(collections.Counter(runs).most_common(1)[0][1], 1, "no run made twice")
            self.assertEqual(len(runs), 40, "every planned run")
            self.assertRegex(final, rf"{node} +done; 40 of 40 runs.*COMPLETED")

    def test_a_node_that_fails_is_named_and_across_runs_on_the_rest(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--repeats", "2", "--time", "10m", "--out", out,
                              "--runs", "2", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(out, "n2-2"), "w", encoding="utf-8") as f:
            f.write("in the way of n2's second comparison\n")
        # What a script waits for: every job ended, one comparison failed.
        waited = self.forkbench("fleet", "status", "--wait", "--json", out)
        self.assertEqual(waited.returncode, 1, waited.stderr)
        view = json.loads(waited.stdout)
        self.assertEqual((view["state"], view["across"]), ("failed", os.path.join(out, "across", "across.md")))
        self.assertEqual({e["comparison"]: e["state"] for e in view["comparisons"]},
                         {"n1-1": "done", "n1-2": "done", "n2-1": "done", "n2-2": "failed"})
        self.assertEqual({e["job_state"] for e in view["comparisons"]}, {"COMPLETED", "FAILED"})
        final = self.status(out)
        self.assertRegex(final, r"n1-2 +done")
        self.assertRegex(final, r"n2-1 +done")
        self.assertRegex(final, r"n2-2 +failed: its comparison ended with exit status 2")
        with open(os.path.join(out, "across", "across.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(sorted(os.path.basename(p) for p in doc["folders"]), ["n1-1", "n1-2", "n2-1"])
        self.assertEqual(len(doc["left_out"]), 1)
        self.assertIn("n2-2 (failed", doc["left_out"][0])
        with open(os.path.join(out, "across", "across.md"), encoding="utf-8") as f:
            self.assertIn("left out, not finished: n2-2 (failed", f.read())
        # What was in its way gone, the node not done is submitted again, alone, and goes on.
        os.remove(os.path.join(out, "n2-2"))
        first = self.job_of(out, "n2")
        proc = self.forkbench("fleet", "resubmit", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"fleet: job \d+ on n2, each going on from its journal")
        again = self.wait_for(out, lambda text: self.ended(text) and "n2-2             done" in text)[-1]
        self.assertNotEqual(self.job_of(out, "n2"), first)
        self.assertIn("3 jobs in all, resubmits included", again)
        # The resubmitted node, the last to end, made across anew of all four.
        with open(os.path.join(out, "across", "across.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(sorted(os.path.basename(p) for p in doc["folders"]), ["n1-1", "n1-2", "n2-1", "n2-2"])

    def test_a_fleet_behind_a_drained_node_is_queued_and_runs_once_the_node_is_back(self):
        self.cluster.run("scontrol", "update", "nodename=n2", "state=drain", "reason=forkbench-test")
        try:
            out = os.path.join(tempfile.mkdtemp(), "fleet")
            proc = self.forkbench("fleet", "submit", "--nodelist", "n1,n2", "--time", "10m", "--out", out,
                                  "--runs", "2", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            # n1's job needs no n2: it runs and ends while n2's waits.
            self.wait_for(out, lambda text: re.search(r"n1 +done;", text) and re.search(r"n2 +waiting", text))
            check = self.cluster.run("squeue", "-h", "-n", "forkbench-fleet-check", "-o", "%i %T")
            self.assertEqual(check.stdout.strip(), "", "the check's stand-in is gone")
        finally:
            self.cluster.run("scontrol", "update", "nodename=n2", "state=resume")
        final = self.wait_for(out, lambda text: self.ended(text) and "across: " + out in text)[-1]
        self.assertRegex(final, r"n2 +done")


if __name__ == "__main__":
    unittest.main()
