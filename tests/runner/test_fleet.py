"""./forkbench fleet on a real Slurm: a cluster of two node daemons on this
machine (its own configuration, ports, spool and logs in a temporary
folder), a fleet of the runner's fake programs on it, a requeue in the
middle of the runs, and the bad input refused before anything is submitted."""

import collections
import importlib.util
import csv
import io
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from contextlib import redirect_stderr
from unittest import mock

from tools.runner.fleet import local_cluster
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
        self.assertEqual(proc.returncode, 0, proc.stderr)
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

    def job_of(self, folder):
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            return json.load(f)["jobs"][-1]

    def test_a_fleet_of_two_nodes_ends_with_a_comparison_each_and_across(self):
        # The nodes busy at first: the fleet waits, and says why.
        blocker = self.cluster.run("sbatch", "--parsable", "--nodes=2", "--exclusive", "--wrap=sleep 300",
                                   f"--output={self.cluster.root}/blocker.out")
        self.assertEqual(blocker.returncode, 0, blocker.stderr)
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out,
                              "--runs", "3", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(f"follow it with: ./forkbench fleet status {out}", proc.stdout)
        with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
            script = f.read()
        self.assertIn("#SBATCH --exclusive", script)
        self.assertIn(f"sbatch {out}/fleet.sbatch", script, "it says how to submit it by hand")
        # Slurm names the reason at its next scheduling pass.
        pending = self.wait_for(out, lambda text: "PENDING (Resources)" in text, seconds=60)[-1]
        self.assertIn("no node has started yet", pending)
        self.cluster.run("scancel", blocker.stdout.strip())
        seen = self.wait_for(out, lambda text: "COMPLETED" in text and "across: " + out in text)
        self.assertTrue(any("RUNNING" in text and " running;" in text for text in seen), seen)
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
        proc = self.forkbench("fleet", "submit", "--nodelist", "n1,n2", "--time", "10m", "--out", out,
                              "--runs", "10", "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        job = self.job_of(out)
        self.wait_for(out, lambda text: all(f"{n} " in text for n in ("n1", "n2")) and text.count("running;") == 2
                      and all(os.path.exists(os.path.join(out, n, "runs.csv"))
                              and len(counted_runs(os.path.join(out, n))) >= 6 for n in ("n1", "n2")))
        requeue = self.cluster.run("scontrol", "requeue", job)
        self.assertEqual(requeue.returncode, 0, requeue.stderr)
        # Past COMPLETING: Slurm takes a new start time only for a job that is pending again.
        stopped = self.wait_for(out, lambda text: "requeued 1 time" in text and text.count(" stopped: ") == 2
                                and "PENDING" in text)[-1]
        self.assertIn("its runs are kept", stopped)
        cut = {n: counted_runs(os.path.join(out, n)) for n in ("n1", "n2")}
        # Slurm holds a requeued job a while before it may start again.
        self.cluster.run("scontrol", "update", f"jobid={job}", "StartTime=now")
        final = self.wait_for(out, lambda text: "COMPLETED" in text and "across: " + out in text)[-1]
        for node in ("n1", "n2"):
            runs = counted_runs(os.path.join(out, node))
            self.assertEqual(runs[:len(cut[node])], cut[node], "the runs before the requeue stay")
            self.assertEqual(collections.Counter(runs).most_common(1)[0][1], 1, "no run made twice")
            self.assertEqual(len(runs), 40, "every planned run")
            self.assertRegex(final, rf"{node} +done; 40 of 40 runs")

    def test_nodes_warned_before_the_time_limit_stop_and_say_that_resubmit_goes_on(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        # Runs for far longer than 3 minutes; Slurm warns 36 s before the limit (up to a minute early).
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "3m", "--out", out, "--runs", "1000",
                              "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(out, "fleet.sbatch"), encoding="utf-8") as f:
            self.assertIn("#SBATCH --signal=TERM@36\n", f.read())
        final = self.wait_for(out, lambda text: "COMPLETED" in text
                              and text.count("stopped at Slurm's warning 36 s before the job's time limit") == 2)[-1]
        self.assertIn(f"./forkbench fleet resubmit {out}' goes on from them", final)
        self.assertNotIn("TIMEOUT", final, "each node stopped and wrote its report within the job")
        for node in ("n1", "n2"):
            self.assertGreater(len(counted_runs(os.path.join(out, node))), 20, "its runs are kept")
            self.assertTrue(os.path.exists(os.path.join(out, node, "results.json")), "and reported")

    def test_a_cancelled_fleet_keeps_its_runs_and_says_so(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        proc = self.forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out, "--runs", "20",
                              "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.wait_for(out, lambda text: text.count("running;") == 2 and all(
            os.path.exists(os.path.join(out, n, "runs.csv")) and len(counted_runs(os.path.join(out, n))) >= 2
            for n in ("n1", "n2")))
        proc = self.forkbench("fleet", "cancel", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("cancelled; each node keeps the runs it finished", proc.stdout)
        final = self.wait_for(out, lambda text: "CANCELLED" in text and text.count(" stopped: ") == 2)[-1]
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
        final = self.wait_for(out, lambda text: "across: " + out in text and "COMPLETED" in text)[-1]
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
        first = self.job_of(out)
        proc = self.forkbench("fleet", "resubmit", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("on n2, each going on from its journal", proc.stdout)
        again = self.wait_for(out, lambda text: "across: " + out in text and "COMPLETED" in text
                              and "n2-2             done" in text)[-1]
        self.assertIn(f"(submitted again; before it: job {first})", again)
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
            self.wait_for(out, lambda text: "PENDING" in text, seconds=60)
            check = self.cluster.run("squeue", "-h", "-n", "forkbench-fleet-check", "-o", "%i %T")
            self.assertEqual(check.stdout.strip(), "", "the check's stand-in is gone")
        finally:
            self.cluster.run("scontrol", "update", "nodename=n2", "state=resume")
        final = self.wait_for(out, lambda text: "COMPLETED" in text and "across: " + out in text)[-1]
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


@unittest.skipIf(_slurm_usable(), _slurm_usable())
class LocalClusterCommand(unittest.TestCase):
    """./forkbench fleet local: a user without a cluster tries a fleet in two commands, and stops it."""

    def test_start_a_fleet_on_it_without_naming_it_then_stop_with_nothing_left(self):
        root = os.path.join(tempfile.mkdtemp(), "local-cluster")
        env = {k: v for k, v in os.environ.items() if k not in ("SLURM_CONF", "FORKBENCH_LOCK_DIR")}
        env[local_cluster.ROOT_VARIABLE] = root

        def forkbench(*argv):
            return subprocess.run([os.path.join(REPO, "forkbench"), *argv], env=env, capture_output=True, text=True,
                                  timeout=300, stdin=subprocess.DEVNULL)
        started = forkbench("fleet", "local", "start")
        try:
            self.assertEqual(started.returncode, 0, started.stderr)
            self.assertIn("a Slurm of two nodes, n1 and n2, runs on this machine", started.stdout)
            self.assertIn("runs already", forkbench("fleet", "local", "start").stdout)
            self.assertIn("n1 idle n2 idle", forkbench("fleet", "local", "status").stdout)
            out = os.path.join(tempfile.mkdtemp(), "fleet")
            proc = forkbench("fleet", "submit", "--nodes", "2", "--time", "10m", "--out", out, "--runs", "2",
                             "--bin", fake_bin(), "--no-fairness", "--as-it-comes")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("on 2 nodes of the local cluster", proc.stdout)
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


class BadInput(unittest.TestCase):
    """Refused in one line before Slurm is asked."""

    def test_each_is_one_line(self):
        taken = tempfile.mkdtemp()
        with open(os.path.join(taken, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("mine\n")
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        cases = ((["--nodes", "2", "--out", out, "--resume", "x"], "a fleet takes no --resume"),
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
                       "repo": REPO}, f)
        real = importlib.util.find_spec
        with mock.patch("importlib.util.find_spec", lambda name, *a: None if name == "statsmodels" else real(name, *a)):
            self.assertEqual(fleet.node([folder, "n1"], None), 1)
        with open(os.path.join(folder, "nodes", "n1.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["state"], "failed")
        self.assertIn("statsmodels missing on the node", record["why"])
        self.assertIn("installs nothing", record["why"])
        self.assertFalse(os.path.exists(os.path.join(folder, "n1")), "no comparison was begun")

    def test_a_node_whose_checkout_moved_since_the_submit_measures_nothing(self):
        from tools.runner import fleet
        from tools.runner.measuring.machine import git_commit
        for pinned, runs in (("0" * 40, False), (git_commit(REPO), True)):
            with self.subTest(pinned=pinned[:7]):
                folder = tempfile.mkdtemp()
                with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
                    json.dump({"compare": ["--runs", "1", "--bin", fake_bin(), "--no-build", "--as-it-comes",
                                           "--no-fairness"], "jobs": [], "repeats": 1, "repo": REPO,
                               "commit": pinned}, f)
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
        folder = tempfile.mkdtemp()
        os.makedirs(os.path.join(folder, "nodes"))
        with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
            json.dump({"compare": ["--runs", "2"], "jobs": [], "repeats": 1}, f)
        with open(os.path.join(folder, "nodes", "allocated.txt"), "w", encoding="utf-8") as f:
            f.write("n1\nn2\n")
        node_wrote(folder, "n1", "done")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertRegex(text, r"n1 +done")
        self.assertRegex(text, rf"n2 +never wrote into {folder}: does the node see it\?")

    def test_without_slurm_the_line_says_where_to_run_it(self):
        out = os.path.join(tempfile.mkdtemp(), "fleet")
        with mock.patch.dict(os.environ, {"PATH": tempfile.mkdtemp()}):
            rc, _, err, _ = compare(["fleet", "submit", "--nodes", "2", "--out", out, "--budget", "1m"], None)
        self.assertEqual(rc, 2)
        self.assertIn("Slurm's sbatch is not on the PATH: run this on the cluster's login node", err)
        rc, _, err, _ = compare(["fleet", "status", tempfile.mkdtemp()], None)
        self.assertEqual(rc, 2)
        self.assertIn("is not a fleet's folder", err)


def fleet_folder(jobs, compare_args=("--budget", "1m")):
    """A fleet's folder as submit leaves it: its record, naming these jobs, and no node yet."""
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "nodes"))
    with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
        json.dump({"compare": list(compare_args), "jobs": jobs, "repeats": 1}, f)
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


class StandInSlurm(unittest.TestCase):
    """Slurm's commands stood in for by scripts that log their arguments: what
    a fleet's folder or its options hold reaches Slurm only as what it is."""

    def setUp(self):
        self.tools = tempfile.mkdtemp()
        self.log = os.path.join(self.tools, "calls")
        self.answer = os.path.join(self.tools, "scontrol.out")
        for name, body in (("sbatch", 'case "$*" in *--parsable*) echo 42 ;; esac'),
                           ("scancel", ""), ("scontrol", f'cat {self.answer} 2>/dev/null || exit 1')):
            path = os.path.join(self.tools, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "{name} $*" >> {self.log}\n{body}\n')
            os.chmod(path, 0o755)
        patcher = mock.patch.dict(os.environ, {"PATH": self.tools + os.pathsep + os.environ["PATH"]})
        patcher.start()
        self.addCleanup(patcher.stop)

    def calls(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_node_that_never_wrote_is_told_by_how_the_job_ended(self):
        folder = tempfile.mkdtemp()
        os.makedirs(os.path.join(folder, "nodes"))
        with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
            json.dump({"compare": ["--runs", "2"], "jobs": ["42"], "repeats": 1}, f)
        with open(os.path.join(folder, "nodes", "allocated.txt"), "w", encoding="utf-8") as f:
            f.write("n1\n")
        for job_state, said in (("CANCELLED", "n1               never started: the job ended first (cancelled)"),
                                ("TIMEOUT", "never started: the job ended first (timeout)"),
                                ("RUNNING", "n1               starting"),
                                ("COMPLETED", "never wrote into")):
            with self.subTest(job_state):
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(f"JobId=42 JobName=forkbench-fleet JobState={job_state} Reason=None Restarts=0\n")
                rc, out, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, 0, err)
                self.assertIn(said, out)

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
        self.assertEqual(script.splitlines()[5:5 + len(directives)], directives, "every directive before any command")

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

    def test_no_option_is_taken_by_an_abbreviation(self):
        for argv, why in ((["compare", "--bud", "5m"], "unrecognized arguments: --bud"),
                          (["fleet", "submit", "--nodes", "2", "--out", "x", "--tim", "5m"],
                           "unrecognized arguments: --tim")):
            with self.subTest(argv[-2]):
                rc, _, err, _ = compare(argv, None)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)
        self.assertEqual(self.calls(), [])

    def test_a_job_id_planted_in_the_record_never_reaches_slurm_as_an_option(self):
        for jobs in (["4242", "--me"], ["--me"], [4242], ["42 43"]):
            with self.subTest(jobs=jobs):
                folder = fleet_folder(jobs)
                for action in ("cancel", "status"):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    self.assertEqual(rc, 2, err)
                    self.assertIn("is damaged: its jobs are not Slurm job ids", err)
        self.assertEqual(self.calls(), [])

    def answer_state(self, folder, state):
        script = os.path.join(folder, "fleet.sbatch")
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write(f"JobId=1 JobName=forkbench-fleet Command={script} JobState={state} Reason=None Restarts=0\n")

    def test_resubmit_sends_only_the_nodes_not_done_and_records_the_job(self):
        folder = fleet_folder(["7"])
        for node, complete in (("n1", True), ("n2", False), ("n3", False)):
            node_wrote(folder, node, "done" if complete else "failed", complete)
        self.answer_state(folder, "RUNNING")
        rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("job 7 of this fleet is still running", err)
        self.assertFalse([c for c in self.calls() if c.startswith("sbatch")], "nothing submitted beside it")
        self.answer_state(folder, "FAILED")
        rc, out, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 42 on n2, n3", out)
        self.assertIn(f"sbatch --parsable --nodes=2 --nodelist=n2,n3 {folder}/fleet.sbatch", self.calls())
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["jobs"], ["7", "42"])
        for node in ("n2", "n3"):
            open(os.path.join(folder, node, "COMPLETE"), "w").close()
        self.answer_state(folder, "COMPLETED")
        rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("every node of", err)

    def test_status_says_how_a_job_that_slurm_forgot_ended(self):
        folder = fleet_folder(["42"])
        node_wrote(folder, "n1", "running")
        sacct = os.path.join(self.tools, "sacct")
        for accounting, end, said, node in (
                ("echo TIMEOUT", None, "job 42, TIMEOUT (from Slurm's accounting)", "n1               stopped (timeout)"),
                ("exit 1", "0", "job 42, ended: its script ran to its end (across's exit status 0)",
                 "stopped (the job has ended)"),
                ("exit 1", None, "job 42, no longer known to Slurm, which keeps no accounting here", "stopped")):
            with self.subTest(accounting=accounting, end=end):
                with open(sacct, "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\n{accounting}\n")
                os.chmod(sacct, 0o755)
                ended = os.path.join(folder, "nodes", "job-42.end")
                if end is None and os.path.exists(ended):
                    os.remove(ended)
                elif end is not None:
                    with open(ended, "w", encoding="utf-8") as f:
                        f.write(end + "\n")
                rc, out, err, _ = compare(["fleet", "status", folder], None)  # scontrol has forgotten job 42
                self.assertEqual(rc, 0, err)
                self.assertIn(said, out)
                self.assertIn(node, out)

    def test_the_status_of_many_nodes_ends_with_what_they_come_to(self):
        folder = fleet_folder(["42"])
        for node, state in (("n1", "done"), ("n2", "done"), ("n3", "failed"), ("n4", "running")):
            node_wrote(folder, node, state, state == "done", why="its build failed" if state == "failed" else None)
        with open(os.path.join(folder, "nodes", "allocated.txt"), "w", encoding="utf-8") as f:
            f.write("n1\nn2\nn3\nn4\nn5\n")
        self.answer_state(folder, "RUNNING")
        rc, out, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("  comparisons: 2 done, 1 failed, 1 running, 1 starting\n", out)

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
        self.assertLess(before, next(i for i, l in enumerate(script) if l.startswith("for node in")))
        self.assertGreater(before, max(i for i, l in enumerate(script) if l.startswith("#SBATCH")))
        check = next(c for c in self.calls() if c.startswith("sbatch --hold"))
        self.assertIn("--qos=high --mem=8G", check, "Slurm judges them before anything is written")
        for argv, why in ((["--sbatch=--time=5"], "the fleet sets --time itself (give the fleet's own --time)"),
                          (["--sbatch=--output=/tmp/x"], "the fleet sets --output itself"),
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
        self.assertIn('--output="$fleet/slurm-%j-$node.out"', script)
        self.assertIn('echo "$ended" > "$fleet/nodes/job-$SLURM_JOB_ID.end"', script)
        self.assertTrue(script.rstrip().endswith('exit "$ended"'), "the job ends as across did")

    def test_cancel_follows_every_job_of_the_fleet_still_running(self):
        folder = fleet_folder(["5", "9"])
        self.answer_state(folder, "RUNNING")
        rc, out, err, _ = compare(["fleet", "cancel", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertEqual([c for c in self.calls() if c.startswith("scancel")], ["scancel 9", "scancel 5"])
        self.assertIn("fleet: job 5, 9 cancelled", out)
        self.answer_state(folder, "CANCELLED")
        rc, _, err, _ = compare(["fleet", "cancel", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("job 9 is not cancelled: it has ended", err)

    def test_cancel_cancels_only_a_job_that_is_this_fleets(self):
        folder = fleet_folder(["4242"])
        script = os.path.join(folder, "fleet.sbatch")
        for answer, cancelled in (("JobId=4242 JobName=other Command=/home/me/other.sh JobState=RUNNING", False),
                                  ("JobId=4242 JobName=forkbench-fleet Command=/elsewhere/fleet.sbatch", False),
                                  (None, False),
                                  (f"JobId=4242 JobName=forkbench-fleet Command={script} JobState=RUNNING", True)):
            with self.subTest(answer=answer):
                if answer is None:
                    os.remove(self.answer)
                else:
                    with open(self.answer, "w", encoding="utf-8") as f:
                        f.write(answer + "\n")
                rc, text, err, _ = compare(["fleet", "cancel", folder], None)
                self.assertEqual(rc, 0 if cancelled else 2, err)
                self.assertEqual("scancel 4242" in self.calls(), cancelled)
                if not cancelled:
                    self.assertIn("job 4242 is not cancelled: ", err)
                    self.assertIn("Slurm no longer knows it" if answer is None else "it is not this fleet's", err)
        self.assertEqual([c for c in self.calls() if c.startswith("scancel")], ["scancel 4242"])


class NodeFolders(unittest.TestCase):
    def test_status_counts_a_median_within_5_percent_by_its_share_whatever_its_seconds(self):
        folder = fleet_folder([], ["--runs", "2"])
        node = os.path.join(folder, "n1")
        os.makedirs(node)
        with open(os.path.join(node, "plan.json"), "w", encoding="utf-8") as f:
            json.dump({"selection": ["a", "b", "c"], "options": {}}, f)
        with open(os.path.join(node, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"summary": [{"median": 2.0, "half_width": 0.09}, {"median": 0.2, "half_width": 0.03},
                                   {"median": 0.5, "half_width": 0.04}]}, f)
        node_wrote(folder, "n1", "running")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("2/3 medians within +-5%", text, "+-3% and +-4% are, +-9% is not")

    def test_a_node_folder_that_is_a_link_is_left_out_of_across(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.02),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.01)])
        folder = fleet_folder([], ["--runs", "2"])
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
