"""./forkbench compare --import: a folder the Windows package's script
wrote, read back and checked like runs made here; and the damaged folders a
user may bring back."""

import os
import tempfile
import unittest
import zipfile

from tests.runner.fakes import MACHINE, compare, load, output, report, script_folder


def zipped(folder, top, leave_out=None):
    """A zip of folder's files under top/, as a user might bring it back."""
    zip_path = os.path.join(tempfile.mkdtemp(), "back.zip")
    with zipfile.ZipFile(zip_path, "w") as z:
        for root, _, files in os.walk(folder):
            for name in files:
                if name != leave_out:
                    path = os.path.join(root, name)
                    z.write(path, os.path.join(top, os.path.relpath(path, folder)))
    return zip_path


def imported(source, *more):
    out = os.path.join(tempfile.mkdtemp(), "imported")
    rc, text, err, _ = compare(["compare", "--import", source, "--out", out, *more], None)
    return rc, text, err, out


class Import(unittest.TestCase):
    def test_a_whole_folder_becomes_an_ordinary_result_folder(self):
        rc, text, err, out = imported(script_folder())
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual({r["command"] for r in doc["results"]},
                         {"forkbench_cs (win32)", "forkbench_cs_nopad (win32)", "forkbench_bts (win32)",
                          "forkbench_bts_nopad (win32)"})
        self.assertTrue(all(len(r["times"]) == 2 for r in doc["results"]))
        header = doc["header"]
        self.assertEqual(header["measured_on"], "Windows 10.0.19045")
        self.assertEqual((header["cpu_model"], header["logical_processors"]), ("Some Processor @ 3.00GHz", 8))
        self.assertIn("padding vs none:", text)
        self.assertIn("bts vs cs", text.replace("cs vs bts", "bts vs cs"))
        run = doc["runs"][0]
        # Busy 4e7 of 8e7 units, the run's own 0.5 s (5e6 units) taken out.
        self.assertAlmostEqual(run["other_work_share"], (4e7 - 5e6) / 8e7, places=3)
        for name in ("runs.csv", "summary.csv", "results.md", "chart.png", "COMPLETE"):
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        # What Windows does not tell is said so, and more runs come from the script.
        self.assertNotIn("None", text)
        self.assertIn("processors busy with other work before the first run: not known", text)
        self.assertIn("run forkbench.cmd on that machine with more passes (at least 6 give an interval)", text)

    def test_a_zip_of_the_package_folder_imports_alike(self):
        zip_path = zipped(script_folder(), "forkbench-windows-x86/results")
        before = set(os.listdir(tempfile.gettempdir()))
        rc, text, err, out = imported(zip_path)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(len(load(out)["results"]), 4)
        self.assertEqual(load(out)["header"]["imported_from"], zip_path)
        self.assertEqual({n for n in set(os.listdir(tempfile.gettempdir())) - before
                          if n.startswith("forkbench-import-")}, set(), "the unpacked copy is removed")

    def test_the_processors_the_script_had_are_those_its_header_names(self):
        machine = MACHINE + "allowed_processors=0-4\nallowed_count=5\n"
        rc, text, err, out = imported(script_folder(machine=machine))
        self.assertEqual(rc, 0, text + err)
        header = load(out)["header"]
        self.assertEqual((header["logical_processors"], header["processors_used"]), (8, 5))
        self.assertIn("processors this comparison may use: 0-4 (5)", text)

    def test_a_damaged_zip_is_named_in_its_refusal(self):
        zip_path = zipped(script_folder(), "results", leave_out="deliverables.tsv")
        rc, _, err, _ = imported(zip_path)
        self.assertEqual(rc, 2, err)
        self.assertIn(f"{zip_path}:/results holds no deliverables.tsv", err)
        self.assertNotIn("forkbench-import-", err)

    def test_diff_names_the_platform_as_a_machine_difference(self):
        _, _, _, one = imported(script_folder())
        other = script_folder()
        with open(os.path.join(other, "machine.txt"), "w", encoding="ascii") as f:
            f.write(MACHINE.replace("Windows 10.0.19045", "Windows 10.0.19045 under Wine 8.0"))
        _, _, _, two = imported(other)
        rc, text, err, _ = compare(["diff", one, two], None)
        self.assertIn("platform (measured on) differs: Windows 10.0.19045 -> Windows 10.0.19045 under Wine 8.0", text)

    def test_a_cut_folder_imports_what_was_made_and_says_so(self):
        folder = script_folder(skip={(2, "forkbench_bts"), (2, "forkbench_bts_nopad")})
        with open(os.path.join(folder, "pass2", "forkbench_bts.report.tmp"), "w", encoding="ascii") as f:
            f.write("status=0\nwall")  # the launcher was writing it when the window was closed
        rc, text, err, out = imported(folder)
        self.assertEqual(rc, 0, text + err)
        self.assertIn("2 planned runs were not made on the Windows machine", text)
        times = {r["command"]: len(r["times"]) for r in load(out)["results"]}
        self.assertEqual(times["forkbench_bts (win32)"], 1)

    def test_a_damaged_run_is_named_and_left_out(self):
        folder = script_folder()
        with open(os.path.join(folder, "pass1", "forkbench_cs.report"), "w", encoding="ascii") as f:
            f.write("status=0\n")
        rc, text, err, out = imported(folder)
        self.assertEqual(rc, 1, "an invalid run makes the command fail")
        self.assertIn("damaged: pass1/forkbench_cs: its report lacks", text)
        times = {r["command"]: len(r["times"]) for r in load(out)["results"]}
        self.assertEqual(times["forkbench_cs (win32)"], 1)

    def test_runs_are_checked_as_runs_made_here(self):
        folder = script_folder()
        with open(os.path.join(folder, "pass1", "forkbench_cs_nopad.report"), "w", encoding="ascii") as f:
            f.write(report(0.41, left=1))
        with open(os.path.join(folder, "pass2", "forkbench_cs_nopad.out"), "wb") as f:
            f.write(output(4, 0.4))
        rc, text, _, _ = imported(folder)
        self.assertEqual(rc, 1)
        self.assertIn("left a process running after it ended", text)
        self.assertIn("9 lines, expected 11", text)


class DamagedFolders(unittest.TestCase):
    def assert_refused(self, source, text):
        rc, _, err, _ = imported(source)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(text, err)

    def test_each_is_refused_in_one_line(self):
        foreign = script_folder()
        with open(os.path.join(foreign, "pass1", "notes.txt"), "w", encoding="ascii") as f:
            f.write("hello")
        missing = script_folder()
        with open(os.path.join(missing, "plan.txt"), "a", encoding="ascii") as f:
            f.write("program=forkbench_spin\r\n")
        stray = script_folder()
        os.makedirs(os.path.join(stray, "elsewhere"))
        escaping = os.path.join(tempfile.mkdtemp(), "evil.zip")
        with zipfile.ZipFile(escaping, "w") as z:
            z.writestr("../../outside.txt", "x")
        not_zip = os.path.join(tempfile.mkdtemp(), "back.zip")
        with open(not_zip, "w", encoding="ascii") as f:
            f.write("not a zip")
        no_plan = script_folder()
        os.remove(os.path.join(no_plan, "plan.txt"))
        for source, text in ((foreign, "holds pass1/notes.txt, which no planned run writes"),
                             (missing, "planned forkbench_spin, which its deliverables.tsv does not list"),
                             (stray, "holds elsewhere, which the script does not write"),
                             (escaping, "which would land outside the folder"),
                             (not_zip, "is not a zip file"),
                             (no_plan, "holds no comparison made by forkbench.cmd"),
                             ("/nonexistent/folder", "no such folder or zip file")):
            with self.subTest(text=text):
                self.assert_refused(source, text)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(os.path.dirname(escaping)), "outside.txt")))


if __name__ == "__main__":
    unittest.main()
