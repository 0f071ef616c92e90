"""The fleet's nodes picked at submit: distinct, the idle ones first, then
those with the shortest queue; a node list expanded by Slurm, and a job
Slurm refuses part-way leaving the rest for resubmit."""

import json
import os
import tempfile
import unittest

from tests.runner.fakes import compare
from tests.runner.fleet.stand_in import StandInSlurm


class Picking(StandInSlurm):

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


if __name__ == "__main__":
    unittest.main()
