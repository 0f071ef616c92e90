"""./forkbench diff: two saved comparisons, program by program."""

import io
import json
import math
import os
import shutil
import random
import tempfile
import time
import unittest
from contextlib import redirect_stderr

from tools.runner.cli import main
from tools.runner.analysis.verdict import Kind, Side, Verdict
from tools.runner.analysis.verdict_words import words
from tools.runner.commands.diff import program_changes
from tests.runner.fakes import runner_start_seconds


class Diff(unittest.TestCase):
    def write(self, times, **header):
        """A comparison's results: times by label ("forkbench_cs", or "forkbench_cs (win32)" for another
        build), the build among the parameters as the runner writes them."""
        folder = tempfile.mkdtemp()
        results = []
        for label, v in times.items():
            arch = label.split(" (")[1].rstrip(")") if " (" in label else "x86_64"
            results.append({"command": label, "times": v, "parameters": {"arch": arch}})
        with open(os.path.join(folder, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"partial": False, "header": header, "results": results}, f)
        return folder

    def copy(self, folder):
        again = os.path.join(tempfile.mkdtemp(), "again")
        shutil.copytree(folder, again)
        return again

    def test_a_folder_mistyped_is_refused_in_one_line(self):
        done = self.write({"forkbench_cs": [1.0] * 6})
        missing = os.path.join(tempfile.mkdtemp(), "nonexistent")
        for old, new, why in ((done, done, f"{done} and {done} are the same folder"),
                              (done, done + "/", "are the same folder"),
                              (missing, done, f"{missing} does not exist")):
            with self.subTest(why):
                rc, text = self.diff_with([], old, new)
                self.assertEqual(rc, 2, text)
                self.assertEqual(len(text.strip().splitlines()), 1, text)
                self.assertIn(why, text)

    def diff(self, old, new):
        out = io.StringIO()
        rc = main(["diff", old, new], out=out)
        return rc, out.getvalue()

    def line(self, text, name):
        return next(l for l in text.splitlines() if l.startswith(name + " "))

    def test_slower_with_confidence_fails_the_diff(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        old = self.write({"forkbench_cs": base, "forkbench_bts": [2.0, 2.1, 1.9],
                          "forkbench16": [1.0, 1.1, 0.9, 1.05, 0.95, 1.0, 1.02, 0.98]})
        new = self.write({"forkbench_cs": [2 * t for t in base], "forkbench_bts": [1.0, 1.05, 0.95],
                          "forkbench16": [1.02, 0.92, 1.08, 0.98, 1.0, 0.99, 1.01, 1.03]})
        rc, text = self.diff(old, new)
        self.assertEqual(rc, 1, text)
        cs = self.line(text, "forkbench_cs")
        self.assertIn("2.000x", cs)
        self.assertIn("slower", cs)
        self.assertIn("too few runs to tell (3 and 3)", self.line(text, "forkbench_bts"))
        self.assertIn("no clear difference", self.line(text, "forkbench16"))
        self.assertIn("1 slower, 0 faster", text)

    def test_faster_or_unchanged_passes(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        rc, text = self.diff(self.write({"forkbench_cs": base}), self.write({"forkbench_cs": [t / 2 for t in base]}))
        self.assertEqual(rc, 0, text)
        self.assertIn("faster", self.line(text, "forkbench_cs"))
        rc, text = self.diff(self.write({"forkbench_cs": base}), self.write({"forkbench_cs": list(base)}))
        self.assertEqual(rc, 0, text)
        self.assertIn("geometric mean of new/old: 1.000x", text)

    def test_two_programs_give_the_mean_no_interval_and_say_so(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        old = self.write({"forkbench_cs": base, "forkbench_bts": base})
        new = self.write({"forkbench_cs": [0.6 * t for t in base], "forkbench_bts": [0.7 * t for t in base]})
        rc, text = self.diff(old, new)
        mean = next(l for l in text.splitlines() if l.startswith("geometric mean"))
        self.assertIn("(no interval: too few programs)", mean)
        self.assertNotIn("[", mean)
        three = self.write({"forkbench_cs": base, "forkbench_bts": base, "forkbench16": base})
        rc, text = self.diff(three, self.write({"forkbench_cs": base, "forkbench_bts": base, "forkbench16": base}))
        self.assertIn("geometric mean of new/old: 1.000x [", text)

    def test_runs_too_few_for_any_verdict_are_said_before_the_table_with_the_runs_needed(self):
        rng = random.Random(4)
        old = self.write({f"forkbench_{i}": [1 + rng.gauss(0, 0.01) for _ in range(6)] for i in range(35)})
        new = self.write({f"forkbench_{i}": [1.5 + rng.gauss(0, 0.01) for _ in range(6)] for i in range(35)})
        rc, text = self.diff(old, new)
        first = text.splitlines()[0]
        self.assertIn("warning: with 6 runs a side no program can be called slower or faster", first)
        self.assertIn("corrected over 35 programs; 7 runs a side would be needed", first)
        self.assertIn("0 slower, 0 faster, 0 without a clear change, 35 with too few runs to tell", text)
        # Every program is half as slow again: the programs together say it, which no program alone can.
        self.assertRegex(text, r"geometric mean of new/old: 1\.500x \[[0-9.]+x, [0-9.]+x\] over 35 deliverables, "
                               r"slower on average")
        self.assertEqual(rc, 0, "no program is slower with confidence")
        # One run more a side and the test can tell: no note, and the programs are slower.
        old = self.write({f"forkbench_{i}": [1 + rng.gauss(0, 0.01) for _ in range(7)] for i in range(35)})
        new = self.write({f"forkbench_{i}": [1.5 + rng.gauss(0, 0.01) for _ in range(7)] for i in range(35)})
        rc, text = self.diff(old, new)
        self.assertNotIn("no program can be called", text)
        self.assertIn("35 slower, 0 faster", text)

    def test_the_p_beside_a_verdict_is_holms_adjusted_one(self):
        from tools.runner.analysis.stats import holm_adjusted, runs_to_tell
        self.assertEqual([round(p, 6) for p in holm_adjusted([0.01, 0.04, 0.03])], [0.03, 0.06, 0.06])
        self.assertEqual(holm_adjusted([None, 0.5]), [None, 0.5])
        self.assertEqual(holm_adjusted([0.9, 0.8]), [1.0, 1.0])
        self.assertEqual((runs_to_tell(35, 0.05), runs_to_tell(3, 0.05), runs_to_tell(1, 0.05)), (7, 5, 4))
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        old = {"forkbench_cs": base, "forkbench16": base, "forkbench32": base}
        new = {"forkbench_cs": [2 * t for t in base], "forkbench16": base, "forkbench32": [t + 0.005 for t in base]}
        rows, _ = program_changes(old, new)
        from tools.runner.analysis.stats import mann_whitney_p
        raw = [mann_whitney_p(base, [2 * t for t in base]), mann_whitney_p(base, base),
               mann_whitney_p(base, [t + 0.005 for t in base])]
        adjusted = dict(zip(("forkbench_cs", "forkbench16", "forkbench32"), holm_adjusted(raw)))
        for r in rows:
            with self.subTest(name=r.name):
                self.assertIn(f"(adjusted p={adjusted[r.name]:.2g})", words(r.change))

    def test_one_build_against_another_pairs_the_programs_by_name_and_names_the_build(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        names = ("forkbench_cs", "forkbench_bts", "forkbench16")
        linux = self.write({n: base for n in names}, arch="x86_64")
        windows = self.write({f"{n} (win32)": [2 * t for t in base] for n in names}, arch="win32",
                             measured_on="Windows 10")
        rc, text = self.diff(linux, windows)
        self.assertEqual(rc, 1, text)
        self.assertIn("warning: build differs: x86_64 -> win32 (the programs paired by name)", text)
        self.assertIn("slower (adjusted p=", self.line(text, "forkbench_cs"))
        self.assertIn("3 slower", text)

    def test_several_builds_on_a_side_ask_for_one(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        both = self.write({"forkbench_cs": base, "forkbench_cs (i686)": [1.5 * t for t in base],
                           "forkbench_bts": base, "forkbench_bts (i686)": base, "forkbench16": base,
                           "forkbench16 (i686)": base})
        windows = self.write({f"{n} (win32)": base for n in ("forkbench_cs", "forkbench_bts", "forkbench16")})
        rc, text = self.diff_with([], both, windows)
        self.assertEqual(rc, 2)
        self.assertIn("holds the builds x86_64, i686", text)
        self.assertIn("choose the build to compare with --build", text)
        rc, text = self.diff_with(["--build", "i686"], both, windows)
        self.assertIn("build differs: i686 -> win32", text)
        self.assertIn("faster", self.line(text, "forkbench_cs"), "the i686 build's forkbench_cs, 1.5 s, against 1 s")
        rc, text = self.diff_with(["--build", "win64"], both, windows)
        self.assertEqual(rc, 2)
        self.assertIn("has no win64 build", text)
        # Sides of the same builds pair build by build, as before.
        rc, text = self.diff(both, self.copy(both))
        self.assertIn("forkbench_cs (i686)", text)
        # A build neither side has is refused, also where each has one build.
        plain = self.write({"forkbench_cs": base, "forkbench_bts": base, "forkbench16": base})
        rc, text = self.diff_with(["--build", "win32"], plain, self.copy(plain))
        self.assertEqual(rc, 2, text)
        self.assertIn("has no win32 build (it holds x86_64), and", text)

    def diff_with(self, options, old, new):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stderr(err):
            rc = main(["diff", old, new] + options, out=out)
        return rc, out.getvalue() + err.getvalue()

    def test_headers_that_can_explain_a_change_are_named(self):
        same = {"compiler": "GNU 12.2.0", "kernel": "Linux 6"}
        old = self.write({"forkbench_cs": [1.0] * 6}, git_commit="aaa", cpus="all", flags="-O3",
                         busy_before=0.01, **same)
        new = self.write({"forkbench_cs": [1.0] * 6}, git_commit="bbb", cpus="0-1", flags="-O2",
                         busy_before=0.4, **same)
        rc, text = self.diff(old, new)
        for fragment in ("warning: commit differs: aaa -> bbb", "warning: --cpus differs: all -> 0-1",
                         "warning: flags differs: -O3 -> -O2",
                         "other work before the first run differs: 1% -> 40% of the processors' time"):
            self.assertIn(fragment, text)
        self.assertNotIn("compiler differs", text)
        imported = self.write({"forkbench_cs": [1.0] * 6}, boost="", git_commit="bbb")
        rc, text = self.diff(self.write({"forkbench_cs": [1.0] * 6}, boost="1.74.0", git_commit="bbb"), imported)
        self.assertIn("warning: Boost differs: 1.74.0 -> not known", text)
        self.assertNotIn("warning", self.diff(old, self.copy(old))[1])

    def test_a_machine_difference_is_named_in_the_verdicts_and_the_summary(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        names = [f"forkbench_{k}" for k in ("cs", "bts", "cs16", "bts16", "cs32")]
        quiet = {"machine": "aaaa", "steal_share": 0.01, "other_work_share": 0.02, "cpu_mhz": 2000}
        busy = dict(quiet, other_work_share=0.45, steal_share=0.12)
        old = self.write({n: base for n in names}, **quiet)
        new = self.write({n: [1.1 * t for t in base] for n in names}, **busy)
        rc, text = self.diff(old, new)
        self.assertIn("warning: steal differs: 1% -> 12% of the processors' time", text)
        self.assertIn("warning: other work during the runs differs: 2% -> 45% of the processors' time", text)
        self.assertIn("slower", self.line(text, "forkbench_cs"))
        self.assertIn("may be the machine's", self.line(text, "forkbench_cs"))
        summary = next(l for l in text.splitlines() if l.startswith("5 slower"))
        self.assertIn("other work during the runs up (2% -> 45%)", summary)
        self.assertIn("the whole run moved: a machine difference is likelier than a change in every program",
                      text)
        other = self.write({n: [1.1 * t for t in base] for n in names}, **dict(quiet, machine="bbbb"))
        self.assertIn("warning: machine differs: aaaa -> bbbb", self.diff(old, other)[1])

    def test_programs_that_move_apart_are_not_a_whole_run(self):
        base = [1.0, 1.01, 0.99, 1.0, 1.02, 0.98, 1.01, 0.99]
        old = self.write({"forkbench_cs": base, "forkbench_bts": base, "forkbench_cs16": base})
        new = self.write({"forkbench_cs": [1.3 * t for t in base], "forkbench_bts": [0.8 * t for t in base],
                          "forkbench_cs16": base})
        _, text = self.diff(old, new)
        self.assertNotIn("the whole run moved", text)
        self.assertNotIn("may be the machine's", text)

    def test_times_no_run_can_have_are_refused_in_one_line_and_bounded(self):
        base = {"forkbench_cs": [1.0, 1.01, 0.99], "forkbench_bts": [2.0, 2.1, 1.9]}
        for times, why in (([1e-300, 1.0], "a time of forkbench_cs 1e-300 is outside"),
                           ([1e300, 1.0], "a time of forkbench_cs 1e+300 is outside"),
                           ([True, 1.0], "a time of forkbench_cs is bool, not a number"),
                           ([1.0] * 200000, "forkbench_cs has more than 10000 times")):
            with self.subTest(why):
                new = self.write(dict(base, forkbench_cs=times))
                err = io.StringIO()
                # Ten seconds, or a few runner starts' time on a machine so loaded that it is more.
                bounded = max(10.0, 3 * runner_start_seconds())
                start = time.monotonic()
                with redirect_stderr(err):
                    rc = main(["diff", self.write(base), new], out=io.StringIO())
                self.assertLess(time.monotonic() - start, bounded)
                self.assertEqual(rc, 2)
                self.assertEqual(len(err.getvalue().strip().splitlines()), 1, err.getvalue())
                self.assertIn(why, err.getvalue())

    def test_a_results_file_that_is_a_fifo_a_link_or_too_deep_is_refused_at_once(self):
        base = {"forkbench_cs": [1.0, 1.01, 0.99]}
        fifo, linked, deep = self.write(base), self.write(base), self.write(base)
        os.remove(os.path.join(fifo, "results.json"))
        os.mkfifo(os.path.join(fifo, "results.json"))
        os.remove(os.path.join(linked, "results.json"))
        os.symlink("/dev/zero", os.path.join(linked, "results.json"))
        with open(os.path.join(deep, "results.json"), "w", encoding="utf-8") as f:
            f.write("{\"results\": " + "[" * 100000 + "]" * 100000 + "}")
        for path, why in ((fifo, "is not a regular file"), (linked, "is a link"), (deep, "nested too deep")):
            with self.subTest(why):
                err = io.StringIO()
                with redirect_stderr(err):
                    rc = main(["diff", self.write(base), path], out=io.StringIO())
                self.assertEqual(rc, 2)
                self.assertIn(why, err.getvalue())


class DiffOfOneDistribution(unittest.TestCase):
    def test_a_dozen_programs_drawn_twice_show_no_difference(self):
        # Holm's correction holds the chance of any false alarm among the
        # dozen near 5%; without it, about 45% of such diffs would show one.
        rng = random.Random(7)
        trials, alarmed = 60, 0
        for _ in range(trials):
            old, new = {}, {}
            for p in range(12):
                centre = 0.5 + p * 0.2
                old[f"p{p}"] = [rng.lognormvariate(math.log(centre), 0.08) for _ in range(10)]
                new[f"p{p}"] = [rng.lognormvariate(math.log(centre), 0.08) for _ in range(10)]
            rows, _ = program_changes(old, new)
            alarmed += any(r.change.verdict.kind is not Kind.UNCLEAR for r in rows)
        self.assertLessEqual(alarmed, 0.1 * trials)

    def test_a_real_change_is_found_among_them(self):
        rng = random.Random(3)
        old = {f"p{p}": [rng.gauss(1.0, 0.02) for _ in range(10)] for p in range(12)}
        new = {k: list(v) for k, v in old.items()}
        new["p5"] = [t * 1.3 for t in old["p5"]]
        rows, _ = program_changes(old, new)
        verdicts = {r.name: r.change.verdict for r in rows}
        self.assertEqual(verdicts["p5"], Verdict(Kind.BEYOND, Side.SLOWER), verdicts["p5"])


if __name__ == "__main__":
    unittest.main()
