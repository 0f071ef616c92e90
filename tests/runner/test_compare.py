import csv
import io
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stderr

from tools.runner.cli import main
from tests.runner.fakes import make_bin

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def compare(argv, bin_dir, results_root=None):
    out, err = io.StringIO(), io.StringIO()
    lines = []
    with redirect_stderr(err):
        rc = main(argv, bin_dir=bin_dir, results_root=results_root or tempfile.mkdtemp(), out=out,
                  progress=lines.append)
    return rc, out.getvalue(), err.getvalue(), lines


class CompareFakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([
            ("forkbench_cs", "good", "cs", False, 5, 8000, 2.0),
            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 4.0),
            ("forkbench_bts", "missing_line", "bts", False, 5, 8000, 1.0),
            ("forkbench_bts_nopad", "stderr", "bts", False, 5, 0, 1.0),
            ("forkbench_bts16", "crash", "bts", False, 16, 8000, 1.0),
            ("forkbench_bts32", "hang", "bts", False, 32, 8000, 1.0),
        ])
        cls.out = os.path.join(tempfile.mkdtemp(), "result")
        cls.rc, cls.text, cls.err, cls.progress = compare(
            ["compare", "--runs", "2", "--timeout", "1", "--out", cls.out], cls.bin)

    def test_invalid_runs_make_the_command_fail(self):
        self.assertEqual(self.rc, 1)

    def test_progress_names_each_run_and_the_time_left(self):
        runs = [l for l in self.progress if l.startswith("[")]
        self.assertEqual(len(runs), 12)
        self.assertTrue(runs[0].startswith("[ 1/12] forkbench_bts "), runs[0])  # grouped by kind
        self.assertIn("INVALID: 10 lines, expected 11", runs[0])
        cs = next(l for l in runs if " forkbench_cs " in l)
        self.assertIn("run 1/2  2 s", cs)
        self.assertIn("left", runs[-1])
        # Round-robin: every deliverable once before any runs twice.
        order = [l.split("] ", 1)[1].split()[0] for l in runs]
        self.assertEqual(order[:6], order[6:])
        self.assertEqual(len(set(order[:6])), 6)

    def test_table_names_the_invalid_runs_with_their_reasons(self):
        for reason in ("10 lines, expected 11", "wrote to standard error: oops", "exit by signal SIGSEGV",
                       "timed out after 1 s"):
            self.assertIn(reason, self.text)
        row = next(l for l in self.text.splitlines() if l.startswith("forkbench_cs_nopad"))
        self.assertIn("2.00x", row)
        self.assertIn("4.000", row)
        self.assertIn("padding vs none", self.text)
        self.assertIn("0.500x", self.text)

    def test_runs_csv_has_every_run_with_its_resource_use(self):
        with open(os.path.join(self.out, "runs.csv"), encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 12)
        good = [r for r in rows if r["valid"] == "True"]
        self.assertEqual({r["deliverable"] for r in good}, {"forkbench_cs", "forkbench_cs_nopad"})
        for r in good:
            self.assertGreater(float(r["user_seconds"]) + float(r["system_seconds"]), 0)
            self.assertGreater(int(r["max_rss_kib"]), 0)
        self.assertEqual({r["reason"] for r in rows if r["deliverable"] == "forkbench_bts16"},
                         {"exit by signal SIGSEGV"})

    def test_json_results_in_the_common_export_shape(self):
        with open(os.path.join(self.out, "results.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertFalse(doc["partial"])
        self.assertEqual([r["command"] for r in doc["results"]], ["forkbench_cs", "forkbench_cs_nopad"])
        first = doc["results"][0]
        for key in ("command", "mean", "stddev", "median", "min", "max", "times"):
            self.assertIn(key, first)
        self.assertEqual(first["times"], [2.0, 2.0])
        self.assertEqual(doc["baseline"], "forkbench_cs")
        self.assertIn("cpu_model", doc["header"])
        self.assertEqual(len(doc["summary"]), 6)

    def test_summary_and_markdown(self):
        with open(os.path.join(self.out, "summary.csv"), encoding="utf-8") as f:
            rows = {r["deliverable"]: r for r in csv.DictReader(f)}
        self.assertEqual(rows["forkbench_cs_nopad"]["ratio"], "2.0")
        self.assertEqual(rows["forkbench_bts32"]["valid_runs"], "0")
        with open(os.path.join(self.out, "results.md"), encoding="utf-8") as f:
            md = f.read()
        self.assertIn("| deliverable |", md)
        self.assertIn("| forkbench_cs_nopad | cs |", md)
        self.assertIn("| padding vs none | 0.500x | 1 |", md)

    def test_chart_is_written(self):
        self.assertTrue(os.path.getsize(os.path.join(self.out, "chart.png")) > 1000)


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 1.0)])

    def assert_error(self, argv, text, bin_dir=None):
        rc, out, err, _ = compare(argv, bin_dir or self.bin)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertTrue(err.startswith("forkbench: "), err)
        self.assertIn(text, err)
        self.assertNotIn("Traceback", err)

    def test_each_bad_input_gets_its_line(self):
        blocker = tempfile.NamedTemporaryFile(delete=False)
        cases = [
            (["compare", "--only", "forkbench_x*"], "matches no deliverable; valid names: forkbench_cs"),
            (["compare", "--runs", "0"], "argument --runs: must be at least 1"),
            (["compare", "--runs", "-2"], "argument --runs: must be at least 1"),
            (["compare", "--runs", "many"], "argument --runs: takes a whole number"),
            (["compare", "--timeout", "0"], "argument --timeout: must be more than 0"),
            (["compare", "--cpus", "zero"], "--cpus takes a list"),
            (["compare", "--cpus", "100000"], "does not offer"),
            (["compare", "--baseline", "forkbench_bts"], "not among the selected"),
            (["compare", "--out", os.path.join(blocker.name, "sub")], "cannot write the result folder"),
            (["compare", "--bogus"], "unrecognized arguments"),
            (["diff", tempfile.mkdtemp(), tempfile.mkdtemp()], "holds no results"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                self.assert_error(argv, text)

    def test_missing_build(self):
        self.assert_error(["compare", "--no-build"], "run './forkbench build'", bin_dir=tempfile.mkdtemp())

    def test_an_out_folder_with_results_is_not_overwritten(self):
        out = tempfile.mkdtemp()
        with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as f:
            f.write("{}")
        self.assert_error(["compare", "--out", out], "already holds results")

    def test_names_outside_the_build_folder_are_refused(self):
        escaping = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 1.0)])
        os.remove(os.path.join(escaping, "forkbench_cs"))
        os.symlink("/bin/true", os.path.join(escaping, "forkbench_cs"))
        self.assert_error(["compare"], "outside the build folder", bin_dir=escaping)
        escaping = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 1.0)])
        with open(os.path.join(escaping, "deliverables.tsv"), "a", encoding="utf-8") as f:
            f.write("../../bin/sh\tcs\toff\t5\t0\t1\n")
        self.assert_error(["compare"], "unexpected name", bin_dir=escaping)

    def test_list_shows_the_settings(self):
        rc, out, _, _ = compare(["compare", "--list"], self.bin)
        self.assertEqual(rc, 0)
        self.assertIn("forkbench_cs", out)
        self.assertIn("5 philosophers  padded", out)


class Interrupt(unittest.TestCase):
    def test_ctrl_c_saves_what_finished_marked_partial(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 1.0),
                            ("forkbench_cs16", "hang", "cs", False, 16, 8000, 1.0)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        driver = ("import sys; from tools.runner.cli import main; "
                  f"sys.exit(main(['compare', '--runs', '1', '--out', {out!r}], bin_dir={bin_dir!r}))")
        proc = subprocess.Popen([sys.executable, "-c", driver], cwd=REPO, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(out):
            time.sleep(0.05)
        time.sleep(1.0)  # the good run finishes, the hanging one has started
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertIn("PARTIAL", stdout)
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertTrue(doc["partial"])
        self.assertEqual([r["command"] for r in doc["results"]], ["forkbench_cs"])
        self.assertNotIn("Traceback", stderr)


class Diff(unittest.TestCase):
    def write(self, times):
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"partial": False, "results": [{"command": k, "times": v} for k, v in times.items()]}, f)
        return folder

    def test_ratios_verdicts_and_geometric_mean(self):
        old = self.write({"forkbench_cs": [1.0, 1.01, 0.99, 1.0, 1.02], "forkbench_bts": [2.0, 2.1, 1.9],
                          "forkbench16": [1.0, 1.1, 0.9, 1.05]})
        new = self.write({"forkbench_cs": [2.0, 2.02, 1.98, 2.0, 2.04], "forkbench_bts": [1.0, 1.05, 0.95],
                          "forkbench16": [1.02, 0.92, 1.08, 0.98]})
        out = io.StringIO()
        self.assertEqual(main(["diff", old, new], out=out), 0)
        text = out.getvalue()
        cs = next(l for l in text.splitlines() if l.startswith("forkbench_cs"))
        self.assertIn("2.000x", cs)
        self.assertIn("differs", cs)
        bts = next(l for l in text.splitlines() if l.startswith("forkbench_bts"))
        self.assertIn("0.500x", bts)
        self.assertIn("cannot tell", bts)
        n16 = next(l for l in text.splitlines() if l.startswith("forkbench16"))
        self.assertIn("within noise", n16)
        self.assertIn("geometric mean of new/old: 0.992x over 3 deliverables", text)  # (0.976 * 0.5 * 2) ** (1/3)


@unittest.skipUnless(os.environ.get("FORKBENCH_SMALL_MEALS_DIR"), "needs the small-meal deliverables")
class RealDeliverables(unittest.TestCase):
    def test_two_real_deliverables_compare(self):
        bin_dir = os.environ["FORKBENCH_SMALL_MEALS_DIR"]
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--only", "forkbench_cs", "--only", "forkbench_bts16",
                                    "--runs", "2", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(sorted(r["command"] for r in doc["results"]), ["forkbench_bts16", "forkbench_cs"])
        self.assertTrue(all(len(r["times"]) == 2 and r["median"] > 0 for r in doc["results"]))


if __name__ == "__main__":
    unittest.main()
