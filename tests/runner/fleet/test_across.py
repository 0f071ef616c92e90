"""fleet across: made by the last node to end, once no node's job may
still run; the nodes pooled by kind; a failed making said by the status
until one is made; a node's folder that is a link left out."""

import json
import os
import tempfile
import unittest

from tests.runner.fakes import compare, make_bin
from tests.runner.fleet.folders import fleet_folder, node_wrote
from tests.runner.fleet.stand_in import StandInSlurm


class LastNode(StandInSlurm):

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


class Across(unittest.TestCase):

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
        from tools.runner.fleet.across import kind_features, node_kind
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
