"""Slurm's commands stood in for by scripts that log their arguments, for
the fleet's tests that need no cluster: what a fleet's folder or its options
hold reaches Slurm only as what it is."""

import json
import os
import sys
import tempfile
import unittest
from unittest import mock

STAND_IN_SQUEUE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "squeue_stand_in.py")


class StandInSlurm(unittest.TestCase):
    """A test case whose PATH finds the stand-ins first: sbatch, scancel,
    sinfo, squeue, scontrol and sacct, each logging its call."""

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

    def answer_state(self, folder, states):
        """Slurm's answer: each job ({job: state}) of this fleet, in that state."""
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            fleet_id = json.load(f)["id"]
        with open(self.answer, "w", encoding="utf-8") as f:
            for job, state in states.items():
                f.write(f"JobId={job} JobName=forkbench-fleet-{fleet_id} JobState={state} Reason=None Restarts=0\n")
