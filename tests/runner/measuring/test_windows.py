"""The Windows programs in a comparison: run under Wine (stand-ins here),
in the prefix of their build folder, beside the Linux ones, checked alike."""

import os
import tempfile
import unittest
from unittest import mock

from tools.runner import RunnerError
from tools.runner.commands.package import contents
from tools.runner.measuring import wine
from tests.runner.fakes import as_a_build_writes_it, compare, load, make_bin, make_wine, make_windows_bin


class WindowsBeside64Bit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = tempfile.mkdtemp(prefix="forkbench-builds-")
        os.makedirs(os.path.join(root, "release"))
        cls.bin64 = os.path.join(root, "release", "bin")
        os.rename(make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.1),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.2)]), cls.bin64)
        cls.bin_win = make_windows_bin(os.path.join(root, "windows32", "bin"),
                                       [("forkbench_cs", "cs", False, 5, 8000, 0.05),
                                        ("forkbench_cs_nopad", "cs", False, 5, 0, 0.1)])
        cls.tools = tempfile.mkdtemp(prefix="forkbench-wine-")
        cls.calls = make_wine(cls.tools)
        cls.out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(wine, "WINE_DIR", cls.tools):
            cls.rc, cls.text, cls.err, cls.progress = compare(
                ["compare", "--arch", "x86_64,win32", "--runs", "2", "--out", cls.out], cls.bin64)
        with open(cls.calls, encoding="utf-8") as f:
            cls.wine_calls = f.read().splitlines()

    def test_they_run_under_wine_in_their_builds_prefix_and_are_valid(self):
        self.assertEqual(self.rc, 0, self.text + self.err)
        prefix = os.path.join(os.path.dirname(self.bin_win), "wine")
        runs = [c for c in self.wine_calls if c.startswith("wine ") and c.endswith(".exe")]
        self.assertEqual(len(runs), 4)
        self.assertTrue(all(c.startswith(f"wine {prefix} {self.bin_win}/forkbench_cs") for c in runs), runs)
        summary = {(r["deliverable"], r["arch"]): r for r in load(self.out, "summary.csv")}
        self.assertEqual(summary[("forkbench_cs", "win32")]["valid_runs"], "2")
        self.assertEqual(summary[("forkbench_cs_nopad", "win32")]["median"], "0.1")

    def test_one_wine_server_a_comparison_started_before_and_ended_after(self):
        servers = [c for c in self.wine_calls if c.startswith("wineserver")]
        self.assertEqual([c.split()[-1] for c in servers], ["-p", "-k"])
        first_run = next(i for i, c in enumerate(self.wine_calls) if c.endswith(".exe"))
        self.assertLess(self.wine_calls.index(servers[0]), first_run)
        self.assertEqual(self.wine_calls[-1], servers[-1])

    def test_the_build_is_an_effect_and_the_report_says_what_wine_is(self):
        self.assertIn("win32 vs x86_64: 0.500x", self.text)
        header = load(self.out)["header"]
        self.assertIn("wine", header)
        self.assertIn("note: the win32 programs ran under Wine", self.text)
        self.assertIn("not on Windows's kernel", self.text)
        self.assertIn("a pipe for the Windows programs", header["output"])

    def test_the_report_says_why_the_windows_programs_have_no_finish_spread(self):
        self.assertIn("the 2 Windows programs' lines came through a pipe", self.text)
        self.assertIn("they have no finish spread and no fairness chart", self.text)
        summary = {(r["deliverable"], r["arch"]): r for r in load(self.out, "summary.csv")}
        self.assertEqual(summary[("forkbench_cs", "win32")]["finish_spread"], "")
        self.assertNotEqual(summary[("forkbench_cs", "x86_64")]["finish_spread"], "", "the Linux ones are timed")

    def test_a_windows_builds_start_and_exit_is_measured_under_wine(self):
        """A build that says nothing of its programs' start: its own launcher,
        which without arguments does nothing, is started under Wine as its
        programs are, and what it took bounds their printed times."""
        root = tempfile.mkdtemp(prefix="forkbench-builds-")
        bin_win = make_windows_bin(os.path.join(root, "windows32", "bin"),
                                   [("forkbench_cs", "cs", False, 5, 8000, 0.05)])
        as_a_build_writes_it(bin_win)
        nothing = os.path.join(bin_win, "run_measured.exe")
        with open(nothing, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'usage: run_measured' >&2\nexit 2\n")
        os.chmod(nothing, 0o755)
        tools = tempfile.mkdtemp(prefix="forkbench-wine-")
        calls = make_wine(tools)
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(wine, "WINE_DIR", tools):
            rc, text, err, _ = compare(["compare", "--arch", "win32", "--bin", bin_win, "--runs", "1",
                                        "--out", out], None)
        self.assertEqual(rc, 0, text + err)
        with open(calls, encoding="utf-8") as f:
            started = [line.split()[-1] for line in f.read().splitlines()
                       if line.startswith("wine ") and line.endswith(".exe")]
        self.assertEqual(started, [nothing] * 3 + [os.path.join(bin_win, "forkbench_cs.exe")])
        self.assertRegex(load(out)["header"]["start_and_exit"],
                         r"^win32 up to \d\.\d{3} s \(a program of the build that does nothing started and exited in "
                         r"\d+ ms\)$")

    def test_a_resume_runs_a_windows_folder_of_ones_own_through_the_folder_checked(self):
        bin_win = make_windows_bin(os.path.join(tempfile.mkdtemp(prefix="forkbench-own-"), "bin"),
                                   [("forkbench_cs", "cs", False, 5, 8000, 0.05)])
        tools = tempfile.mkdtemp(prefix="forkbench-wine-")
        calls = make_wine(tools)
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(wine, "WINE_DIR", tools):
            first = compare(["compare", "--arch", "win32", "--bin", bin_win, "--runs", "1", "--out", out], None)
            again = compare(["compare", "--resume", out, "--runs", "2"], None)
        for rc, text, err, _ in (first, again):
            self.assertEqual(rc, 0, text + err)
        with open(calls, encoding="utf-8") as f:
            runs = [line.split() for line in f.read().splitlines()
                    if line.startswith("wine ") and line.endswith(".exe")]
        prefix = os.path.join(os.path.dirname(bin_win), "wine")
        self.assertEqual([r[1] for r in runs], [prefix, prefix], "the prefix beside the folder itself, both times")
        self.assertEqual(runs[0][-1], os.path.join(bin_win, "forkbench_cs.exe"))
        self.assertRegex(runs[1][-1], r"^/proc/self/fd/\d+/forkbench_cs\.exe$", "resumed: through the folder held")
        self.assertEqual(len(load(out, "runs.csv")), 2)

    def test_a_missing_wine_is_one_line(self):
        with mock.patch.object(wine, "WINE_DIR", tempfile.mkdtemp()), \
                mock.patch.dict(os.environ, {"PATH": tempfile.mkdtemp()}):
            rc, _, err, _ = compare(["compare", "--arch", "win32", "--runs", "1", "--no-fairness"], self.bin64)
        self.assertEqual(rc, 2)
        self.assertIn("Wine's wine is not installed", err)
        self.assertEqual(len(err.strip().splitlines()), 1)

class PackageCarriesTheReferencesWhenAsked(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_windows_bin(os.path.join(tempfile.mkdtemp(), "bin"),
                                   [("forkbench_cs", "cs", False, 5, 8000, 0.05),
                                    ("forkbench_std", "std", False, 5, 8000, 0.05),
                                    ("forkbench_mcs", "mcs", False, 5, 8000, 0.05),
                                    ("forkbench_futex_yield", "futex", True, 5, 8000, 0.05)])
        with open(os.path.join(cls.bin, "run_measured.exe"), "wb") as f:
            f.write(b"MZ")

    def programs(self, **asked):
        items, count = contents(self.bin, "win32", **asked)
        names = sorted(os.path.basename(name) for name, _ in items if "/programs/" in name)
        self.assertEqual(count, len(names))
        return names

    def test_all_some_or_none_of_the_references(self):
        cases = [({}, ["forkbench_cs.exe"]),
                 ({"with_references": True}, ["forkbench_cs.exe", "forkbench_futex_yield.exe", "forkbench_mcs.exe",
                                              "forkbench_std.exe"]),
                 ({"kinds": ["mcs", "futex"]}, ["forkbench_cs.exe", "forkbench_futex_yield.exe", "forkbench_mcs.exe"]),
                 ({"kinds": ["std"], "only": ["forkbench_std*"]}, ["forkbench_std.exe"])]
        for asked, expected in cases:
            with self.subTest(**asked):
                self.assertEqual(self.programs(**asked), expected)

    def test_a_kind_that_is_no_reference_is_refused(self):
        with self.assertRaises(RunnerError) as caught:
            self.programs(kinds=["ticket"])
        self.assertIn("--kinds ticket: this build has no such kind", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
