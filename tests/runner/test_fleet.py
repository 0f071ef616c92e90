"""./forkbench fleet on a real Slurm: a cluster of two node daemons on this
machine (its own configuration, ports, spool and logs in a temporary
folder), a fleet of the runner's fake programs on it, a requeue in the
middle of the runs, and the bad input refused before anything is submitted."""

import collections
import re
import importlib.util
import csv
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stderr
from unittest import mock

from tools.runner.fleet import local_cluster
from tools.runner.measuring.result_folder import RUNS
from tools.runner.programs.builds import LAUNCHER as LAUNCHER_NAME
from tests.runner.fakes import LAUNCHER, REPO, compare, make_bin

def LocalCluster():
    """The runner's local cluster, in a folder of this test's own."""
    return local_cluster.LocalCluster(tempfile.mkdtemp(prefix="forkbench-slurm-")).start()


def _slurm_usable():
    return local_cluster.missing()


def fake_bin():
    """Fake programs, as a build's bin folder with its launcher."""
    bin_dir = make_bin([("forkbench_cs", "noisy", "cs", False, 5, 8000, 0.05),
                        ("forkbench_cs_nopad", "noisy", "cs", False, 5, 0, 0.08),
                        ("forkbench", "noisy", "count", False, 5, 8000, 0.06),
                        ("forkbench_nopad", "noisy", "count", False, 5, 0, 0.09)], spread=0.05)
    shutil.copy(LAUNCHER, os.path.join(bin_dir, LAUNCHER_NAME))
    return bin_dir


def counted_runs(folder):
    with open(os.path.join(folder, "runs.csv"), newline="", encoding="utf-8") as f:
        return [(r["label"], r["pass"]) for r in csv.DictReader(f) if not r["made_again"]]


@unittest.skipIf(_slurm_usable(), _slurm_usable())
class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def forkbench(self, *argv):
        """The runner as a user runs it, in the cluster's environment."""
        return subprocess.run([os.path.join(REPO, "forkbench"), *argv], env=self.cluster.env, capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)

    def status(self, folder):
        proc = self.forkbench("fleet", "status", folder)
        # done, failed, still going
        self.assertIn(proc.returncode, (0, 1, 3), proc.stderr)
        return proc.stdout

    def wait_for(self, folder, ready, seconds=240):
        seen = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.status(folder)
            seen.append(text)
            if ready(text):
                return seen
            time.sleep(1)
        self.fail(f"the fleet never got there; its last status:\n{seen[-1] if seen else ''}")

    def job_of(self, folder, node):
        """The latest job of the node."""
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            return json.load(f)["node_jobs"][node][-1]

    @staticmethod
    def ended(text):
        """Every job of the fleet has ended, and across has had its turn."""
        return not any(state in text for state in ("PENDING", "RUNNING", "COMPLETING", "CONFIGURING", "starting"))

    def test_a_fleet_of_two_nodes_ends_with_a_comparison_each_and_across(self):
        # One node busy at first: its job waits, and says why, while the other's runs and ends.
        blocker = self.cluster.run("sbatch", "--parsable", "--nodelist=n1", "--exclusive", "--wrap=sleep 300",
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
        # Slurm names the reason at its next scheduling pass; n2 is done long before n1 may start.
        alone = self.wait_for(out, lambda text: re.search(r"n2 +done;.*COMPLETED", text)
                              and re.search(r"n1 +waiting \[job \d+ PENDING \(Resources\)\]", text), seconds=120)[-1]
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


@unittest.skipIf(local_cluster.missing(hosts=True), local_cluster.missing(hosts=True))
class SeparateHosts(unittest.TestCase):
    """The test cluster's nodes as hosts of their own: each slurmd in its own
    network namespace (its own address on a bridge, its own host name, its
    own /run/lock), and n5 in a mount namespace that hides the fleets'
    folder. Slurm forgets a job two seconds after it ends."""

    @classmethod
    def setUpClass(cls):
        cls.fleets = tempfile.mkdtemp(prefix="forkbench-fleets-")
        cls.cluster = local_cluster.LocalCluster(
            tempfile.mkdtemp(prefix="forkbench-slurm-"), hosts=True, unseen={"n5": cls.fleets}, min_job_age=2,
            # Two kinds, each in two racks.
            nodes=tuple((n, f"{f},rack{i % 2 + 1}") for i, (n, f) in enumerate(local_cluster.host_nodes(4)))
            + (("n5", "fast"),)).start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    forkbench, status, wait_for, job_of, ended = (Fleet.forkbench, Fleet.status, Fleet.wait_for, Fleet.job_of,
                                                   staticmethod(Fleet.ended))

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
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and any(
                self.cluster.run("scontrol", "show", "job", j).returncode == 0 for j in jobs):
            time.sleep(2)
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
                                        "--wrap=sleep 300", "--output=/dev/null")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                blockers.append(proc.stdout.strip())
                self.addCleanup(self.cluster.run, "scancel", blockers[-1])
        deadline = time.monotonic() + 60
        while self.cluster.run("sinfo", "-h", "-n", "n1,n2,n3", "-o", "%t").stdout.split() != ["alloc"]:
            self.assertLess(time.monotonic(), deadline, "the blockers never started")
            time.sleep(0.5)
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


def user_of_a_local_cluster():
    """(the folder of a local cluster not yet started, the runner as a user
    runs it with that cluster as their own and no other Slurm named)."""
    root = os.path.join(tempfile.mkdtemp(), "local-cluster")
    env = {k: v for k, v in os.environ.items() if k not in ("SLURM_CONF", "FORKBENCH_LOCK_DIR")}
    env[local_cluster.ROOT_VARIABLE] = root

    def forkbench(*argv):
        return subprocess.run([os.path.join(REPO, "forkbench"), *argv], env=env, capture_output=True, text=True,
                              timeout=300, stdin=subprocess.DEVNULL)
    return root, forkbench


@unittest.skipIf(_slurm_usable(), _slurm_usable())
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
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                status = forkbench("fleet", "status", out).stdout
                if "across: " + out in status:
                    break
                time.sleep(1)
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
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                proc = forkbench("fleet", "status", folder)
                # Running (3) or done (0): neither fleet fails, nor reads the other's jobs as its own.
                self.assertIn(proc.returncode, (0, 3), proc.stdout + proc.stderr)
                if ready(proc.stdout):
                    self.last_code = proc.returncode
                    return proc.stdout
                time.sleep(1)
            self.fail(f"the fleet never got there; its last status:\n{proc.stdout}")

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


@unittest.skipIf(local_cluster.missing(hosts=True), local_cluster.missing(hosts=True))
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
            cluster = local_cluster.LocalCluster.read(root)
            namespaces, bridge = list(cluster.network["namespaces"].values()), cluster.network["bridge"]
            self.assertNotIn("FORKBENCH_LOCK_DIR", cluster.env, "each host has a /run/lock of its own")
            listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
            self.assertTrue(all(ns in listed for ns in namespaces), listed)
            for i, ns in enumerate(namespaces, 1):
                # The node's own host name, inside the namespaces its slurmd runs in.
                name = subprocess.run(["nsenter", "-t", str(cluster.pids[f"slurmd-n{i}"]), "-u", "hostname"],
                                      capture_output=True, text=True).stdout.strip()
                self.assertEqual(name, f"n{i}")
        finally:
            stopped = forkbench("fleet", "local", "stop")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertFalse([ns for ns in namespaces if ns in listed], listed)
        self.assertNotEqual(subprocess.run(["ip", "link", "show", bridge], capture_output=True).returncode, 0,
                            "the bridge is gone")
        self.assertFalse(os.path.exists(root))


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
        from tools.runner.fleet.submit import WARNING, warning
        self.assertEqual(time_limit(check_compare(["--budget", "10m"]), 2), 2 * 750 + 20 * 60 + WARNING)
        self.assertEqual(time_limit(check_compare(["--budget", "10m", "--bin", fake_bin(), "--no-build"]), 2),
                         2 * 750 + 5 * 60 + WARNING)
        self.assertEqual(time_limit(check_compare(["--runs", "3"]), 1, given=600), 600)
        self.assertEqual((warning(3600), warning(180)), (300, 36), "a fifth of a short limit")

    def test_a_node_that_lacks_what_the_runner_needs_installs_nothing_and_says_what_in_its_record(self):
        from tools.runner import fleet
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
            json.dump({"compare": ["--runs", "2", "--bin", fake_bin(), "--no-build"], "jobs": [], "repeats": 1,
                       "repo": REPO, "id": FLEET_ID}, f)
        real = importlib.util.find_spec
        with mock.patch("importlib.util.find_spec", lambda name, *a: None if name == "statsmodels" else real(name, *a)):
            self.assertEqual(fleet.node([folder, "n1"], None), 1)
        with open(os.path.join(folder, "nodes", "n1.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["state"], "failed")
        self.assertIn("statsmodels missing on the node", record["why"])
        self.assertIn("installs nothing", record["why"])
        self.assertFalse(os.path.exists(os.path.join(folder, "n1")), "no comparison was begun")

    def test_a_node_runs_its_own_checkout_whatever_checkout_the_record_names(self):
        from tools.runner import fleet
        elsewhere = tempfile.mkdtemp()
        marker = os.path.join(elsewhere, "ran")
        os.makedirs(os.path.join(elsewhere, "tools", "runner"))
        for name, text in (("__init__.py", ""), ("runner/__init__.py", ""),
                           ("runner/__main__.py", f"open({marker!r}, 'w').close()\n")):
            with open(os.path.join(elsewhere, "tools", name), "w", encoding="utf-8") as f:
                f.write(text)
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
            json.dump({"compare": ["--runs", "1", "--bin", fake_bin(), "--no-build", "--as-it-comes", "--no-fairness"],
                       "jobs": [], "repeats": 1, "repo": elsewhere, "commit": "", "id": FLEET_ID}, f)
        with tempfile.TemporaryFile("w+") as said, redirect_stderr(said):
            code = fleet.node([folder, "n1"], None)
        self.assertFalse(os.path.exists(marker), "the runner the record names never ran")
        with open(os.path.join(folder, "nodes", "n1.json"), encoding="utf-8") as f:
            self.assertEqual((code, json.load(f)["state"]), (0, "done"), "this checkout's runner measured")

    def test_a_node_whose_checkout_moved_since_the_submit_measures_nothing(self):
        from tools.runner import fleet
        from tools.runner.measuring.machine import git_commit
        for pinned, runs in (("0" * 40, False), (git_commit(REPO), True)):
            with self.subTest(pinned=pinned[:7]):
                folder = tempfile.mkdtemp()
                with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
                    json.dump({"compare": ["--runs", "1", "--bin", fake_bin(), "--no-build", "--as-it-comes",
                                           "--no-fairness"], "jobs": [], "repeats": 1, "repo": REPO,
                               "commit": pinned, "id": FLEET_ID}, f)
                # The node passes its comparison's words on to its own standard error, a file here.
                with tempfile.TemporaryFile("w+") as said, redirect_stderr(said):
                    code = fleet.node([folder, "n1"], None)
                with open(os.path.join(folder, "nodes", "n1.json"), encoding="utf-8") as f:
                    record = json.load(f)
                if runs:
                    self.assertEqual((code, record["state"]), (0, "done"), record)
                else:
                    self.assertEqual((code, record["state"]), (1, "failed"))
                    self.assertIn("and the fleet was submitted at 000000000000", record["why"])
                    self.assertFalse(os.path.exists(os.path.join(folder, "n1")), "nothing was measured")

    def test_a_node_that_cannot_see_the_folder_says_so_and_the_status_names_it(self):
        from tools.runner import fleet
        err = io.StringIO()
        with redirect_stderr(err):
            code = fleet.node([os.path.join(tempfile.mkdtemp(), "unseen"), "n2"], None)
        self.assertEqual(code, 3)
        self.assertIn("node n2 cannot see", err.getvalue())
        self.assertIn("the fleet's folder must be on a filesystem the nodes share", err.getvalue())
        # The job ended; n1 wrote its record, n2, given by Slurm, never did.
        # Where Slurm cannot be asked, nothing is said to have ended: n2's state is not known.
        folder = fleet_folder({"n1": "41", "n2": "42"}, ["--runs", "2"])
        node_wrote(folder, "n1", "done")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertRegex(text, r"n1 +done")
        self.assertRegex(text, r"n2 +not known: it wrote nothing yet, and Slurm did not answer \[job 42: Slurm did "
                               r"not answer \(Slurm has no configuration here")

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


# The id of the fleets the tests make by hand, in their jobs' names.
FLEET_ID = "00c0ffee0123"


def fleet_folder(node_jobs, compare_args=("--budget", "1m"), jobs=None, **more):
    """A fleet's folder as submit leaves it: its record, naming these nodes'
    jobs ({node: job}), and no node's note yet."""
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "nodes"))
    with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
        json.dump({"compare": list(compare_args), "jobs": list(node_jobs.values()) if jobs is None else jobs,
                   "node_jobs": {n: [j] for n, j in node_jobs.items()}, "repeats": 1, "id": FLEET_ID,
                   "repo": REPO, "time_limit": 600, **more}, f)
    return folder


def node_wrote(folder, node, state, complete=None, **more):
    """A node's note in a fleet's folder, as the node writes it; with
    complete not None, its comparison's folder too, ended whole or not."""
    if complete is not None:
        os.makedirs(os.path.join(folder, node))
        if complete:
            open(os.path.join(folder, node, "COMPLETE"), "w").close()
    with open(os.path.join(folder, "nodes", node + ".json"), "w", encoding="utf-8") as f:
        json.dump({"node": node, "state": state, **more}, f)


STAND_IN_SQUEUE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "squeue_stand_in.py")


class StandInSlurm(unittest.TestCase):
    """Slurm's commands stood in for by scripts that log their arguments: what
    a fleet's folder or its options hold reaches Slurm only as what it is."""

    def setUp(self):
        self.tools = tempfile.mkdtemp()
        self.log = os.path.join(self.tools, "calls")
        self.answer = os.path.join(self.tools, "scontrol.out")
        self.counter = os.path.join(self.tools, "job")
        self.nodes = os.path.join(self.tools, "sinfo.out")
        with open(self.nodes, "w", encoding="utf-8") as f:
            f.write("n1|debug*|idle|fast\nn2|debug*|idle|slow\nn1|main|idle|fast\nn3|main|mix|fast\n")
        self.config = os.path.join(self.tools, "config")
        # sbatch answers with a new job id each time, from 42 on, keeping the script it was given on its standard
        # input; squeue with the jobs asked for of the answer a test wrote (as scontrol writes a job, a line
        # each), in the fields asked for; with no answer, as Slurm does of jobs it no longer holds; where the
        # answer is 'silent', as a controller that does not answer; scontrol with its configuration where a
        # test wrote one.
        for name, body in (("sbatch", f'n=$(cat {self.counter} 2>/dev/null || echo 41); n=$((n + 1)); '
                                      f'echo $n > {self.counter}; cat > {self.tools}/script-$n; echo $n'),
                           ("scancel", ""), ("sinfo", f"cat {self.nodes}"),
                           ("squeue", f'exec {sys.executable} {STAND_IN_SQUEUE} {self.answer} "$@"'),
                           ("scontrol", f'case "$1 $2" in "show hostnames") echo "$3" | tr , "\\n" ;; '
                                        f'"show config") cat {self.config} 2>/dev/null || exit 1 ;; '
                                        '*) exit 1 ;; esac')):
            path = os.path.join(self.tools, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "{name} $*" >> {self.log}\n{body}\n')
            os.chmod(path, 0o755)
        # Like the local cluster's, this Slurm keeps no accounting.
        self.accounting("echo 'sacct: error: Slurm accounting storage is disabled' >&2; exit 1")
        patcher = mock.patch.dict(os.environ, {"PATH": self.tools + os.pathsep + os.environ["PATH"]})
        patcher.start()
        self.addCleanup(patcher.stop)

    def accounting(self, body):
        """sacct, logged, answering as body says."""
        path = os.path.join(self.tools, "sacct")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "sacct $*" >> {self.log}\n{body}\n')
        os.chmod(path, 0o755)

    def calls(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_node_that_never_wrote_is_told_by_how_its_job_ended(self):
        folder = fleet_folder({"n1": "42"}, ["--runs", "2"])
        for job_state, said, code in (("CANCELLED", "n1               never started: its job ended first (cancelled) "
                                                    "[job 42 CANCELLED]", 1),
                                      ("TIMEOUT", "never started: its job ended first (timeout)", 1),
                                      ("RUNNING", "n1               starting [job 42 RUNNING]", 3),
                                      ("PENDING Reason=BeginTime StartTime=2026-12-25T10:00:00",
                                       "n1               waiting [job 42 PENDING (BeginTime, not before "
                                       "2026-12-25T10:00:00)]", 3),
                                      ("PENDING Reason=ReqNodeNotAvail,_UnavailableNodes:n1",
                                       "waiting [job 42 PENDING (ReqNodeNotAvail, UnavailableNodes:n1)]", 3),
                                      ("COMPLETED", f"never wrote into {folder}: does the node see it? (its words are "
                                                    f"in {folder}/slurm-42.out)", 1),
                                      ("FAILED", f"never wrote into {folder}: does the node see it? (its words are in ",
                                       1)):
            with self.subTest(job_state):
                open(os.path.join(folder, "slurm-42.out"), "w").close()
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(f"JobId=7 JobName=other JobState=RUNNING\n"
                            f"JobId=42 JobName=forkbench-fleet-{FLEET_ID} JobState={job_state} Restarts=0\n")
                rc, out, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, code, err)
                self.assertIn(said, out)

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

    def test_a_comparison_killed_by_a_signal_is_named_by_the_signal(self):
        from tools.runner.fleet.node import ended
        for code, words in ((-9, "killed by SIGKILL"), (-15, "killed by SIGTERM"), (2, "ended with exit status 2")):
            with self.subTest(code=code):
                self.assertIn(words, ended(code))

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

    def test_a_job_id_or_node_planted_in_the_record_never_reaches_slurm_as_an_option(self):
        for node_jobs, jobs, why in (({}, ["4242", "--me"], "its jobs are not Slurm job ids"),
                                     ({}, ["--me"], "its jobs are not Slurm job ids"),
                                     ({}, [4242], "its jobs are not Slurm job ids"),
                                     ({}, ["42 43"], "its jobs are not Slurm job ids"),
                                     ({"--nodelist=n9": "42"}, ["42"], "its nodes' jobs are not node names"),
                                     ({"n1": "43"}, ["42"], "its nodes' jobs are not node names")):
            with self.subTest(jobs=jobs, node_jobs=node_jobs):
                folder = fleet_folder(node_jobs, jobs=jobs)
                for action in ("cancel", "status", "resubmit"):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    self.assertEqual(rc, 2, err)
                    self.assertIn(f"is damaged: {why}", err)
        self.assertEqual(self.calls(), [])

    def answer_state(self, folder, states):
        """Slurm's answer: each job ({job: state}) of this fleet, in that state."""
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            fleet_id = json.load(f)["id"]
        with open(self.answer, "w", encoding="utf-8") as f:
            for job, state in states.items():
                f.write(f"JobId={job} JobName=forkbench-fleet-{fleet_id} JobState={state} Reason=None Restarts=0\n")

    def test_resubmit_sends_a_job_for_each_node_not_done_whose_job_ended_and_records_it(self):
        folder = fleet_folder({"n1": "7", "n2": "8", "n3": "9"})
        for node, complete in (("n1", True), ("n2", False), ("n3", False)):
            node_wrote(folder, node, "done" if complete else "failed", complete)
        self.answer_state(folder, {"7": "COMPLETED", "8": "RUNNING", "9": "PENDING"})
        rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("the jobs of n2, n3 are still pending or running", err)
        self.assertFalse([c for c in self.calls() if c.startswith("sbatch")], "nothing submitted beside them")
        self.answer_state(folder, {"7": "COMPLETED", "8": "RUNNING", "9": "FAILED"})
        rc, out, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 42 on n3, each going on from its journal; n2 still runs", out)
        self.assertEqual([c for c in self.calls() if c.startswith("sbatch")],
                         ["sbatch --parsable --nodelist=n3"])
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["jobs"], ["7", "8", "9", "42"])
        self.assertEqual(record["node_jobs"]["n3"], ["9", "42"])
        self.assertNotIn("job_time_limits", record, "the fleet's own limit holds")
        # Slurm forgot them all, with no accounting: the ended ones go again, each its own job.
        os.remove(self.answer)
        # A new time limit and partition for the jobs submitted again, and the warning to match.
        rc, out, err, _ = compare(["fleet", "resubmit", folder, "--time", "2h", "--partition", "long"], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 43 on n2, job 44 on n3", out)
        self.assertEqual([c for c in self.calls() if c.startswith("sbatch")][-2:],
                         [f"sbatch --parsable --nodelist={n}" for n in ("n2", "n3")])
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        # Recorded, and the script given to sbatch made from the record: the new limit and partition in it.
        self.assertEqual((record["time_limit"], record["partition"]), (7200, "long"))
        self.assertEqual(record["job_time_limits"], dict.fromkeys(["7", "8", "9", "42"], 600),
                         "each job submitted before keeps its own limit")
        for job in ("43", "44"):
            with open(os.path.join(self.tools, f"script-{job}"), encoding="utf-8") as f:
                script = f.read()
            for directive in ("--time=2:00:00", "--signal=TERM@300", "--partition=long"):
                self.assertIn(f"#SBATCH {directive}\n", script)
        for node in ("n2", "n3"):
            open(os.path.join(folder, node, "COMPLETE"), "w").close()
        rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("every node has finished", err)

    def test_a_job_slurm_holds_by_the_fleets_id_that_is_anothers_is_not_read_as_the_fleets(self):
        folder = fleet_folder({"n1": "2"}, cluster="alpha", submit_times={"2": "2027-01-04T01:00:00"})
        node_wrote(folder, "n1", "done", True)
        with open(os.path.join(folder, "nodes", "job-2.end"), "w", encoding="utf-8") as f:
            f.write("0\n")
        ours = f"JobId=2 JobName=forkbench-fleet-{FLEET_ID} JobState=RUNNING Restarts=0"
        for cluster, answer, said in (
                ("alpha", "JobId=2 JobName=forkbench-fleet-0123456789ab JobState=RUNNING Restarts=0",
                 "(Slurm's job 2 is named 'forkbench-fleet-0123456789ab', not 'forkbench-fleet-00c0ffee0123': not "
                 "the fleet's)"),
                ("alpha", f"{ours} SubmitTime=2027-01-05T09:00:00", "(Slurm's job 2 was submitted at "
                                                                    "2027-01-05T09:00:00, and the fleet's at "),
                ("beta", f"{ours} SubmitTime=2027-01-04T01:00:00",
                 "the fleet's jobs are of cluster alpha, and Slurm here is cluster beta: nothing it says of jobs")):
            with self.subTest(cluster=cluster, answer=answer):
                with open(self.config, "w", encoding="utf-8") as f:
                    f.write(f"ClusterName = {cluster}\n")
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(answer + "\n")
                rc, text, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, 0, err)
                self.assertRegex(text, r"n1 +done; .*\[job 2 ended: its script ran to its end")
                self.assertNotIn("RUNNING", text)
                self.assertIn(said, text)
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write(f"{ours} SubmitTime=2027-01-04T01:00:00\n")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("ClusterName = alpha\n")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertIn("[job 2 RUNNING]", text, "the fleet's own job, by its id, cluster and submit time")

    def test_status_says_how_a_job_that_slurm_forgot_ended(self):
        folder = fleet_folder({"n1": "42"})
        node_wrote(folder, "n1", "running")
        none = "echo 'sacct: error: Slurm accounting storage is disabled' >&2; exit 1"
        for accounting, end, said, node in (
                ("echo '42|TIMEOUT'", None, "[job 42 TIMEOUT (from Slurm's accounting)]",
                 "n1               stopped (timeout)"),
                ("echo '42|PREEMPTED'; echo '42|CANCELLED by 0'", None, "[job 42 CANCELLED (from Slurm's accounting)]",
                 "n1               stopped (cancelled)"),
                (none, "0", "[job 42 ended: its script ran to its end (its node's step exited 0)]",
                 "stopped (its job has ended)"),
                (none, None, "[job 42 no longer known to Slurm, which keeps no accounting here", "stopped")):
            with self.subTest(accounting=accounting, end=end):
                self.accounting(accounting)
                ended = os.path.join(folder, "nodes", "job-42.end")
                if end is None and os.path.exists(ended):
                    os.remove(ended)
                elif end is not None:
                    with open(ended, "w", encoding="utf-8") as f:
                        f.write(end + "\n")
                rc, out, err, _ = compare(["fleet", "status", folder], None)  # Slurm has forgotten job 42
                self.assertEqual(rc, 1, err)
                self.assertIn(said, out)
                self.assertIn(node, out)

    def test_a_slurm_that_does_not_answer_ends_nothing_cancels_nothing_and_submits_nothing_again(self):
        folder = fleet_folder({"n1": "7", "n2": "8"})
        node_wrote(folder, "n1", "running")
        for squeue, sacct, said in (
                ("silent", None, "Slurm did not answer (slurm_load_jobs error: Socket timed out"),
                ("", "echo 'sacct: error: slurmdbd: Connection refused' >&2; exit 1",
                 "Slurm's accounting did not answer (sacct: error: slurmdbd: Connection refused)")):
            with self.subTest(said):
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(squeue + "\n")
                if sacct:
                    self.accounting(sacct)
                rc, out, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, 3, err)
                self.assertRegex(out, r"n1 +running \(as its note says; Slurm did not answer\)")
                self.assertIn(f"[job 7: {said}", out)
                self.assertRegex(out, r"n2 +not known: it wrote nothing yet, and Slurm did not answer")
                self.assertNotIn("ended", out)
                for action, words in (("cancel", "nothing was cancelled"), ("resubmit", "nothing was submitted")):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    if action == "cancel" and sacct:
                        # Slurm's queue answered (it holds neither job); cancel asks nothing of accounting.
                        self.assertIn("each has ended", err)
                        continue
                    self.assertEqual(rc, 2, err)
                    self.assertIn(words, err)
                    self.assertIn("did not answer", err)
                self.assertFalse([c for c in self.calls() if c.startswith(("scancel", "sbatch"))])

    def test_the_status_of_many_nodes_ends_with_what_they_come_to(self):
        folder = fleet_folder({f"n{i}": str(40 + i) for i in range(1, 7)})
        for node, state in (("n1", "done"), ("n2", "done"), ("n3", "failed"), ("n4", "running")):
            node_wrote(folder, node, state, state == "done", why="its build failed" if state == "failed" else None)
        self.answer_state(folder, {"41": "COMPLETED", "42": "COMPLETED", "43": "FAILED", "44": "RUNNING",
                                   "45": "RUNNING", "46": "PENDING"})
        rc, out, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertIn(f"fleet {folder}: 6 nodes, a job each\n", out)
        self.assertIn("  comparisons: 2 done, 1 failed, 1 running, 1 starting, 1 waiting\n", out)
        self.assertEqual([c for c in self.calls() if c.startswith(("squeue", "scontrol", "sacct"))],
                         [next(c for c in self.calls() if c.startswith("squeue -h --states=all --jobs=41,42,43,44,45,46 "))],
                         "Slurm asked once, of this fleet's jobs only")
        rc, out, err, _ = compare(["fleet", "status", "--json", folder], None)
        self.assertEqual(rc, 3, err)
        view = json.loads(out)
        self.assertEqual((view["state"], view["exit"], view["counts"]), ("running", 3, {
            "done": 2, "failed": 1, "running": 1, "starting": 1, "waiting": 1}))
        self.assertEqual([(e["comparison"], e["state"], e["said"], e["job"], e["job_state"])
                          for e in view["comparisons"]][2:5],
                         [("n3", "failed", "its build failed", "43", "FAILED"), ("n4", "running", None, "44", "RUNNING"),
                          ("n5", "starting", None, "45", "RUNNING")])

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

    def test_cancel_follows_every_job_of_the_fleet_still_pending_or_running(self):
        folder = fleet_folder({"n1": "5", "n2": "9"}, jobs=["3", "5", "9"])
        self.answer_state(folder, {"3": "FAILED", "5": "RUNNING", "9": "PENDING"})
        rc, out, err, _ = compare(["fleet", "cancel", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertEqual([c for c in self.calls() if c.startswith("scancel")], ["scancel 5", "scancel 9"])
        self.assertIn("fleet: jobs 5, 9 cancelled", out)
        self.answer_state(folder, {"3": "FAILED", "5": "CANCELLED", "9": "CANCELLED"})
        rc, _, err, _ = compare(["fleet", "cancel", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("is pending or running: each has ended", err)
        # Once Slurm has forgotten them, with no accounting: the job cancelled while it waited is told so.
        node_wrote(folder, "n1", "stopped", False, why="stopped by SIGTERM (cancelled, preempted or requeued)")
        os.remove(self.answer)
        rc, out, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 1, err)
        self.assertRegex(out, r"n2 +never started: its job was cancelled first \[job 9 ended: cancelled by "
                              r"'./forkbench fleet cancel'\]")
        self.assertRegex(out, r"n1 +stopped: stopped by SIGTERM .*\[job 5 ended: cancelled by")

    def test_nodes_are_picked_distinct_the_idle_ones_first_then_the_shortest_queue_each_its_own_job(self):
        from tools.runner.fleet.slurm import choose_nodes
        with open(self.nodes, "w", encoding="utf-8") as f:
            f.write("c4|batch*|alloc|epyc,ib\nc1|batch*|drain|epyc\nc2|batch*|idle|epyc\nc3|batch*|down*|epyc\n"
                    "c5|batch*|mix|xeon\nc2|gpu|idle|epyc\nc6|gpu|idle|epyc\nc7|batch*|idle~|xeon,ib\n"
                    "--x|batch*|idle|epyc\n")
        # A job runs on c4 and c5; two more wait for c5, one for c7 (idle, but about to be taken).
        with open(self.answer + ".queue", "w", encoding="utf-8") as f:
            f.write("RUNNING|c[4-5]|\nPENDING|(null)|c5\nPENDING||c5\nPENDING||c7\n")
        for count, partitions, constraint, exclude, chosen in (
                (2, None, None, (), ["c2", "c7"]), (4, None, None, (), ["c2", "c7", "c4", "c5"]),
                (2, None, "epyc", (), ["c2", "c4"]), (2, None, "ib&epyc|xeon", (), ["c7", "c4"]),
                (2, ["gpu"], None, (), ["c2", "c6"]), (2, None, None, {"c2", "c7"}, ["c4", "c5"]),
                (3, ["gpu", "batch"], None, (), ["c2", "c6", "c7"])):
            with self.subTest(count=count, partitions=partitions, constraint=constraint, exclude=exclude):
                self.assertEqual([n for n, _, _ in choose_nodes(count, partitions, constraint, exclude)], chosen)
        self.assertEqual(choose_nodes(3, ["gpu", "batch"], None), [("c2", "batch", "idle"), ("c6", "gpu", "idle"),
                         ("c7", "batch", "idle, 1 job on it or waiting for it")], "each node with its partition")
        self.assertEqual(choose_nodes(4, None, None)[3], ("c5", "batch", "mix, 3 jobs on it or waiting for it"))
        for count, constraint, exclude, why in (
                (5, None, (), "Slurm offers 4 nodes that can take a job in the default partition"),
                (3, "epyc", (), "offers 2 nodes that can take a job in the default partition with the features epyc"),
                (3, None, {"c2", "c7"}, "offers 2 nodes that can take a job in the default partition and not excluded"),
                (1, "[epyc*2]", (), "features joined with & and | only")):
            with self.subTest(why):
                with self.assertRaises(Exception) as caught:
                    choose_nodes(count, None, constraint, exclude)
                self.assertIn(why, str(caught.exception))
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        rc, text, err, _ = compare(["fleet", "submit", "--nodes", "3", "--out", out, "--budget", "1m"], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: a job a node, jobs 44-46, on 3 nodes (c2 idle; c7 idle, 1 job on it or waiting for it; "
                      "c4 alloc, 1 job on it or waiting for it)", text)
        sbatches = [c for c in self.calls() if c.startswith("sbatch")]
        self.assertIn("--nodes=3", sbatches[0], "Slurm judges the job's options first, on that many nodes")
        self.assertIn("--nodelist=c2,c7,c4 --nodes=3", sbatches[1], "then on the very nodes picked")
        self.assertEqual(sbatches[2:], [f"sbatch --parsable --nodelist={n}" for n in ("c2", "c7", "c4")])
        with open(os.path.join(out, "fleet.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node_jobs"], {"c2": ["44"], "c7": ["45"], "c4": ["46"]})

    def test_a_node_list_is_expanded_by_slurm_and_a_refused_job_leaves_the_rest_for_resubmit(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        # The third sbatch (the second node's job) is refused.
        sbatch = os.path.join(self.tools, "sbatch")
        with open(sbatch, encoding="utf-8") as f:
            body = f.read()
        with open(sbatch, "w", encoding="utf-8") as f:
            f.write(body.replace("echo $n\n", 'if [ $n = 44 ]; then echo "sbatch: error: QOSMaxSubmitJobPerUserLimit"; '
                                              'exit 1; fi; echo $n\n'))
        rc, _, err, _ = compare(["fleet", "submit", "--nodelist", "n1,n2,n3", "--out", out, "--budget", "1m"], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("QOSMaxSubmitJobPerUserLimit", err)
        self.assertIn(f"(submitted: n1; './forkbench fleet resubmit {out}' submits the rest)", err)
        with open(os.path.join(out, "fleet.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node_jobs"], {"n1": ["43"]})
        self.answer_state(out, {"43": "RUNNING"})
        rc, text, err, _ = compare(["fleet", "status", out], None)
        self.assertEqual(rc, 3, err)
        for node in ("n2", "n3"):
            self.assertRegex(text, rf"{node} +not submitted: Slurm took no job for it \('./forkbench fleet resubmit ")
        rc, text, err, _ = compare(["fleet", "resubmit", out], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 45 on n2, job 46 on n3, each going on from its journal; n1 still runs", text)
        # Refused from the first node's job on, nothing is left: the same submit can be given again.
        os.remove(self.counter)
        with open(sbatch, "w", encoding="utf-8") as f:
            f.write(body.replace("echo $n\n", 'if [ $n = 43 ]; then echo "sbatch: error: Invalid qos"; exit 1; fi; '
                                              'echo $n\n'))
        again = os.path.join(tempfile.mkdtemp(), "fleet")
        rc, _, err, _ = compare(["fleet", "submit", "--nodelist", "n1,n2", "--out", again, "--budget", "1m"], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("Invalid qos", err)
        self.assertFalse(os.path.exists(again), "nothing of the fleet is left")

    def test_the_build_folder_is_the_users_own_beneath_the_scratch_given(self):
        from tools.runner.fleet.node import _build_root
        scratch = tempfile.mkdtemp()
        folder = os.path.join(tempfile.mkdtemp(), "fleet")
        record = {"build_dir": scratch}
        root = _build_root(folder, record, "n1")
        self.assertTrue(root.startswith(os.path.join(scratch, "forkbench-fleet-")) and root.endswith("/n1"), root)
        self.assertTrue(os.path.isdir(root))
        self.assertEqual(_build_root(folder, record, "n1"), root, "the same folder for a requeue")
        other = os.path.join(tempfile.mkdtemp(), "fleet")
        planted = _build_root(other, record, "n1")
        shutil.rmtree(os.path.dirname(planted))
        os.symlink(tempfile.mkdtemp(), os.path.dirname(planted))  # another user's link where the build would go
        with self.assertRaises(Exception) as caught:
            _build_root(other, record, "n1")
        self.assertIn("is not a folder of this user's alone (it is a link", str(caught.exception))
        # A variable of the job's environment, read on the node.
        with mock.patch.dict(os.environ, {"TMPDIR": scratch}):
            self.assertEqual(_build_root(folder, {"build_dir": "$TMPDIR/fb"}, "n1"),
                             os.path.join(scratch, "fb", os.path.basename(os.path.dirname(root)), "n1"))
        with mock.patch.dict(os.environ, {"TMPDIR": "relative"}):
            with self.assertRaises(Exception) as caught:
                _build_root(folder, {"build_dir": "$TMPDIR"}, "n1")
            self.assertIn("the job's environment names no absolute folder in $TMPDIR", str(caught.exception))
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m", "--build-dir",
                                 "$TMPDIR"], None)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(out, "fleet.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["build_dir"], "$TMPDIR")
        for argv, why in ((["--build-dir", "scratch"], "give an absolute folder that every node has"),
                          (["--build-dir", "$TMPDIR;rm"], "give an absolute folder that every node has"),
                          (["--build-dir", "/scratch", "--bin", fake_bin()], "the nodes build nothing")):
            with self.subTest(argv=argv):
                out = os.path.join(tempfile.mkdtemp(), "fleet")
                rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m", *argv],
                                        None)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)
                self.assertFalse(os.path.exists(out))

    def test_the_last_node_waits_only_for_nodes_whose_jobs_may_still_run(self):
        folder = fleet_folder({"n1": "7", "n2": "8", "n3": "9"}, ["--runs", "2"])
        node_wrote(folder, "n1", "done")
        node_wrote(folder, "n2", "running")
        for states, said in (({"7": "COMPLETED", "8": "RUNNING", "9": "PENDING"}, "across waits for n2, n3"),
                             ({"7": "COMPLETED", "8": "NODE_FAIL", "9": "PENDING"}, "across waits for n3"),
                             ({"7": "COMPLETED", "8": "NODE_FAIL", "9": "CANCELLED"}, "across: not made, 0 of the")):
            with self.subTest(states=states):
                self.answer_state(folder, states)
                rc, text, err, _ = compare(["fleet", "across", "--last", folder], None)
                self.assertEqual(rc, 0, err)
                self.assertIn(said, text)

    def test_cancel_cancels_only_the_fleets_own_jobs_by_its_id_cluster_and_submit_time(self):
        folder = fleet_folder({"n1": "4242", "n2": "4243"}, cluster="alpha",
                              submit_times={"4242": "2027-01-04T01:00:00", "4243": "2027-01-04T01:00:01"})
        ours = f"JobName=forkbench-fleet-{FLEET_ID} JobState=RUNNING"
        theirs = "SubmitTime=2027-01-04T01:00:01"
        # Slurm's answer for job 4242 (4243 is the fleet's), what is cancelled, and the words.
        for cluster, answer, cancelled, why in (
                ("alpha", "JobName=other JobState=RUNNING", ["4243"], "Slurm's job 4242 is named 'other'"),
                # An older fleet's name, or another fleet's: neither holds this fleet's id.
                ("alpha", "JobName=forkbench-fleet JobState=RUNNING", ["4243"], "is named 'forkbench-fleet', not"),
                ("alpha", "JobName=forkbench-fleet-0123456789ab JobState=RUNNING", ["4243"],
                 "not 'forkbench-fleet-00c0"),
                # The same name and number, submitted at another time: a restarted cluster's job.
                ("alpha", f"{ours} SubmitTime=2027-01-05T09:00:00", ["4243"],
                 "Slurm's job 4242 was submitted at 2027-01-05T09:00:00, and the fleet's at 2027-01-04T01:00:00"),
                ("beta", f"{ours} SubmitTime=2027-01-04T01:00:00", [],
                 "the fleet's jobs are of cluster alpha, and Slurm here is cluster beta"),
                (None, None, [], "each has ended"),
                ("alpha", f"{ours} SubmitTime=2027-01-04T01:00:00", ["4242", "4243"], None),
                # Requeued, it was submitted again, after its first time; a restarted cluster's job never was.
                ("alpha", f"{ours} SubmitTime=2027-01-04T01:20:00 Restarts=1", ["4242", "4243"], None),
                ("alpha", f"{ours} SubmitTime=2027-01-04T00:50:00 Restarts=1", ["4243"], "submitted at 2027-01-04T00"),
                # Slurm does not say its name: the rest is told by the jobs.
                (None, f"{ours} SubmitTime=2027-01-04T01:00:00", ["4242", "4243"], None)):
            with self.subTest(cluster=cluster, answer=answer):
                for path, text in ((self.config, cluster and f"ClusterName = {cluster}\n"),
                                   (self.answer, answer and f"JobId=4242 {answer}\nJobId=4243 {ours} {theirs}\n"),
                                   (self.log, None)):
                    if text:
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(text)
                    elif os.path.exists(path):
                        os.remove(path)
                rc, text, err, _ = compare(["fleet", "cancel", folder], None)
                self.assertEqual([c for c in self.calls() if c.startswith("scancel")],
                                 [f"scancel {j}" for j in cancelled])
                if cancelled:
                    self.assertEqual(rc, 0, err)
                    self.assertIn(f"fleet: job{'s' if len(cancelled) > 1 else ''} {', '.join(cancelled)} cancelled",
                                  text)
                    if why:  # the one that is not the fleet's is named
                        self.assertIn(f"(Slurm's job 4242 by the fleet's ids is another's, left alone: ", text)
                        self.assertIn(why, text)
                else:
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(why, err)

    def test_a_fleet_whose_script_links_to_another_fleets_cancels_nothing(self):
        mine = fleet_folder({"n1": "4242"})
        with open(os.path.join(mine, "fleet.sbatch"), "w", encoding="utf-8") as f:
            f.write("#!/bin/bash\n")
        other = fleet_folder({"n1": "4242"})
        os.symlink(os.path.join(mine, "fleet.sbatch"), os.path.join(other, "fleet.sbatch"))
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write(f"JobId=4242 JobName=forkbench-fleet Command={mine}/fleet.sbatch JobState=RUNNING\n")
        rc, _, err, _ = compare(["fleet", "cancel", other], None)
        self.assertEqual(rc, 2, err)
        self.assertIn(f"fleet cancel refuses {other}: {other}/fleet.sbatch is a link", err)
        self.assertEqual([c for c in self.calls() if c.startswith("scancel")], [])

    def test_resubmit_submits_the_script_made_from_the_record_never_the_one_in_the_folder(self):
        from tools.runner.fleet.submit import batch_script
        folder = fleet_folder({"n1": "7", "n2": "8"}, ["--runs", "2"], sbatch=["--qos=high"])
        planted = "#!/bin/bash\nid > /tmp/forkbench-pwned\n"
        with open(os.path.join(folder, "fleet.sbatch"), "w", encoding="utf-8") as f:
            f.write(planted)
        node_wrote(folder, "n1", "failed", False)
        self.answer_state(folder, {"7": "FAILED", "8": "COMPLETED"})
        node_wrote(folder, "n2", "done", True)
        rc, text, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 42 on n1", text)
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        with open(os.path.join(self.tools, "script-42"), encoding="utf-8") as f:
            submitted = f.read()
        self.assertEqual(submitted, batch_script(folder, record), "the code's own script, on sbatch's input")
        self.assertNotIn("pwned", submitted)
        self.assertIn(f"#SBATCH --job-name=forkbench-fleet-{FLEET_ID}", submitted)
        self.assertIn("#SBATCH --qos=high", submitted)
        self.assertIn(f"repo={REPO}", submitted, "the checkout that resubmits, whatever the record names")
        with open(os.path.join(folder, "fleet.sbatch"), encoding="utf-8") as f:
            self.assertEqual(f.read(), submitted, "the folder's copy is the script submitted")
        for damage, why in (({"sbatch": ["--qos=x; id"]}, "is no sbatch option"),
                            ({"before": ["module load a\nid"]}, "is not one line of a shell script"),
                            ({"partition": "p;id"}, "holds characters Slurm's names do not"),
                            ({"time_limit": None}, "it holds no time limit"),
                            ({"id": "../../x"}, "holds no fleet id"),
                            ({"cluster": "a b"}, "its cluster is no cluster's name"),
                            ({"submit_times": {"7": "x"}}, "its submit times are not times")):
            with self.subTest(damage=damage):
                with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
                    json.dump({**record, **damage}, f)
                before = len(self.calls())
                rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)
                self.assertFalse([c for c in self.calls()[before:] if c.startswith("sbatch")])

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

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to give a fleet's files to another user")
    def test_a_fleet_another_user_owns_or_may_write_is_refused_naming_the_owner(self):
        for planted, why in (("", "belongs to nobody, not to you (root)"),
                             ("fleet.json", "belongs to nobody, not to you (root)"),
                             ("nodes", "belongs to nobody, not to you (root)"),
                             ("nodes/n9.json", "belongs to nobody, not to you (root)"),
                             ("nodes/job-9.end", "belongs to nobody, not to you (root)"),
                             ("fleet.json g+w", "(owned by root) may be written by its group or anyone"),
                             (" o+w", "(owned by root) may be written by its group or anyone")):
            with self.subTest(planted=planted):
                folder = fleet_folder({"n1": "7"}, ["--runs", "2", "--bin", fake_bin(), "--no-build"])
                node_wrote(folder, "n1", "failed", False)
                open(os.path.join(folder, "nodes", "job-9.end"), "w").close()
                node_wrote(folder, "n9", "failed", False)  # a note someone else put there
                name, _, mode = planted.partition(" ")
                path = os.path.join(folder, name) if name else folder
                if mode:
                    subprocess.run(["chmod", mode, path], check=True)
                else:
                    os.lchown(path, 65534, 65534)
                with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
                    record = f.read()
                for action in ("resubmit", "cancel"):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(f"fleet {action} refuses {folder}: ", err)
                    self.assertIn(why, err)
                from tools.runner import fleet
                with self.assertRaises(Exception) as caught:
                    fleet.node([folder, "n1"], None)
                self.assertIn(why, str(caught.exception))
                self.assertEqual(self.calls(), [], "Slurm never asked")
                with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), record, "the record left as it was")
                self.assertFalse(os.path.exists(os.path.join(folder, "n1", "plan.json")), "nothing measured")
        # Read only, a status lists no node of a note another user put in the fleet's folder.
        folder = fleet_folder({"n1": "7"})
        node_wrote(folder, "n9", "failed", False)
        os.lchown(os.path.join(folder, "nodes", "n9.json"), 65534, 65534)
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 1, text + err)  # n1's job ended (Slurm forgot it) with no note of it
        self.assertIn("1 node, a job each", text)
        self.assertNotIn("n9", text)


class NodeFolders(unittest.TestCase):
    def test_status_counts_a_median_within_5_percent_by_its_share_whatever_its_seconds(self):
        folder = fleet_folder({}, ["--runs", "2"])
        node = os.path.join(folder, "n1")
        os.makedirs(node)
        with open(os.path.join(node, "plan.json"), "w", encoding="utf-8") as f:
            json.dump({"argv": [], "programs": {"a": {}, "b": {}, "c": {}}, "header": {}, "options": {}}, f)
        with open(os.path.join(node, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"summary": [{"median": 2.0, "half_width": 0.09}, {"median": 0.2, "half_width": 0.03},
                                   {"median": 0.5, "half_width": 0.04}]}, f)
        node_wrote(folder, "n1", "running")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertIn("2/3 medians within +-5%", text, "+-3% and +-4% are, +-9% is not")

    def test_a_nodes_plan_is_read_as_a_resume_reads_it_and_the_status_is_bounded(self):
        folder = fleet_folder({}, ["--runs", "2"])
        plans = {"n1": {"options": {"runs": "x" * 200000}, "selection": [0] * 20},
                 "n2": {"argv": [], "programs": {f"p{i}": {} for i in range(3)}, "header": {},
                        "options": {"runs": "x" * 200000}},
                 "n3": {"argv": [], "programs": {f"p{i}": {} for i in range(3)}, "header": {}, "options": {"runs": 4}}}
        for name, plan in plans.items():
            os.makedirs(os.path.join(folder, name))
            with open(os.path.join(folder, name, "plan.json"), "w", encoding="utf-8") as f:
                json.dump(plan, f)
            node_wrote(folder, name, "running", why="\x1b]0;retitled\x07" + "y" * 60000)
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertLess(max(len(line) for line in text.splitlines()), 600, "each line bounded")
        self.assertNotIn("\x1b", text)
        self.assertRegex(text, r"n1 +running: .*")
        lines = dict(re.match(r"  (n\d) +(.*)", line).groups() for line in text.splitlines()
                     if re.match(r"  n\d ", line))
        self.assertTrue(lines["n3"].endswith("..."), lines["n3"])
        # What each plan comes to, the note's long reason aside.
        node_wrote(folder, "n1", "running")
        node_wrote(folder, "n2", "running")
        node_wrote(folder, "n3", "running")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertRegex(text, r"n1 +running; its plan cannot be read \(.*n1/plan.json is not the plan of a forkbench")
        self.assertRegex(text, r"n2 +running; its plan cannot be read \(.*n2/plan.json is damaged: its option runs is")
        self.assertRegex(text, r"n3 +running; 0 of 12 runs")

    def test_a_status_of_more_comparisons_than_it_shows_counts_the_rest(self):
        folder = fleet_folder({"n1": "1", "n2": "2", "n3": "3"}, ["--runs", "2"], repeats=3)
        for name in ("n1", "n2", "n3"):
            node_wrote(folder, name, "failed")
        with mock.patch("tools.runner.fleet.status.SHOWN", 4), \
                mock.patch("tools.runner.fleet.status._progress", side_effect=lambda out, state: "read") as read:
            rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 1, err)
        self.assertEqual(re.findall(r"^  (n\d-\d) ", text, re.M), ["n1-1", "n1-2", "n1-3", "n2-1"])
        self.assertIn("  ... and 5 comparisons more\n", text)
        self.assertIn("  comparisons: 9 failed\n", text, "every comparison counted")
        self.assertLessEqual(read.call_count, 6, "those past the lines shown are not read")

    def test_across_pools_the_nodes_by_their_kind_and_the_last_node_to_end_makes_it(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.02),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.01)])
        folder = fleet_folder({"n1": "1", "n2": "2", "n3": "3"}, ["--runs", "2"])
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
            json.dump(dict(record, kind_features=["fast", "slow"]), f)
        for name in ("n1", "n2", "n3"):
            rc, _, err, _ = compare(["compare", "--runs", "2", "--no-fairness", "--out", os.path.join(folder, name)],
                                    bin_dir)
            self.assertEqual(rc, 0, err)
        # n2 another machine of n1's kind (its id differs); n3 this very machine, picked by another feature.
        results = os.path.join(folder, "n2", "results.json")
        with open(results, encoding="utf-8") as f:
            doc = json.load(f)
        doc["header"]["machine"] = "0123456789ab"
        with open(results, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        # Of the features, those given tell kinds apart; a rack does not.
        kinds = {"n1": "fast,rack1", "n2": "fast,rack2", "n3": "rack1,slow"}
        node_wrote(folder, "n1", "done", kind={"cpu_model": "Example CPU 9000", "features": kinds["n1"]})
        node_wrote(folder, "n2", "running")
        # Slurm cannot be asked here: a node whose note says nothing or running is waited for.
        rc, text, err, _ = compare(["fleet", "across", "--last", folder], None)
        self.assertEqual((rc, text.strip()), (0, "across waits for n2, n3: the last node to end makes it"), err)
        self.assertFalse(os.path.exists(os.path.join(folder, "across")))
        for name in ("n2", "n3"):
            node_wrote(folder, name, "done", kind={"cpu_model": "Example CPU 9000", "features": kinds[name]})
        rc, text, err, _ = compare(["fleet", "across", "--last", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("forkbench across 3 comparisons, 2 setups", text)
        self.assertIn("setup 1: machine Example CPU 9000 [fast] (2 comparisons: n1, n2)", text)
        self.assertIn("setup 2: machine Example CPU 9000 [slow] (1 comparison: n3)", text)
        # A kind of one node is that node's own comparison, as compare judged it.
        with open(os.path.join(folder, "across", "across.json"), encoding="utf-8") as f:
            row = next(r for r in json.load(f)["effects"] if r["effect"] == "padding vs none" and r["setup"] == 2)
        with open(os.path.join(folder, "n3", "results.json"), encoding="utf-8") as f:
            own = next(e for e in json.load(f)["effects"] if e["name"] == "padding vs none")
        self.assertAlmostEqual(row["ratio"], own["ratio"], places=9)
        self.assertEqual((row["ci_low"], row["verdict"]), (own["ci_low"], own["verdict"]))
        self.assertIn("no mean over the setups: setup 2 has too few runs for an interval", text)
        rc, text, err, _ = compare(["fleet", "across", "--programs", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertRegex(text, r"per program: time per meal relative to setup 1 .*\n.*setup 1 +setup 2\n"
                               r"forkbench_cs +1\.000x +\d\.\d{3}x\n", "every program's median on each kind")
        # Where none are given, nor named by a constraint, the processor alone tells the kind.
        from tools.runner.fleet.status import kind_features, node_kind
        for record, telling in (({}, set()), ({"constraint": "fast|slow&ib"}, {"fast", "slow", "ib"}),
                                ({"constraint": "rack1", "kind_features": ["fast"]}, {"fast"})):
            with self.subTest(record=record):
                self.assertEqual(kind_features(record), telling)
        self.assertEqual(node_kind({"kind": {"cpu_model": "X", "features": "fast,rack1"}}, set()), "X")

    def test_an_across_that_failed_is_said_by_the_status_until_one_is_made(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.02),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.01)])
        folder = fleet_folder({}, ["--runs", "2"])
        for name in ("n1", "n2"):
            rc, _, err, _ = compare(["compare", "--runs", "2", "--no-fairness", "--out", os.path.join(folder, name)],
                                    bin_dir)
            self.assertEqual(rc, 0, err)
            node_wrote(folder, name, "done")
        results = os.path.join(folder, "n2", "results.json")
        os.rename(results, results + ".kept")
        with open(results, "w", encoding="utf-8") as f:
            f.write("{}")
        rc, _, err, _ = compare(["fleet", "across", "--last", folder], None)
        self.assertEqual(rc, 2, err)
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn(f"  across: failed: {results} is damaged or not a comparison's results", text)
        os.replace(results + ".kept", results)
        rc, _, err, _ = compare(["fleet", "across", "--last", folder], None)
        self.assertEqual(rc, 0, err)
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertIn(f"  across: {folder}/across/across.md\n", text)
        self.assertNotIn("failed", text)

    def test_a_node_folder_that_is_a_link_is_left_out_of_across(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.02),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.01)])
        folder = fleet_folder({}, ["--runs", "2"])
        elsewhere = os.path.join(tempfile.mkdtemp(), "elsewhere")
        for out in (os.path.join(folder, "n1"), os.path.join(folder, "n2"), elsewhere):
            rc, _, err, _ = compare(["compare", "--runs", "2", "--no-fairness", "--out", out], bin_dir)
            self.assertEqual(rc, 0, err)
        os.symlink(elsewhere, os.path.join(folder, "n3"))
        for name in ("n1", "n2", "n3"):
            node_wrote(folder, name, "done")
        rc, text, err, _ = compare(["fleet", "across", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("left out, not finished: n3 (a link, not a node's folder)", text)
        self.assertNotIn(elsewhere, text)


if __name__ == "__main__":
    unittest.main()
