"""./forkbench compare's answers before any run: a bad input gets one line
saying what to do, help and bad flags start no set-up or build, --list reads
only the configured matrix, and a build's words stay on standard error."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

from tests.runner.fakes import REPO, WATCHDOG, compare, make_bin, runner_start_seconds


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])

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
            (["compare", "--only", "forkbench_cs, forkbench_bts*"],
             "not a list ('forkbench_cs, forkbench_bts*'); repeat --only for each: --only 'forkbench_cs' "
             "--only 'forkbench_bts*'"),
            (["compare", "--runs", "0"], "argument --runs: must be at least 1"),
            (["compare", "--runs", "-2"], "argument --runs: must be at least 1"),
            (["compare", "--runs", "many"], "argument --runs: takes a whole number"),
            (["compare", "--warmup", "-1"], "argument --warmup: must be at least 0"),
            (["compare", "--budget", "soon"], "argument --budget: takes a duration"),
            (["compare", "--budget", "0"], "argument --budget: must be more than no time, not '0'"),
            (["compare", "--budget", "6"], "takes a duration with its unit: 6s, 6m or 6h, not '6'"),
            (["compare", "--budget", "0s"], "must be more than no time"),
            (["compare", "--budget", "-5m"], "must be more than no time, not '-5m'"),
            (["compare", "--timeout", "-3"], "argument --timeout: must be more than 0"),
            (["compare", "--budget", "5m", "--budget", "10m"], "--budget is given twice; give it once"),
            (["compare", "--out", ""], "--out takes a value, not an empty one"),
            (["compare", "--out", "/proc/nope"], "/proc is in the kernel's proc filesystem"),
            (["compare", "--out", blocker.name], "a file of that name is there"),
            (["package", "--out", tempfile.gettempdir()], "is a folder; give the zip's path"),
            (["compare", "--timeout", "0"], "argument --timeout: must be more than 0"),
            (["compare", "--cpus", "zero"], "--cpus takes a list"),
            (["compare", "--cpus", "100000"], "that this process may not run on"),
            (["compare", "--baseline", "forkbench_bts"], "not among the selected"),
            (["compare", "--out", os.path.join(blocker.name, "sub")], "is a file, not a folder"),
            (["compare", "--bogus"], "unrecognized arguments"),
            (["compare", "--bin", tempfile.mkdtemp()], "no build there (no deliverables.tsv); --bin takes the bin "
                                                       "folder of a build"),
            (["diff", tempfile.mkdtemp(), tempfile.mkdtemp()], "holds no results"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                self.assert_error(argv, text)

    def test_preflight_answers_without_running(self):
        for argv, text in [(["preflight", "compare", "--runs", "x"], "takes a whole number"),
                           (["preflight", "compare", "--only", "nothing*"], "matches no deliverable")]:
            with self.subTest(argv=argv):
                self.assert_error(argv, text)
        rc, out, _, _ = compare(["preflight", "compare", "--list"], self.bin)
        self.assertEqual((rc, out.split()[0]), (3, "forkbench_cs"))
        self.assertEqual(compare(["preflight", "compare", "--runs", "3"], self.bin)[0], 0)

    def test_missing_build(self):
        self.assert_error(["compare", "--no-build"], "run './forkbench build'", bin_dir=tempfile.mkdtemp())

    def test_an_out_folder_with_results_is_not_overwritten(self):
        out = tempfile.mkdtemp()
        with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as f:
            f.write("{}")
        self.assert_error(["compare", "--out", out], "already holds a comparison")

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

    def test_list_needs_only_the_configured_matrix(self):
        configured = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        os.remove(os.path.join(configured, "forkbench_cs"))
        rc, out, err, _ = compare(["compare", "--list"], configured)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("forkbench_cs "), out)
        self.assert_error(["compare", "--runs", "1"], "is listed but not built", bin_dir=configured)


class AnswersBeforeWork(unittest.TestCase):
    """./forkbench itself: help and bad flags are answered before any set-up
    or build, and nothing of a build reaches standard output."""

    def run_forkbench(self, *args):
        tools = tempfile.mkdtemp()
        marker = os.path.join(tools, "called")
        for tool in ("cmake", "ninja", "apt-get", "dpkg-query", "ctest"):
            path = os.path.join(tools, tool)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"#!/bin/sh\necho {tool} >> {marker}\necho 'ninja: no work to do.'\n")
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        start = time.monotonic()
        proc = subprocess.run([os.path.join(REPO, "forkbench"), *args], env=env, capture_output=True, text=True,
                              timeout=WATCHDOG, stdin=subprocess.DEVNULL)
        return proc, time.monotonic() - start, os.path.exists(marker)

    def test_help_and_bad_flags_start_nothing(self):
        blocker = tempfile.NamedTemporaryFile(delete=False).name
        for args, rc, stream, text in [(("compare", "--help"), 0, "stdout", "--budget"),
                                       (("compare", "--runs", "abc"), 2, "stderr", "takes a whole number"),
                                       (("compare", "--bogus"), 2, "stderr", "unrecognized arguments"),
                                       (("diff", "--help"), 0, "stdout", "OLD NEW"),
                                       # Paths are checked before anything is set up or built.
                                       (("compare", "--resume", "/nonexistent/r"), 2, "stderr",
                                        "/nonexistent/r does not exist"),
                                       (("scale", "--resume", "/nonexistent/r"), 2, "stderr",
                                        "/nonexistent/r does not exist"),
                                       (("compare", "--resume", tempfile.mkdtemp()), 2, "stderr",
                                        "holds no comparison to resume"),
                                       (("compare", "--out", os.path.join(blocker, "r")), 2, "stderr",
                                        "is a file, not a folder; choose another --out"),
                                       (("compare", "--bin", tempfile.mkdtemp()), 2, "stderr",
                                        "--bin takes the bin folder of a build"),
                                       (("compare", "--arch", "arm"), 2, "stderr", "--arch takes x86_64, i686"),
                                       (("scale", "--cpus-steps", "0"), 2, "stderr", "the smallest step is 1")]:
            # Five seconds on a quiet machine; on a loaded one, a few times what starting the runner takes there
            # now, measured beside each case. A command that waited for anything (a quiet machine, a lock) before
            # its answer would take far longer.
            at_once = max(5.0, 3 * runner_start_seconds())
            with self.subTest(args=args):
                proc, took, started = self.run_forkbench(*args)
                self.assertEqual(proc.returncode, rc, proc.stderr)
                self.assertIn(text, getattr(proc, stream))
                self.assertFalse(started, "a set-up or build tool was started")
                self.assertNotIn("ninja", proc.stdout)
                self.assertLess(took, at_once)
                if rc == 2:
                    self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                    self.assertNotIn("(or drop --no-build)", proc.stderr)


class BuildOutput(unittest.TestCase):
    def test_the_builds_words_reach_standard_error_but_an_up_to_date_build_says_nothing(self):
        repo, tools = tempfile.mkdtemp(), tempfile.mkdtemp()
        os.makedirs(os.path.join(repo, "build", "release"))
        open(os.path.join(repo, "build", "release", "build.ninja"), "w").close()
        for words, status in (("ninja: no work to do.", 0), ("[1/1] Linking CXX executable bin/forkbench", 0),
                              ("FAILED: bin/forkbench", 1)):
            with self.subTest(words):
                with open(os.path.join(tools, "cmake"), "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\necho '{words}'\necho 'a warning' >&2\nexit {status}\n")
                os.chmod(os.path.join(tools, "cmake"), 0o755)
                build = (f"from tools.runner.programs.builds import CMake\n"
                         f"from tools.runner import RunnerError\n"
                         f"try:\n    CMake(repo={repo!r}).build('release', ['forkbench'])\n"
                         f"except RunnerError as e:\n    print(e)\n")
                proc = subprocess.run([sys.executable, "-c", build], cwd=REPO, capture_output=True, text=True,
                                      timeout=WATCHDOG,
                                      env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
                self.assertIn("a warning", proc.stderr)
                if words.startswith("ninja"):
                    self.assertNotIn(words, proc.stderr + proc.stdout)
                else:
                    self.assertIn(words, proc.stderr)
                self.assertEqual("the 'release' build failed" in proc.stdout, status != 0, proc.stdout)


if __name__ == "__main__":
    unittest.main()
