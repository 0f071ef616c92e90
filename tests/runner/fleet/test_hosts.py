"""The test cluster's nodes as hosts of their own (each slurmd in a network
namespace of its own, with its own address, host name and /run/lock): a
fleet of four, one failing mid-run, resubmitted, pooled by kind and told
after Slurm forgot its jobs; busy nodes picked last; a node that cannot
see the fleet's folder; and ./forkbench fleet local start --hosts."""

import collections
import json
import os
import re
import signal
import subprocess
import tempfile
import unittest

from tools.runner.fleet.local import host_nodes
from tools.runner.fleet.slurm.local_cluster import LocalCluster
from tools.runner.measuring.result_folder import RUNS
from tests.runner.fakes import WATCHDOG
from tests.runner.fleet.cluster import (WHY_NO_HOSTS, OnACluster, start_cluster, user_of_a_local_cluster,
                                        wait_while_moving)
from tests.runner.fleet.folders import counted_runs, fake_bin


def _comparison_pids(folder):
    """The processes of a comparison into folder: the runner's compare, found by its --out."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"compare" in argv and b"--out" in argv and argv[argv.index(b"--out") + 1] == folder.encode():
            pids.append(int(entry))
    return pids


@unittest.skipIf(WHY_NO_HOSTS, WHY_NO_HOSTS)
class SeparateHosts(OnACluster, unittest.TestCase):
    """The test cluster's nodes as hosts of their own: each slurmd in its own
    network namespace (its own address on a bridge, its own host name, its
    own /run/lock), and n5 in a mount namespace that hides the fleets'
    folder. Slurm forgets a job two seconds after it ends."""

    @classmethod
    def setUpClass(cls):
        cls.fleets = tempfile.mkdtemp(prefix="forkbench-fleets-")
        cls.cluster = start_cluster(
            hosts=True, unseen={"n5": cls.fleets}, min_job_age=2,
            # Two kinds, each in two racks.
            nodes=tuple((n, f"{f},rack{i % 2 + 1}") for i, (n, f) in enumerate(host_nodes(4))) + (("n5", "fast"),))

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_four_hosts_one_failing_mid_run_resubmitted_across_by_kind_and_told_after_slurm_forgot(self):
        out = os.path.join(self.fleets, "four")
        proc = self.forkbench("fleet", "submit", "--nodelist", "n[1-4]", "--kind-features", "fast,slow", "--time",
                              "10m", "--out", out, "--runs", "8", "--bin", fake_bin(), "--no-fairness",
                              "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        n3 = os.path.join(out, "n3")
        self.wait_for(out, lambda text: re.search(r"n3 +running;", text) and os.path.exists(os.path.join(n3, RUNS))
                      and len(counted_runs(n3)) >= 4)
        for pid in _comparison_pids(n3):
            os.kill(pid, signal.SIGKILL)  # n3 fails mid-run
        failed = self.wait_for(out, lambda text: self.ended(text) and "across: " + out in text)[-1]
        self.assertRegex(failed, r"n3 +failed: its comparison was killed by SIGKILL \(its words: "
                                 + re.escape(os.path.join(out, f"slurm-{self.job_of(out, 'n3')}.out")) + r"\)")
        for node in ("n1", "n2", "n4"):
            self.assertRegex(failed, rf"{node} +done; 32 of 32 runs")
        cut = counted_runs(n3)
        proc = self.forkbench("fleet", "resubmit", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"^fleet: job \d+ on n3, each going on from its journal")
        self.wait_for(out, lambda text: self.ended(text) and re.search(r"n3 +done; 32 of 32 runs", text))
        runs = counted_runs(n3)
        self.assertEqual(runs[:len(cut)], cut, "its runs before the failure stay")
        self.assertEqual(collections.Counter(runs).most_common(1)[0][1], 1, "no run made twice")
        for node in ("n1", "n2", "n3", "n4"):
            with open(os.path.join(out, "nodes", node + ".json"), encoding="utf-8") as f:
                note = json.load(f)
            self.assertEqual(note["host"], node, "each node a host of its own name")
            self.assertEqual(note["kind"]["logical_processors"], 2, "the processors Slurm gives the job")
        # The resubmitted node, the last to end, made across of all four, the nodes of a kind pooled.
        with open(os.path.join(out, "across", "across.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(sorted(os.path.basename(p) for p in doc["folders"]), ["n1", "n2", "n3", "n4"])
        self.assertEqual(len(doc["setups"]), 2, doc["setups"])
        with open(os.path.join(out, "across", "across.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertRegex(text, r"\[fast\] \(2 comparisons: n1, n2\)")
        self.assertRegex(text, r"\[slow\] \(2 comparisons: n3, n4\)")
        # Once Slurm has forgotten every job, the status still says how each ended.
        with open(os.path.join(out, "fleet.json"), encoding="utf-8") as f:
            jobs = json.load(f)["jobs"]
        wait_while_moving(lambda: [j for j in jobs if self.cluster.run("scontrol", "show", "job", j).returncode == 0],
                          lambda held: not held, "Slurm never forgot the fleet's jobs")
        final = self.status(out)
        for node in ("n1", "n2", "n3", "n4"):
            self.assertRegex(final, rf"{node} +done; 32 of 32 runs.*\[job {self.job_of(out, node)} ended: its script "
                                    r"ran to its end \(its node's step exited 0\)\]")
        self.assertIn("5 jobs in all, resubmits included", final)

    def test_busy_nodes_are_picked_after_idle_ones_by_their_queue_and_never_where_the_site_excludes(self):
        # n1 to n3 each run a job; two more wait for n1 and for n2; n4 is idle.
        blockers = []
        for node, jobs in (("n1", 3), ("n2", 3), ("n3", 1)):
            for _ in range(jobs):
                proc = self.cluster.run("sbatch", "--parsable", f"--nodelist={node}", "--exclusive",
                                        "--wrap=sleep infinity", "--output=/dev/null")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                blockers.append(proc.stdout.strip())
                self.addCleanup(self.cluster.run, "scancel", blockers[-1])
        wait_while_moving(lambda: self.cluster.run("sinfo", "-h", "-n", "n1,n2,n3", "-o", "%t").stdout.split(),
                          lambda states: states == ["alloc"], "the blockers never started")
        # The second fleet's pick sees the first's job waiting for n3.
        for i, (exclude, picked) in enumerate((("n5", "(n4 idle; n3 alloc, 1 job on it or waiting for it)"),
                                               ("n[4-5]", "(n3 alloc, 2 jobs on it or waiting for it; n1 alloc, 3 "
                                                          "jobs on it or waiting for it)"))):
            with self.subTest(exclude=exclude):
                out = os.path.join(self.fleets, f"busy-{i}")
                proc = self.forkbench("fleet", "submit", "--nodes", "2", f"--sbatch=--exclude={exclude}", "--time",
                                      "10m", "--out", out, "--runs", "2", "--bin", fake_bin(), "--no-fairness")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.addCleanup(self.forkbench, "fleet", "cancel", out)
                self.assertIn(f"on 2 nodes {picked}", proc.stdout)
        for job in blockers:
            self.cluster.run("scancel", job)

    def test_a_node_that_does_not_see_the_fleets_folder_is_named(self):
        out = os.path.join(self.fleets, "unseen")
        proc = self.forkbench("fleet", "submit", "--nodelist", "n1,n5", "--time", "10m", "--out", out,
                              "--runs", "2", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        final = self.wait_for(out, lambda text: self.ended(text) and re.search(r"n1 +done", text))[-1]
        self.assertIn(f"n5               never wrote into {out}: does the node see it? (nor could Slurm write the "
                      "job's words there) [job", final)
        self.assertIn("across: not yet made", final)


@unittest.skipIf(WHY_NO_HOSTS, WHY_NO_HOSTS)
class LocalHostsCommand(unittest.TestCase):
    """./forkbench fleet local start --hosts N: each node a host of its own, all of it gone at stop."""

    def test_hosts_start_as_named_and_their_namespaces_and_bridge_go_at_stop(self):
        root, forkbench = user_of_a_local_cluster()
        for bad in ("9", "1", "x"):
            with self.subTest(hosts=bad):
                refused = forkbench("fleet", "local", "start", "--hosts", bad)
                self.assertEqual(refused.returncode, 2, refused.stdout)
                self.assertIn("fleet local start --hosts takes 2 to 8 nodes", refused.stderr)
                self.assertFalse(os.path.exists(root))
        started = forkbench("fleet", "local", "start", "--hosts", "3")
        try:
            self.assertEqual(started.returncode, 0, started.stderr)
            self.assertIn("a Slurm of 3 nodes (n1 fast, n2 fast, n3 slow) runs on this machine, each node a host of "
                          "its own", started.stdout)
            self.assertIn("n1 idle n2 idle n3 idle", forkbench("fleet", "local", "status").stdout)
            cluster = LocalCluster.read(root)
            namespaces, bridge = list(cluster.network["namespaces"].values()), cluster.network["bridge"]
            self.assertNotIn("FORKBENCH_LOCK_DIR", cluster.env, "each host has a /run/lock of its own")
            listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=WATCHDOG).stdout
            self.assertTrue(all(ns in listed for ns in namespaces), listed)
            for i, ns in enumerate(namespaces, 1):
                # The node's own host name, inside the namespaces its slurmd runs in.
                name = subprocess.run(["nsenter", "-t", str(cluster.pids[f"slurmd-n{i}"]), "-u", "hostname"],
                                      capture_output=True, text=True, timeout=WATCHDOG).stdout.strip()
                self.assertEqual(name, f"n{i}")
        finally:
            stopped = forkbench("fleet", "local", "stop")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=WATCHDOG).stdout
        self.assertFalse([ns for ns in namespaces if ns in listed], listed)
        shown = subprocess.run(["ip", "link", "show", bridge], capture_output=True, timeout=WATCHDOG)
        self.assertNotEqual(shown.returncode, 0, "the bridge is gone")
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    unittest.main()
