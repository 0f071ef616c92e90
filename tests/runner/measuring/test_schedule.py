"""Runs where they tell: --until effects leaves a program out of later
passes once every effect it takes part in is answered, brings it back when
one opens again, decides each pass from the passes before it (a resumed
plan the same), and keeps its promises so: on the tests' seeded simulation
(tools/simulation/model.py), the intervals cover, a null is not called and
a settled verdict is the one that every program's runs to the end give."""

import math
import os
import random
import statistics
import tempfile
import unittest

from tests.runner.fakes import compare, load, make_bin, runs_of, stopped_after
from tools.simulation.model import KINDS, NULL, Model, first_settled, over_pairs, prefix, scheduled
from tests.runner.analysis.test_coverage import SHOWN, SPOILED_AND_SHIFTED, allowance
from tools.runner.analysis.effects import Effect, Pair, effects
from tools.runner.analysis.ranking import Answer, Ranking, SoFar
from tools.runner.analysis.settle import Settling, still_open
from tools.runner.analysis.summary import Run
from tools.runner.analysis.verdict import Kind
from tools.runner.measuring.budget import Budget
from tools.runner.measuring.passes import Schedule, run_passes
from tools.runner.options import EFFECTS, SETTLING_FLOOR as FLOOR
from tools.runner.programs.discover import Deliverable
from tools.runner.programs.kinds import from_manifest

COUNT = list(from_manifest([("count", "program", "")]).values())[0]


def program(name, count, pad):
    return Deliverable(name, "count", False, count, pad, "/x", 1, kind=COUNT)


class StillOpen(unittest.TestCase):
    A, B, C, D = ("a",), ("b",), ("c",), ("d",)

    def test_the_programs_of_open_effects_run_and_the_rest_only_where_none_is_open(self):
        settled = Effect("settled", pairs=1, each=[Pair(self.A, self.B, 0.0)])
        still = Effect("open", pairs=1, each=[Pair(self.B, self.C, 0.0)])
        everyone = [self.A, self.B, self.C, self.D]
        for found, settlings, wanted in (
                ([settled, still], [Settling("settled", True), Settling("open", False)], {self.B, self.C}),
                ([settled, still], [Settling("settled", True), Settling("open", True)], set(everyone)),
                ([settled, still], [Settling("settled", False), Settling("open", False)], {self.A, self.B, self.C})):
            with self.subTest(settlings=[s.settled for s in settlings]):
                self.assertEqual(still_open(found, settlings, everyone), wanted)
        self.assertEqual(still_open([still], [Settling("open", False)], [self.A, self.B]), {self.B},
                         "only programs that can run")


class Plan(unittest.TestCase):
    """The loop, with a settling that opens the effect of p0 and p1 and
    settles that of p2 and p3 after the first passes."""

    programs = [program(f"p{i}", 5 if i < 2 else 16, 0 if i % 2 else 8000) for i in range(4)]

    def settling(self, timed):
        keys = {d.label: d.settings_and_arch for d in self.programs}
        made = max([max(v) for v in timed.values() if v] + [0])
        slow = Effect("slow", 1.0, pairs=1, each=[Pair(keys["p0"], keys["p1"], 0.0)])
        fast = Effect("fast", 1.0, pairs=1, each=[Pair(keys["p2"], keys["p3"], 0.0)])
        # The fast effect opens again after pass 6, to be settled after pass 7.
        return SoFar([slow, fast], [Settling("slow", made >= 9, "open", 0.5, 0.5),
                                    Settling("fast", made >= FLOOR and made != 6, "open", 0.5, 0.5)],
                     Answer(Ranking("lock kinds")))

    def plan(self, done=()):
        said, made = [], []
        clock = iter(range(0, 10 ** 6))

        def run_one(d, p, placement, counted):
            made.append((d.label, p))
            run = Run(d, p, 1.0)
            run.spent = 1.0
            return run
        runs, _, _ = run_passes(self.programs, Schedule(until=EFFECTS), Budget(10 ** 6, clock=lambda: next(clock)),
                                run_one, said.append, done=done, settling=self.settling)
        return runs, made, said

    def test_a_program_whose_effects_are_answered_is_left_out_until_one_opens_again(self):
        runs, _, said = self.plan()
        ran = {d.label: sorted(r.index for r in runs if r.deliverable is d) for d in self.programs}
        self.assertEqual(ran["p0"], list(range(1, 10)))
        self.assertEqual(ran["p2"], [1, 2, 3, 7], "left out after pass 3, back for pass 7 only")
        self.assertIn("forkbench: pass 4 leaves out p2, p3: every effect they take part in is answered", said)
        self.assertIn("forkbench: pass 7 runs p2, p3 again: an effect they take part in is open again", said)

    def test_a_resumed_plan_makes_the_same_decisions_from_its_runs(self):
        whole, _, _ = self.plan()
        for cut in (14, 15, 19):   # within pass 4, at its end, within pass 7
            done = sorted(whole, key=lambda r: (r.index, whole.index(r)))[:cut]
            with self.subTest(cut=cut):
                runs, made, _ = self.plan(done)
                self.assertEqual(sorted((r.deliverable.label, r.index) for r in runs),
                                 sorted((r.deliverable.label, r.index) for r in whole))
                self.assertFalse(set(made) & {(r.deliverable.label, r.index) for r in done})


class Simulated(unittest.TestCase):
    """The schedule on the seeded simulation, against every program run every
    pass: at the pass the comparison stops (every effect answered, or the
    last), the intervals cover the effect over their pairs, the null is not
    called, a verdict settled stays what the runs of every program to the
    last pass say, no more passes are needed, and fewer runs are made."""

    LAST = 20
    CELLS = (("a shift", Model(), 100), ("spoiled runs and a shift", SPOILED_AND_SHIFTED, 60))

    @classmethod
    def setUpClass(cls):
        cls.seen = {}
        for cell, model, replicates in cls.CELLS:
            covered, called, changed, passes, runs = [], [], [], [], []
            for r in range(replicates):
                rng = random.Random(5000 + r)
                times, noise = model.truth(rng)
                timed = model.runs(rng, times, noise, cls.LAST)
                kept, answered = scheduled(timed, cls.LAST)
                every, final = first_settled(timed, cls.LAST)
                full = max(at for at, _ in every.values()) if len(every) == len(final) else cls.LAST
                stop = answered or cls.LAST
                verdicts = {e.name: e.verdict for e in final}
                mine, _ = first_settled(kept, stop)
                for e in effects(prefix(kept, stop), KINDS):
                    if e.name not in SHOWN:
                        continue
                    covered.append(e.ci_low <= math.exp(over_pairs(e, times)) <= e.ci_high)
                    if e.name == NULL:
                        called.append(e.verdict.kind in (Kind.BEYOND, Kind.PERHAPS_WITHIN))
                    if e.name in mine and mine[e.name][0] < cls.LAST:
                        changed.append(mine[e.name][1] != verdicts[e.name])
                passes.append((stop, full))
                runs.append((sum(len(v) for v in prefix(kept, stop).values()), len(timed) * full))
            cls.seen[cell] = covered, called, changed, passes, runs

    def test_its_intervals_cover_95_percent_and_a_null_is_called_at_most_5_percent(self):
        for cell, (covered, called, _, _, _) in self.seen.items():
            share, slack = statistics.fmean(covered), allowance(0.95, len(covered))
            with self.subTest(cell):
                self.assertGreaterEqual(share, 0.93 - slack, f"{share:.3f} of {len(covered)}")
                self.assertLessEqual(share, 0.97 + slack, f"{share:.3f} of {len(covered)}")
                self.assertLessEqual(statistics.fmean(called), 0.05 + allowance(0.05, len(called)))

    def test_a_settled_verdict_is_the_one_every_programs_runs_give(self):
        for cell, (_, _, changed, _, _) in self.seen.items():
            with self.subTest(cell):
                self.assertTrue(changed)
                self.assertLessEqual(statistics.fmean(changed), 0.01 + allowance(0.01, len(changed)),
                                     f"{sum(changed)} of {len(changed)}")

    def test_it_answers_within_a_pass_of_as_soon_with_fewer_runs(self):
        for cell, (_, _, _, passes, runs) in self.seen.items():
            with self.subTest(cell):
                # A pair left out moves its settled effect's figure a little, and so when the rest settle.
                self.assertLessEqual(statistics.median(p for p, _ in passes),
                                     statistics.median(f for _, f in passes) + 1)
                saved = statistics.fmean(1 - mine / every for mine, every in runs)
                self.assertGreater(saved, 0.05, f"{saved:.3f} of the runs saved")


class EndToEnd(unittest.TestCase):
    """A comparison of fake programs whose padding settles at once and whose
    lock kinds take passes more: the unpadded program, in the padding's
    effect alone, is left out once it settles, the report says so, and a
    comparison cut and resumed makes the same decisions from its journal."""

    PROGRAMS = (("forkbench_cs", "cs", 8000, 0.05), ("forkbench_cs_nopad", "cs", 0, 0.10),
                ("forkbench_bts", "bts", 8000, 0.0625))

    def programs(self):
        bin_dir = make_bin([(name, "noisy", kind, False, 5, pad, seconds) for name, kind, pad, seconds in self.PROGRAMS],
                           spread=0.2)
        # Each program's noise from a run count of its own, so that their runs do not move together.
        for i, (name, _, _, _) in enumerate(self.PROGRAMS):
            with open(os.path.join(bin_dir, name + ".runs"), "w", encoding="ascii") as f:
                f.write("x" * 1000 * (i + 1))
        return bin_dir

    def compared(self, bin_dir, *argv):
        folder = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, progress = compare(["compare", "--until", "effects", "--budget", "10m", "--no-fairness",
                                           "--out", folder, *argv], bin_dir)
        return folder, rc, text + err, progress

    @classmethod
    def setUpClass(cls):
        cls.whole = cls.compared(cls, cls.programs(cls))

    def test_the_program_whose_effects_settled_is_left_out_and_the_report_says_why(self):
        folder, rc, text, progress = self.whole
        self.assertEqual(rc, 0, text)
        doc = load(folder)
        ran = {r["program"]: r for r in doc["ran"]}
        last = max(int(r["pass"]) for r in runs_of(folder))
        self.assertGreater(last, 5, "the lock kinds take passes more")
        padding = next(e for e in doc["effects"] if e["name"] == "padding vs none")
        out = padding["settled_after_pass"]
        self.assertLess(out, last)
        self.assertEqual(ran["forkbench_cs_nopad"], {"program": "forkbench_cs_nopad", "passes": out,
                                                     "left_out_of": list(range(out + 1, last + 1)),
                                                     "why": f"left out after pass {out}: its effects were answered"})
        for name in ("forkbench_cs", "forkbench_bts"):
            self.assertEqual((ran[name]["passes"], ran[name]["left_out_of"]), (last, []))
        line = f"forkbench_cs_nopad: {out} of {last} passes, left out after pass {out}: its effects were answered"
        self.assertIn(line, text)
        with open(os.path.join(folder, "results.md"), encoding="utf-8") as f:
            self.assertIn(f"- {line}", f.read())
        self.assertIn(f"forkbench: pass {out + 1} leaves out forkbench_cs_nopad: every effect it takes part in is "
                      "answered", progress)
        self.assertTrue(all(e["settled_after_pass"] for e in doc["effects"] if e["pairs"]), doc["effects"])

    def test_a_resumed_comparison_goes_on_with_the_same_schedule(self):
        folder, _, _, _ = self.whole
        whole = [(r["label"], r["pass"], r["printed_seconds"]) for r in runs_of(folder)]
        out = next(r["settled_after_pass"] for r in load(folder)["effects"] if r["name"] == "padding vs none")
        # Cut within the pass that first leaves the program out, and within the pass before it.
        for cut in (3 * out + 1, 3 * out - 1):
            with self.subTest(cut=cut):
                bin_dir = self.programs()
                with stopped_after(cut):
                    cut_folder, rc, text, _ = self.compared(bin_dir)
                self.assertEqual(rc, 130, text)
                self.assertEqual(len(runs_of(cut_folder)), cut)
                rc, text, err, _ = compare(["compare", "--resume", cut_folder], bin_dir)
                self.assertEqual(rc, 0, text + err)
                self.assertEqual(sorted((r["label"], r["pass"], r["printed_seconds"]) for r in runs_of(cut_folder)),
                                 sorted(whole))
                self.assertEqual(load(cut_folder)["ran"], load(folder)["ran"])


if __name__ == "__main__":
    unittest.main()
