"""fleet node, each node's step: what it lacks named and nothing installed,
its own checkout run and a moved one refused, a folder it cannot see, how
a comparison ended, and the build folder that is the user's own."""

import importlib.util
import io
import json
import os
import shutil
import tempfile
import unittest
from contextlib import redirect_stderr
from unittest import mock

from tests.runner.fakes import REPO, compare
from tests.runner.fleet.folders import FLEET_ID, fake_bin, fleet_folder, node_wrote
from tests.runner.fleet.stand_in import StandInSlurm


class NodeStep(unittest.TestCase):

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

    def test_a_comparison_killed_by_a_signal_is_named_by_the_signal(self):
        from tools.runner.fleet.node import ended
        for code, words in ((-9, "killed by SIGKILL"), (-15, "killed by SIGTERM"), (2, "ended with exit status 2")):
            with self.subTest(code=code):
                self.assertIn(words, ended(code))


class NodeBuild(StandInSlurm):

    def test_the_build_folder_is_the_users_own_beneath_the_scratch_given(self):
        from tools.runner.fleet.build_folder import build_root
        scratch = tempfile.mkdtemp()
        folder = os.path.join(tempfile.mkdtemp(), "fleet")
        record = {"build_dir": scratch}
        root = build_root(folder, record, "n1")
        self.assertTrue(root.startswith(os.path.join(scratch, "forkbench-fleet-")) and root.endswith("/n1"), root)
        self.assertTrue(os.path.isdir(root))
        self.assertEqual(build_root(folder, record, "n1"), root, "the same folder for a requeue")
        other = os.path.join(tempfile.mkdtemp(), "fleet")
        planted = build_root(other, record, "n1")
        shutil.rmtree(os.path.dirname(planted))
        os.symlink(tempfile.mkdtemp(), os.path.dirname(planted))  # another user's link where the build would go
        with self.assertRaises(Exception) as caught:
            build_root(other, record, "n1")
        self.assertIn("is not a folder of this user's alone (it is a link", str(caught.exception))
        # A variable of the job's environment, read on the node.
        with mock.patch.dict(os.environ, {"TMPDIR": scratch}):
            self.assertEqual(build_root(folder, {"build_dir": "$TMPDIR/fb"}, "n1"),
                             os.path.join(scratch, "fb", os.path.basename(os.path.dirname(root)), "n1"))
        with mock.patch.dict(os.environ, {"TMPDIR": "relative"}):
            with self.assertRaises(Exception) as caught:
                build_root(folder, {"build_dir": "$TMPDIR"}, "n1")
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


if __name__ == "__main__":
    unittest.main()
