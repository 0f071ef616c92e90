"""./forkbench compare on fake programs: what it runs (the builds, the
references, a user's own kind, under taskset), how many runs it makes, and
the files and report it writes."""

import json
import os
import re
import tempfile
import time
import unittest
from unittest import mock

from tools.runner.measuring import budget
from tools.runner.measuring.quiet import Quiet
from tests.runner.fakes import budget_spent_by_runs, compare, load, make_bin, run_lines


class CompareFakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([
            ("forkbench_bts", "missing_line", "bts", False, 5, 8000, 0.05),
            ("forkbench_bts_nopad", "stderr", "bts", False, 5, 0, 0.05),
            ("forkbench_bts16", "crash", "bts", False, 16, 8000, 1.0),
            ("forkbench_bts32", "hang", "bts", False, 32, 8000, 1.0),
            ("forkbench_cs", "good", "cs", False, 5, 8000, 0.1),
            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.2),
        ])
        cls.out = os.path.join(tempfile.mkdtemp(), "result")
        cls.rc, cls.text, cls.err, cls.progress = compare(
            ["compare", "--runs", "2", "--timeout", "1", "--out", cls.out], cls.bin)

    def test_invalid_runs_make_the_command_fail(self):
        self.assertEqual(self.rc, 1)

    def test_progress_names_each_run_and_the_time_left(self):
        runs = [l for l in self.progress if l.startswith("[")]
        self.assertEqual(len(runs), 12)
        self.assertTrue(runs[0].startswith("[ 1] pass 1/2   forkbench"), runs[0])
        bts = next(l for l in runs if " forkbench_bts " in l)
        self.assertIn("INVALID: 10 lines, expected 11", bts)
        cs = next(l for l in runs if " forkbench_cs " in l)
        self.assertIn("0.1 s", cs)
        self.assertIn("left", runs[-1])
        # In passes: every deliverable once before any runs twice.
        order = [next(w for w in l.split() if w.startswith("forkbench")) for l in runs]
        self.assertEqual(sorted(order[:6]), sorted(set(order)))
        self.assertEqual(sorted(order[6:]), sorted(set(order)))
        self.assertEqual(len(set(order[:6])), 6)

    def test_table_names_the_invalid_runs_with_their_reasons(self):
        for reason in ("10 lines, expected 11", "wrote to standard error: oops", "exit by signal SIGSEGV",
                       "timed out after 1 s"):
            self.assertIn(reason, self.text)
        row = next(l for l in self.text.splitlines() if l.startswith("forkbench_cs_nopad"))
        self.assertIn("2.00x", row)
        self.assertIn("0.200", row)
        self.assertIn("400000.0", row)  # ns per meal: 0.2 s over 5 x 100 meals
        self.assertIn("padding vs none: 0.500x", self.text)
        self.assertIn("fewer than 6 valid runs, too few for an interval", self.text)

    def test_runs_csv_has_every_run_with_its_resource_use_and_placement(self):
        rows = load(self.out, "runs.csv")
        self.assertEqual(len(rows), 12)
        good = [r for r in rows if r["valid"] == "True"]
        self.assertEqual({r["deliverable"] for r in good}, {"forkbench_cs", "forkbench_cs_nopad"})
        for r in good:
            self.assertGreater(float(r["user_seconds"]) + float(r["system_seconds"]), 0)
            self.assertGreater(int(r["max_rss_kib"]), 0)
        # Each program a placement of its own in a pass, a step on in the next.
        first = {r["deliverable"]: int(r["placement"]) for r in rows if r["pass"] == "1"}
        second = {r["deliverable"]: int(r["placement"]) for r in rows if r["pass"] == "2"}
        self.assertEqual(len(set(first.values())), 6)
        self.assertEqual(second, {name: (p + 16) % 256 for name, p in first.items()})
        self.assertEqual({r["reason"] for r in rows if r["deliverable"] == "forkbench_bts16"},
                         {"exit by signal SIGSEGV"})

    def test_json_results_in_the_common_export_shape(self):
        doc = load(self.out)
        self.assertFalse(doc["partial"])
        self.assertEqual([r["command"] for r in doc["results"]], ["forkbench_cs", "forkbench_cs_nopad"])
        first = doc["results"][0]
        for key in ("command", "mean", "stddev", "median", "min", "max", "times", "user", "system",
                    "exit_codes", "median_ci", "ns_per_meal"):
            self.assertIn(key, first)
        self.assertEqual(first["times"], [0.1, 0.1])
        self.assertEqual(first["exit_codes"], [0, 0])
        self.assertIsNone(first["median_ci"], "two runs are too few for an interval")
        self.assertAlmostEqual(first["ns_per_meal"], 200000.0)
        self.assertTrue(all(isinstance(v, str) for v in first["parameters"].values()), first["parameters"])
        self.assertEqual(doc["baseline"], "forkbench_cs")
        self.assertIn("cpu_model", doc["header"])
        for share in ("steal_share", "other_work_share"):
            self.assertTrue(0 <= doc["header"][share] <= 1, doc["header"])
            self.assertTrue(all(0 <= r[share] <= 1 for r in doc["runs"] if r["valid"]))
        self.assertIn("steal (the hypervisor's share of the processors' time), median of the runs", self.text)
        self.assertEqual(len(doc["summary"]), 6)
        padding = next(e for e in doc["effects"] if e["name"] == "padding vs none")
        for key in ("name", "ratio", "ci_low", "ci_high", "verdict", "pairs", "faster_pairs", "slower_pairs"):
            self.assertIn(key, padding)
        self.assertEqual((padding["pairs"], padding["faster_pairs"], padding["slower_pairs"]), (1, 1, 0))

    def test_summary_and_markdown(self):
        rows = {r["deliverable"]: r for r in load(self.out, "summary.csv")}
        self.assertEqual(rows["forkbench_cs_nopad"]["ratio"], "2.0")
        self.assertEqual(rows["forkbench_bts32"]["valid_runs"], "0")
        with open(os.path.join(self.out, "results.md"), encoding="utf-8") as f:
            md = f.read()
        self.assertIn("| deliverable |", md)
        self.assertIn("| forkbench_cs_nopad | x86_64 | cs |", md)
        self.assertIn("| padding vs none | 0.500x |", md)

    def test_chart_is_written(self):
        self.assertTrue(os.path.getsize(os.path.join(self.out, "chart.png")) > 1000)


class UnderTaskset(unittest.TestCase):
    """A user who pinned everything with taskset: the processors a comparison
    has are the ones its process may run on."""

    def test_the_header_and_the_warnings_count_the_processors_it_may_use(self):
        from tests.runner.commands.test_scale import under_taskset
        cpu = min(os.sched_getaffinity(0))
        out = os.path.join(tempfile.mkdtemp(), "r")
        proc = under_taskset(str(cpu), ["compare", "--runs", "1", "--out", out],
                             make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)]), tempfile.mkdtemp())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        header = load(out)["header"]
        self.assertEqual(header["logical_processors"], os.cpu_count())
        self.assertEqual(header["allowed_processors"], f"{cpu} (1)")
        self.assertEqual((header["cpus"], header["processors_used"]), ("all", 1))
        self.assertIn(f"processors this comparison may use: {cpu} (1)", proc.stdout)
        self.assertIn("1 processors for up to 5 philosophers", proc.stdout)

    def test_cpus_chooses_among_the_processors_it_may_use(self):
        from tests.runner.commands.test_scale import under_taskset
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two processors")
        proc = under_taskset(str(allowed[0]), ["compare", "--runs", "1", "--cpus", str(allowed[1])],
                             make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)]), tempfile.mkdtemp())
        self.assertEqual(proc.returncode, 2)
        self.assertIn(f"--cpus names processors {allowed[1]} that this process may not run on (it may use "
                      f"{allowed[0]})", proc.stderr)


class BothBuilds(unittest.TestCase):
    """--arch both: the 64-bit and the 32-bit build of each program, run back
    to back, told apart by a build column, and compared as an effect."""

    @classmethod
    def setUpClass(cls):
        root = tempfile.mkdtemp(prefix="forkbench-builds-")
        os.makedirs(os.path.join(root, "release"))
        os.makedirs(os.path.join(root, "linux32"))
        cls.bin64 = os.path.join(root, "release", "bin")
        cls.bin32 = os.path.join(root, "linux32", "bin")
        os.rename(make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.1),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.2)]), cls.bin64)
        os.rename(make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                            ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.1)]), cls.bin32)
        cls.out = os.path.join(tempfile.mkdtemp(), "result")
        cls.rc, cls.text, cls.err, cls.progress = compare(
            ["compare", "--arch", "both", "--runs", "2", "--no-fairness", "--out", cls.out], cls.bin64)

    def test_each_program_runs_in_both_builds_back_to_back(self):
        self.assertEqual(self.rc, 0, self.text + self.err)
        runs = [l.split()[3:5] for l in self.progress if l.startswith("[")]
        names = [" ".join(r) if r[1].startswith("(") else r[0] for r in runs]
        for one_pass in (names[:4], names[4:]):
            self.assertEqual(sorted(one_pass), ["forkbench_cs", "forkbench_cs (i686)", "forkbench_cs_nopad",
                                                "forkbench_cs_nopad (i686)"])
            self.assertEqual(one_pass[1], one_pass[0] + " (i686)")
            self.assertEqual(one_pass[3], one_pass[2] + " (i686)")

    def test_the_build_is_a_column_and_the_name_stays(self):
        rows = [(r["deliverable"], r["arch"], r["median"]) for r in load(self.out, "summary.csv")]
        self.assertEqual(rows, [("forkbench_cs", "x86_64", "0.1"), ("forkbench_cs", "i686", "0.05"),
                                ("forkbench_cs_nopad", "x86_64", "0.2"), ("forkbench_cs_nopad", "i686", "0.1")])
        self.assertEqual({(r["deliverable"], r["arch"]) for r in load(self.out, "runs.csv")},
                         {(n, a) for n, a, _ in rows})
        table = [l.split()[:2] for l in self.text.splitlines() if l.startswith("forkbench_cs")]
        self.assertEqual(table, [["forkbench_cs", "x86_64"], ["forkbench_cs", "i686"],
                                 ["forkbench_cs_nopad", "x86_64"], ["forkbench_cs_nopad", "i686"]])
        self.assertIn("build: x86_64,i686", self.text)

    def test_the_word_size_is_an_effect(self):
        self.assertIn("32-bit vs 64-bit: 0.500x", self.text)
        effect = next(e for e in load(self.out)["effects"] if e["name"] == "32-bit vs 64-bit")
        self.assertEqual((effect["pairs"], effect["faster_pairs"]), (2, 2))

    def test_one_build_alone_has_no_such_effect(self):
        rc, text, err, _ = compare(["compare", "--arch", "i686", "--runs", "1", "--no-fairness",
                                    "--out", os.path.join(tempfile.mkdtemp(), "r")], self.bin64)
        self.assertEqual(rc, 0, text + err)
        self.assertNotIn("32-bit vs 64-bit", text)
        builds = {l.split()[1] for l in text.splitlines() if l.startswith("forkbench_cs")}
        self.assertEqual(builds, {"i686"})

    def test_bin_names_one_build_only(self):
        rc, _, err, _ = compare(["compare", "--arch", "both", "--bin", self.bin32, "--runs", "1"], self.bin64)
        self.assertEqual(rc, 2)
        self.assertIn("--bin names one build", err)


class AdaptiveRuns(unittest.TestCase):
    def test_stops_once_every_median_is_precise(self):
        bin_dir = make_bin([("forkbench_cs", "noisy", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "noisy", "bts", False, 5, 8000, 0.05)], spread=0.01)
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, progress = compare(["compare", "--budget", "10m", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual([len(r["times"]) for r in doc["results"]], [8, 8], "the first passes were enough")
        for r in doc["results"]:
            low, high = r["median_ci"]
            self.assertLessEqual((high - low) / 2 / r["median"], 0.05)
        self.assertIn("precise 2/2", run_lines(progress)[-1])
        self.assertIn("to the first 8 passes", progress[next(i for i, l in enumerate(progress) if l.startswith("["))],
                      "a forecast within the budget is told as such")
        self.assertNotIn("did not reach", text)

    def test_stops_when_the_budget_runs_out_and_names_the_vague(self):
        # The budget is spent on a clock that moves a fixed step a run, so
        # that how many runs fit does not depend on how fast the machine is.
        bin_dir = make_bin([("forkbench_cs", "noisy", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.05)], spread=0.6)
        out = os.path.join(tempfile.mkdtemp(), "r")
        step, budget = 0.25, 10.0
        with budget_spent_by_runs(step) as started:
            rc, text, err, progress = compare(["compare", "--budget", f"{budget:g}s", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        times = {r["command"]: len(r["times"]) for r in load(out)["results"]}
        self.assertEqual(times["forkbench_bts"], 8, "a precise program is not run again")
        self.assertGreater(times["forkbench_cs"], 8, "the vague one went on after the first passes")
        self.assertLessEqual(step * len(started), budget + step, "no run starts that would end past the budget")
        self.assertIn("did not reach +-5% before the budget ran out (forkbench_cs", text)
        self.assertIn("budget", run_lines(progress)[-1])

    def test_a_budget_below_the_first_passes_holds_and_says_so_after_the_first(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.2),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.2)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        # The budget is spent on a clock that moves half a second a run, whatever the machine's load.
        step, budget = 0.5, 1.2
        with budget_spent_by_runs(step) as started:
            rc, text, err, progress = compare(["compare", "--budget", f"{budget:g}s", "--no-fairness", "--out", out],
                                              bin_dir)
        self.assertLessEqual(step * len(started), budget + step, "within the budget plus one run")
        runs = [l for l in progress if l.startswith("[")]
        notice = next(i for i, l in enumerate(progress) if "more than the budget" in l)
        self.assertEqual(sum(1 for l in progress[:notice] if l.startswith("[")), 2, "said after the first pass")
        self.assertIn("--budget 1m would fit them", progress[notice])
        self.assertLess(len(runs), 16)
        self.assertIn("fits them", text)
        # No line promises passes that the budget stops, not even before the
        # first pass has ended.
        self.assertTrue(all("to the first 8 passes" not in l for l in runs), runs)
        self.assertTrue(all("budget" in l and "left" in l for l in runs), runs)

    def test_a_first_pass_spent_waiting_for_quiet_is_counted_against_the_passes_to_come(self):
        # Each run of the first pass waits 5.5 s for quiet on the budget's clock; the runs themselves fit it.
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.3),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.3)])
        waited = [0.0]

        def wait(self, cpus):
            if waited[0] >= 11:
                return 0.0, False
            waited[0] += 5.5
            return 5.5, False
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(Quiet, "wait", wait), mock.patch.object(Quiet, "spoiled", lambda self, o: None), \
                mock.patch.object(budget, "budget_clock", lambda: time.monotonic() + waited[0]):
            rc, text, err, progress = compare(["compare", "--until", "effects", "--budget", "12s", "--no-fairness",
                                               "--quiet-below", "10", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        notice = next((i for i, l in enumerate(progress) if "more than the budget" in l), None)
        self.assertIsNotNone(notice, progress)
        self.assertEqual(sum(1 for l in progress[:notice] if l.startswith("[")), 2, "said after the first pass")
        self.assertIn("the runs of the first 3 passes take about", progress[notice])
        took = re.search(r"the first pass (\d+)s, (\d+)s of it waiting for quiet", progress[notice])
        self.assertIsNotNone(took, progress[notice])
        self.assertGreaterEqual(int(took.group(2)), 11, "the 11 s it waited, and the runner's own time")
        self.assertGreaterEqual(int(took.group(1)), int(took.group(2)))

    def test_a_first_pass_longer_than_the_budget_is_said_after_its_first_run(self):
        bin_dir = make_bin([(f"forkbench_cs{n}", "good", "cs", False, 5, 8000, 0.3) for n in ("", "16", "32")])
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, progress = compare(["compare", "--budget", "0.5s", "--no-fairness", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        notice = next(i for i, l in enumerate(progress) if "one run of each of the 3 programs" in l)
        self.assertEqual(sum(1 for l in progress[:notice] if l.startswith("[")), 1, "said after the first run")
        self.assertIn("the first pass is made whole", progress[notice])
        self.assertEqual(len(load(out)["results"]), 3, "every program ran once")

    def test_advice_fits_how_the_comparison_was_made(self):
        bin_dir = make_bin([("forkbench_cs", "noisy", "cs", False, 5, 8000, 0.02)], spread=0.6)
        rc, text, err, _ = compare(["compare", "--runs", "7", "--no-fairness",
                                    "--out", os.path.join(tempfile.mkdtemp(), "r")], bin_dir)
        self.assertEqual(rc, 0, text + err)
        vague = next(l for l in text.splitlines() if "did not reach +-5%" in l)
        self.assertIn("raise --runs", vague)
        self.assertNotIn("--budget", vague, "the budget does nothing with --runs")
        rc, text, err, _ = compare(["compare", "--runs", "2", "--no-fairness",
                                    "--out", os.path.join(tempfile.mkdtemp(), "r")], bin_dir)
        few = next(l for l in text.splitlines() if "too few for an interval" in l)
        self.assertIn("raise --runs (at least 6 give an interval)", few)
        self.assertRegex(few, r"add them with: \./forkbench compare --resume \S+ --runs 6$",
                         "the runs it names give an interval")

    def test_warmup_runs_are_not_counted(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, progress = compare(["compare", "--runs", "2", "--warmup", "1", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(len([l for l in progress if l.startswith("[")]), 3)
        self.assertTrue(any("warm-up 1" in l for l in progress))
        self.assertEqual(len(load(out)["results"][0]["times"]), 2)
        self.assertEqual(load(out)["header"]["warmup"], 1)

    def test_passes_that_drift_are_warned_about(self):
        bin_dir = make_bin([("forkbench_cs", "drifting", "cs", False, 5, 8000, 0.05),
                            ("forkbench_bts", "drifting", "bts", False, 5, 8000, 0.05)], spread=0.1)
        rc, text, err, _ = compare(["compare", "--runs", "6", "--out", os.path.join(tempfile.mkdtemp(), "r")],
                                   bin_dir)
        self.assertIn("the passes drift: later passes ran", text)
        self.assertIn("slower", text)


class References(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.1),
                            ("forkbench_std", "good", "std", False, 5, 8000, 0.05),
                            ("forkbench_mcs", "good", "mcs", False, 5, 8000, 0.2),
                            ("forkbench_futex", "good", "futex", False, 5, 8000, 0.1)])

    def test_the_references_run_only_when_asked_all_or_by_kind(self):
        cases = [([], ()),
                 (["--with-references"], ("std vs cs: 0.500x", "mcs vs cs: 2.000x", "futex vs cs: 1.000x")),
                 (["--with-std"], ("std vs cs: 0.500x", "mcs vs cs: 2.000x", "futex vs cs: 1.000x")),
                 (["--kinds", "mcs"], ("mcs vs cs: 2.000x",)),
                 (["--kinds", "futex,std", "--with-std"], ("std vs cs: 0.500x", "mcs vs cs: 2.000x",
                                                            "futex vs cs: 1.000x"))]
        for argv, effects in cases:
            with self.subTest(argv=argv):
                rc, text, err, _ = compare(["compare", "--runs", "1", *argv], self.bin)
                self.assertEqual(rc, 0, err)
                for kind in ("std", "mcs", "futex"):
                    ran = any(e.startswith(f"{kind} vs") for e in effects)
                    self.assertEqual(f"forkbench_{kind} " in text, ran, kind)
                    self.assertEqual(f"{kind} vs" in text, ran, kind)
                for effect in effects:
                    self.assertIn(effect, text)
        rc, out, _, _ = compare(["compare", "--list", "--kinds", "std,mcs"], self.bin)
        listed = {l.split()[0]: l for l in out.splitlines() if l.startswith("forkbench_")}
        self.assertEqual(sorted(listed), ["forkbench_cs", "forkbench_mcs", "forkbench_std"])
        self.assertIn("(reference)", listed["forkbench_mcs"])

    def test_asking_for_a_reference_wrongly_says_how(self):
        cases = [(["--only", "forkbench_std*"], "matches only reference programs; add --kinds std (or --with-references)"),
                 (["--only", "forkbench_[sm]*"], "add --kinds mcs,std (or --with-references)"),
                 (["--kinds", "cs"], "--kinds cs: its programs run without it; the reference kinds are futex, mcs, std"),
                 (["--kinds", "ticket"], "--kinds ticket: this build has no such kind"),
                 (["--kinds", "mcs,Ticket"], "takes lock kinds' names separated by commas")]
        for argv, words in cases:
            with self.subTest(argv=argv):
                rc, _, err, _ = compare(["compare", "--runs", "1", *argv], self.bin)
                self.assertEqual(rc, 2)
                self.assertIn(words, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)


    def test_a_resumed_plan_whose_kinds_the_build_lacks_names_the_plan_not_an_option_not_given(self):
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, _, err, _ = compare(["compare", "--runs", "1", "--kinds", "mcs", "--out", out], self.bin)
        self.assertEqual(rc, 0, err)
        path = os.path.join(out, "plan.json")
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
        plan["options"]["kinds"] = ["ticket"]
        with open(path, "w", encoding="utf-8") as f:
            json.dump(plan, f)
        rc, _, err, _ = compare(["compare", "--resume", out, "--runs", "2"], self.bin)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(f"{out} was begun with options this build cannot select again (--kinds ticket:", err)
        self.assertIn("this build has no such kind", err)
        self.assertIn("start a new comparison", err)



@unittest.skipUnless(os.environ.get("FORKBENCH_SMALL_MEALS_DIR"), "needs the small-meal deliverables")
class RealDeliverables(unittest.TestCase):
    def test_two_real_deliverables_compare(self):
        bin_dir = os.environ["FORKBENCH_SMALL_MEALS_DIR"]
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--only", "forkbench_cs", "--only", "forkbench_bts16",
                                    "--runs", "2", "--out", out], bin_dir)
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual(sorted(r["command"] for r in doc["results"]), ["forkbench_bts16", "forkbench_cs"])
        self.assertTrue(all(len(r["times"]) == 2 and r["median"] > 0 for r in doc["results"]))
        self.assertTrue(all(r["fixed_layout"] in (True, False) for r in doc["runs"]))


class CompareWithAUsersKind(unittest.TestCase):
    """A kind the build's table gained from a user: listed, run by default,
    compared with each kind of the programs, its long names kept in line."""

    LONG = "forkbench_spin_yield16_with_a_name_long_enough"

    @classmethod
    def setUpClass(cls):
        entries = []
        for kind, factor in (("count", 1.0), ("bts", 0.8), ("spin", 0.5)):
            for pad in (8000, 0):
                name = ("forkbench" if kind == "count" else f"forkbench_{kind}") + ("" if pad else "_nopad")
                if name != "forkbench":
                    entries.append((name, "good", kind, False, 5, pad, 0.1 * factor))
        entries.append((cls.LONG, "good", "spin", True, 16, 8000, 0.05))
        entries.append(("forkbench_std", "good", "std", False, 5, 8000, 0.1))
        cls.bin = make_bin(entries)
        cls.out = os.path.join(tempfile.mkdtemp(), "result")
        cls.rc, cls.text, cls.err, cls.progress = compare(["compare", "--runs", "2", "--out", cls.out], cls.bin)

    def test_it_runs_by_default_and_the_reference_does_not(self):
        self.assertEqual(self.rc, 0, self.err)
        ran = {r["deliverable"] for r in load(self.out)["summary"]}
        self.assertIn(self.LONG, ran)
        self.assertIn("forkbench_spin_nopad", ran)
        self.assertNotIn("forkbench_std", ran)

    def test_its_effects_against_each_kind_of_the_programs(self):
        self.assertIn("spin vs count: 0.500x", self.text)
        self.assertIn("spin vs bts: 0.625x", self.text)
        self.assertNotIn("vs cs", self.text, "no critical-section programs in this build")
        self.assertNotIn("std vs", self.text)

    def test_columns_stay_aligned_with_its_long_name(self):
        table = [line for line in self.text.splitlines() if line.startswith("forkbench_")]
        self.assertEqual(len(table), 6)
        self.assertEqual(len({line.index(" x86_64 ") for line in table}), 1, "\n".join(table))
        runs = [line for line in self.progress if line.startswith("[")]
        self.assertEqual(len({re.search(r"forkbench\S*\s+", line).end() for line in runs}), 1, "\n".join(runs))

    def test_list_names_it_as_the_users(self):
        rc, out, _, _ = compare(["compare", "--list"], self.bin)
        self.assertEqual(rc, 0)
        row = next(line for line in out.splitlines() if line.startswith(self.LONG))
        self.assertIn("your kind", row)
        self.assertEqual(len({line.index(" 5 philosophers") if " 5 phil" in line else
                              line.index("16 philosophers") for line in out.splitlines()}), 1, out)


if __name__ == "__main__":
    unittest.main()
