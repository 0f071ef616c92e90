"""The result folders: named for what made them, listed with what each
holds, and removed when a user asks, never one being run, a link or a
folder outside results/."""

import io
import json
import os
import tempfile
import unittest
from contextlib import redirect_stderr

from tools.runner.measuring import filelocks
from tools.runner.cli import main
from tests.runner.fakes import compare, make_bin


def results(root, *argv):
    out = io.StringIO()
    rc = main(["results", *argv], results_root=root, out=out)
    return rc, out.getvalue()


class ResultFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.04)])

    def setUp(self):
        self.root = tempfile.mkdtemp()

    def test_a_folder_name_with_control_characters_is_shown_not_obeyed(self):
        rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness"], self.bin, self.root)
        self.assertEqual(rc, 0, err)
        made = next(n for n in os.listdir(self.root) if not n.startswith("latest"))
        os.rename(os.path.join(self.root, made), os.path.join(self.root, "a\nfake row\x1b[2J"))
        rc, text = results(self.root)
        self.assertEqual(rc, 0)
        self.assertEqual(len(text.strip().splitlines()), 2, text)
        self.assertIn("a\\x0afake row\\x1b[2J", text)

    def test_folders_are_named_for_what_made_them_and_listed_with_what_they_hold(self):
        for argv in (["compare", "--runs", "2"], ["scale", "--runs", "1", "--cpus-steps", "1"]):
            rc, text, err, _ = compare(argv, self.bin, self.root)
            self.assertEqual(rc, 0, text + err)
        names = sorted(n for n in os.listdir(self.root) if not n.startswith("latest"))
        self.assertRegex(names[0], r"^compare-\d{8}T\d{6}Z$")
        self.assertRegex(names[1], r"^scale-\d{8}T\d{6}Z$")
        cut = os.path.join(self.root, names[0])
        os.remove(os.path.join(cut, "COMPLETE"))
        rc, text = results(self.root)
        self.assertEqual(rc, 0)
        lines = text.splitlines()
        self.assertEqual(lines[0].split(), ["folder", "command", "date", "programs", "runs", "state", "size"])
        by_name = {l.split()[0]: l.split() for l in lines[1:]}
        self.assertEqual(by_name[names[0]][1], "compare")
        self.assertEqual(by_name[names[0]][5:7], ["2", "4"], "2 programs, 4 runs")
        self.assertEqual(by_name[names[0]][7], "cut")
        self.assertEqual(by_name[names[1]][1:2] + by_name[names[1]][7:8], ["scale", "complete"])

    def fleet(self, submitted):
        """A fleet's folder under results/, as submit and a node leave it: its
        record, and its node's comparison, complete."""
        folder = os.path.join(self.root, "my-fleet")
        os.makedirs(os.path.join(folder, "nodes"))
        with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
            json.dump({"compare": ["--runs", "2"], "jobs": ["42"], "node_jobs": {"n1": ["42"]}, "repeats": 1,
                       "submitted": submitted}, f)
        rc, text, err, _ = compare(["compare", "--runs", "2", "--out", os.path.join(folder, "n1")], self.bin,
                                   self.root)
        self.assertEqual(rc, 0, text + err)
        return folder

    def test_every_kind_of_folder_is_listed_in_the_order_it_was_made_a_fleet_too(self):
        from tests.runner.fakes import MACHINE, script_folder
        windows = script_folder(machine=MACHINE + "began_utc=2021-06-01 10:00:00 UTC\n")
        for argv in (["compare", "--runs", "1", "--out", os.path.join(self.root, "aaa-newest")],
                     ["compare", "--import", windows, "--out", os.path.join(self.root, "zzz-windows")]):
            rc, text, err, _ = compare(argv, self.bin, self.root)
            self.assertEqual(rc, 0, text + err)
        self.fleet("2020-01-01 00:00:00 UTC")
        rc, text = results(self.root)
        self.assertEqual(rc, 0)
        rows = [l.split() for l in text.splitlines()[1:]]
        self.assertEqual([r[0] for r in rows], ["my-fleet", "zzz-windows", "aaa-newest"], text)
        self.assertEqual(rows[0][1:4], ["fleet", "2020-01-01", "00:00:00"])
        self.assertEqual(rows[0][6:8], ["4", "complete"], "its node's runs, all complete")
        self.assertEqual(rows[1][2:4], ["2021-06-01", "10:00:00"])

    def test_a_hostile_fleet_folder_is_one_row_and_nothing_in_it_is_followed(self):
        def linked_record(folder):
            path = os.path.join(folder, "fleet.json")
            os.rename(path, path + ".real")
            os.symlink(path + ".real", path)

        def damaged_record(folder):
            with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
                f.write("[1")

        def linked_node(folder):
            node = os.path.join(folder, "n1")
            os.rename(node, node + ".real")
            os.symlink(node + ".real", node)

        # (what is done to a complete fleet's folder, its row's command, runs and state)
        cases = [(linked_record, "-", "damaged"), (damaged_record, "-", "damaged"), (linked_node, "-", "cut")]
        for harm, runs, state in cases:
            with self.subTest(harm.__name__):
                self.root = tempfile.mkdtemp()
                harm(self.fleet("2020-01-01 00:00:00 UTC"))
                rc, text = results(self.root)
                self.assertEqual(rc, 0, text)
                rows = [l.split() for l in text.splitlines()[1:]]
                self.assertEqual(len(rows), 1, text)
                self.assertEqual(rows[0][:2] + rows[0][5:8], ["my-fleet", "fleet", "-", runs, state], text)

    def test_a_fleet_folder_is_removed_as_any_other(self):
        folder = self.fleet("2020-01-01 00:00:00 UTC")
        rc, text = results(self.root, "--remove", "my-fleet")
        self.assertEqual(rc, 0, text)
        self.assertIn("removed my-fleet (fleet, complete", text)
        self.assertFalse(os.path.exists(folder))

    def test_a_folder_removed_is_gone_and_latest_follows(self):
        made = []
        for _ in range(2):
            rc, text, err, _ = compare(["compare", "--runs", "1"], self.bin, self.root)
            self.assertEqual(rc, 0, text + err)
            made.append(text.strip().splitlines()[-2].split()[1].rstrip("/"))
        self.assertEqual(os.path.realpath(os.path.join(self.root, "latest")), os.path.realpath(made[1]))
        rc, text = results(self.root, "--remove", os.path.basename(made[1]))
        self.assertEqual(rc, 0, text)
        self.assertIn(f"removed {os.path.basename(made[1])} (compare, complete", text)
        self.assertFalse(os.path.exists(made[1]))
        self.assertEqual(os.path.realpath(os.path.join(self.root, "latest")), os.path.realpath(made[0]),
                         "latest points at the newest whole one left")

    def test_what_is_not_a_result_folder_of_its_own_is_refused_and_nothing_goes(self):
        rc, text, err, _ = compare(["compare", "--runs", "1"], self.bin, self.root)
        kept = text.strip().splitlines()[-2].split()[1].rstrip("/")
        outside = tempfile.mkdtemp()
        with open(os.path.join(outside, "plan.json"), "w", encoding="utf-8") as f:
            json.dump({}, f)
        os.symlink(outside, os.path.join(self.root, "planted"))
        plain = os.path.join(self.root, "notes")
        os.mkdir(plain)
        busy = os.path.join(self.root, "busy")
        os.mkdir(busy)
        with open(os.path.join(busy, "plan.json"), "w", encoding="utf-8") as f:
            json.dump({"command": "compare"}, f)
        held = filelocks.lock_folder(busy)
        self.addCleanup(held.release)
        for name, why in ((outside, "is not a folder of"), ("planted", "a link or a file"),
                          ("notes", "holds no result of forkbench"), ("busy", "is being run by process"),
                          ("..", "is not a folder of")):
            with self.subTest(name=name):
                out, err = io.StringIO(), io.StringIO()
                with redirect_stderr(err):
                    rc = main(["results", "--remove", os.path.basename(kept), name], results_root=self.root,
                              out=out)
                self.assertEqual(rc, 2)
                self.assertIn(why, err.getvalue())
                self.assertTrue(os.path.isdir(kept), "nothing is removed when one is refused")
        self.assertTrue(os.path.isdir(outside))


if __name__ == "__main__":
    unittest.main()
