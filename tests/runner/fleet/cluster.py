"""A Slurm cluster of the fleet's tests' own (the runner's local cluster, in
a temporary folder), the runner as a user runs it beside that cluster, and
the waits for what a fleet comes to. A cluster's tests run one at a time
(tests/CMakeLists.txt), each stopping its cluster by its daemons' ids."""

import json
import os
import subprocess
import tempfile
import time

from tools.runner.fleet.slurm import local_cluster
from tests.runner.fakes import REPO, WATCHDOG

# Why no cluster can start here (not root, Slurm not installed), or None.
WHY_NO_CLUSTER = local_cluster.missing()
WHY_NO_HOSTS = local_cluster.missing(hosts=True)
# How often a wait asks again: Slurm's and the nodes' pace, not a guess of when.
ASK_EVERY = 1.0
# The longest one wait goes on while what it looks at keeps changing: below
# CTest's ten minutes for the module (tests/CMakeLists.txt), so that the wait
# fails and the cluster is stopped by its own test.
CEILING = 1.5 * WATCHDOG


def start_cluster(**options):
    """The runner's local cluster, in a folder of this test's own, started."""
    return local_cluster.LocalCluster(tempfile.mkdtemp(prefix="forkbench-slurm-"), **options).start()


def run_forkbench(env, *argv):
    """The runner as a user runs it, in this environment."""
    return subprocess.run([os.path.join(REPO, "forkbench"), *argv], env=env, capture_output=True, text=True,
                          timeout=WATCHDOG, stdin=subprocess.DEVNULL)


def wait_while_moving(look, ready, what, clock=time.monotonic, sleep=time.sleep):
    """Looks (look()) until ready(what it saw) and returns every look, in
    turn. A fleet is waited for as long as it moves: the wait fails, as a
    hang, once it has seen nothing new for WATCHDOG seconds (a look it has
    seen before, as a status going back and forth, is no move), however long
    a loaded machine takes to get there; and, as a status that never stops
    changing is no progress either, once it has waited CEILING seconds in
    all, so that it fails named and the cluster is stopped before CTest
    ends the module."""
    seen = [look()]
    known = {repr(seen[-1])}
    began = moved = clock()
    while not ready(seen[-1]):
        now = clock()
        if now - moved > WATCHDOG:
            raise AssertionError(f"{what}: nothing new for {WATCHDOG:g} s, a hang; last seen:\n{seen[-1]}")
        if now - began > CEILING:
            raise AssertionError(f"{what}: still changing after {CEILING:g} s, no end; last seen:\n{seen[-1]}")
        sleep(ASK_EVERY)
        seen.append(look())
        if repr(seen[-1]) not in known:
            known.add(repr(seen[-1]))
            moved = clock()
    return seen


class OnACluster:
    """What a test case on a cluster (self.cluster) does with its fleets."""

    def forkbench(self, *argv):
        """The runner as a user runs it, in the cluster's environment."""
        return run_forkbench(self.cluster.env, *argv)

    def status(self, folder):
        proc = self.forkbench("fleet", "status", folder)
        # done, failed, still going
        self.assertIn(proc.returncode, (0, 1, 3), proc.stderr)
        return proc.stdout

    def wait_for(self, folder, ready):
        """The fleet's statuses, in turn, until one is ready (ready(its text))."""
        return wait_while_moving(lambda: self.status(folder), ready, "the fleet never got there")

    def job_of(self, folder, node):
        """The latest job of the node."""
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            return json.load(f)["node_jobs"][node][-1]

    @staticmethod
    def ended(text):
        """Every job of the fleet has ended, and across has had its turn."""
        return not any(state in text for state in ("PENDING", "RUNNING", "COMPLETING", "CONFIGURING", "starting"))



class OnTwoNodes(OnACluster):
    """A test case with a cluster of two nodes on this host (self.cluster),
    started for its tests and stopped by its daemons' ids after them."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = start_cluster()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()


def user_of_a_local_cluster():
    """(the folder of a local cluster not yet started, the runner as a user
    runs it with that cluster as their own and no other Slurm named)."""
    root = os.path.join(tempfile.mkdtemp(), "local-cluster")
    env = {k: v for k, v in os.environ.items() if k not in ("SLURM_CONF", "FORKBENCH_LOCK_DIR")}
    env[local_cluster.ROOT_VARIABLE] = root
    return root, lambda *argv: run_forkbench(env, *argv)
