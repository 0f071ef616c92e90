"""The answer first: the lock kinds ranked against the fastest, ties said as
ties, each design setting ranked, and how the ranking holds at each
philosopher count; in the report, results.md, results.json and the page, and
in the progress as it settles."""

import itertools
import os
import random
import re
import tempfile
import unittest
from types import SimpleNamespace

from tools.runner.analysis.effects import Effect, effects
from tools.runner.analysis.ranking import Answer, Ranking, SoFar, Standing, answer
from tools.runner.analysis.settle import Settling as Found
from tools.runner.analysis.summary import Run
from tools.runner.analysis.verdict_words import words
from tools.runner.measuring.budget import Budget
from tools.runner.measuring.passes import Schedule, run_passes
from tools.runner.options import EFFECTS
from tools.runner.programs.discover import Deliverable
from tools.runner.programs.kinds import EXTRA, PROGRAM, REFERENCE, LockKind
from tools.runner.reporting.report import COLUMNS, TERMINAL_WIDTH, terminal_table
from tests.runner.fakes import compare, load, make_bin, run_lines

ARCH = "x86_64"


def timed(factors, kinds=("count", "bts", "cs"), counts=(5, 16, 32), passes=8, noise=0.01, seed=1, skip=()):
    """Every program of these kinds and settings, timed in each pass: ns per
    meal the product of factors(kind, yield, count, padding), with noise."""
    rng = random.Random(seed)
    found = {}
    for k, y, n, p in itertools.product(kinds, (False, True), counts, (0, 8000)):
        if (k, n) in skip:
            continue
        f = factors(k, y, n, p)
        found[(k, y, n, p, ARCH)] = {i: 1000 * f * (1 + rng.gauss(0, noise)) for i in range(1, passes + 1)}
    return found


def kinds_of(roles):
    return [LockKind(name, role, name, rank) for rank, (name, role) in enumerate(roles)]


PROGRAMS = kinds_of([("count", PROGRAM), ("bts", PROGRAM), ("cs", PROGRAM)])


def of(times, kinds=PROGRAMS):
    found = effects(times, kinds)
    return answer(times, kinds, found), {e.name: e for e in found}


def order(r):
    return [s.name for s in r.standings]


class KindsRanked(unittest.TestCase):
    def test_the_fastest_first_ties_said_as_ties_and_the_verdict_that_of_the_effect(self):
        speed = {"count": 1.0, "bts": 1.01, "cs": 1.44}
        a, found = of(timed(lambda k, y, n, p: speed[k]))
        self.assertEqual(order(a.kinds)[2], "cs")
        self.assertEqual({s.name for s in a.kinds.lead}, {"count", "bts"})
        said = a.kinds.said()
        self.assertRegex(said, r"^(count = bts|bts = count) within ±5%, settled; cs 1\.4[0-9]x \[1\.4[0-9], "
                               r"1\.4[0-9]\] slower, settled$")
        cs = a.kinds.standings[2].effect
        first = order(a.kinds)[0]
        shown = found.get(f"cs vs {first}")
        self.assertIs(cs, shown, "the ranking's verdict is the effect's own")

    def test_a_kind_at_the_margins_edge_is_said_so_wherever_its_verdict_is(self):
        from tools.runner.reporting.records import effect_record, ranking_record
        from tools.runner.reporting.page import effect_view
        speed = {"count": 1.0, "bts": 0.951, "cs": 1.44}
        a, found = of(timed(lambda k, y, n, p: speed[k]))
        bts = found["bts vs count"]
        self.assertRegex(bts.line, r"^bts vs count: 0\.95[0-9]x \[0\.9[45][0-9]x, 0\.95[0-9]x\] "
                                   r"at the margin's edge, about 5% faster$")
        self.assertEqual(order(a.kinds)[:2], ["bts", "count"])
        count = a.kinds.standings[1]
        self.assertTrue(count.settled, "answered, so the stop takes it")
        self.assertFalse(count.tied)
        self.assertRegex(a.kinds.said(), r"; count 1\.05x \[1\.0[45], 1\.05\] at the margin's edge, about 5% slower, "
                                         r"settled;")
        record = effect_record(bts, {})
        self.assertEqual((record["verdict"], record["verdict_kind"], record["verdict_side"]),
                         ("at the margin's edge, about 5% faster", "at_edge", "faster"))
        against = ranking_record(a.kinds)["order"][1]["against_first"]
        self.assertEqual((against["verdict"], against["verdict_kind"], against["verdict_side"]),
                         ("at the margin's edge, about 5% slower", "at_edge", "slower"))
        self.assertEqual(effect_view(bts.name, bts.ratio, bts.ci_low, bts.ci_high, bts.verdict, "")["way"], "faster")

    def test_a_later_kind_fastest_turns_the_effect_over(self):
        speed = {"count": 1.3, "bts": 1.0, "cs": 1.6}
        a, found = of(timed(lambda k, y, n, p: speed[k]))
        self.assertEqual(order(a.kinds), ["bts", "count", "cs"])
        count, effect = a.kinds.standings[1].effect, found["bts vs count"]
        self.assertAlmostEqual(count.ratio, 1 / effect.ratio)
        self.assertAlmostEqual(count.ci_low, 1 / effect.ci_high)
        self.assertAlmostEqual(count.ci_high, 1 / effect.ci_low)
        self.assertEqual((words(effect.verdict), words(count.verdict)), ("faster", "slower"))
        self.assertTrue(a.kinds.said().startswith("bts fastest; count 1.3"), a.kinds.said())

    def test_every_kind_of_the_table_ranks_references_and_a_users_own_too(self):
        # Names no list in the runner knows; two references the effects never compare with each other.
        roles = [("alpha", PROGRAM), ("beta", PROGRAM), ("mine", EXTRA), ("ref1", REFERENCE), ("ref2", REFERENCE)]
        speed = {"alpha": 1.5, "beta": 1.6, "mine": 1.2, "ref1": 1.0, "ref2": 2.0}
        times = timed(lambda k, y, n, p: speed[k], kinds=[n for n, _ in roles])
        kinds = kinds_of(roles)
        found = effects(times, kinds)
        self.assertNotIn("ref2 vs ref1", {e.name for e in found})
        a = answer(times, kinds, found)
        self.assertEqual(order(a.kinds), ["ref1", "mine", "alpha", "beta", "ref2"])
        self.assertTrue(all(words(s.effect.verdict) == "slower" for s in a.kinds.standings[1:]))
        self.assertAlmostEqual(a.kinds.standings[-1].effect.ratio, 2.0, delta=0.05)

    def test_what_is_not_settled_or_not_compared_is_said_so(self):
        speed = {"count": 1.0, "bts": 1.02, "cs": 1.1}
        loose, _ = of(timed(lambda k, y, n, p: speed[k], passes=3, noise=0.2))
        self.assertIn("not settled", loose.kinds.said())
        self.assertFalse(loose.kinds.settled)
        # cs ran only at 32 philosophers, count and bts never: nothing in common with them.
        apart, _ = of(timed(lambda k, y, n, p: speed[k], skip=[("cs", 5), ("cs", 16), ("count", 32), ("bts", 32)]))
        self.assertEqual(order(apart.kinds)[-1], "cs")
        self.assertIn("cs not compared (no programs in common)", apart.kinds.said())
        # count only at 5, bts only at 16: neither is first, nor leads anywhere.
        never, _ = of(timed(lambda k, y, n, p: speed[k], kinds=("count", "bts"), counts=(5, 16),
                            skip=[("count", 16), ("bts", 5)]), PROGRAMS[:2])
        self.assertEqual(never.kinds.said(), "count, bts: not compared (no programs in common)")
        self.assertFalse(never.kinds.compared)
        self.assertEqual((never.ranked, never.holds()), ([], "count ran alone at 5; bts ran alone at 16"))

    def test_one_kind_alone_and_none_at_all(self):
        a, _ = of(timed(lambda k, y, n, p: 1.0, kinds=("count",)))
        self.assertEqual(a.kinds.said(), "count alone; bts: no valid run; cs: no valid run")
        self.assertEqual([r.said() for r in a.by_count], ["count alone"] * 3, "a count has the kinds that ran there")
        self.assertEqual(of({})[0].kinds.said(), "not measured")


class SettingsAndWorkload(unittest.TestCase):
    def test_each_design_setting_ranks_its_two_sides(self):
        a, found = of(timed(lambda k, y, n, p: (1.2 if y else 1.0) * (1.01 if p else 1.0)))
        design = {r.title: r for r in a.design}
        self.assertEqual(set(design), {"yield", "padding"}, "the philosopher count is not a design setting")
        self.assertEqual(order(design["yield"]), ["no yield", "yield"])
        self.assertRegex(design["yield"].said(), r"^no yield faster; yield 1\.[12][0-9]x \[.*\] slower, settled$")
        self.assertRegex(design["padding"].said(), r"^(no padding = padding|padding = no padding) within ±5%")
        groups = {e.name: e.group for e in found.values()}
        self.assertEqual({groups["16 vs 5 philosophers"], groups["32 vs 5 philosophers"]}, {"workload"})
        self.assertEqual({groups["yield vs none"], groups["padding vs none"]}, {"design"})

    def test_a_kind_that_wins_at_5_and_loses_at_32_says_so(self):
        def factors(k, y, n, p):
            return {"count": 1.0, "bts": 1.2, "cs": 0.8 if n == 5 else 1.1 if n == 16 else 1.5}[k]
        a, _ = of(timed(factors))
        by_count = {r.count: r for r in a.by_count}
        self.assertEqual(sorted(by_count), [5, 16, 32])
        self.assertEqual(order(by_count[5])[0], "cs")
        self.assertEqual(order(by_count[32])[-1], "cs")
        self.assertTrue(a.lead_changes)
        self.assertEqual(a.holds(), "the lead changes with the philosopher count: cs at 5; count at 16 and 32")

    def test_a_lead_that_the_runs_do_not_make_clear_is_said_so(self):
        def factors(k, y, n, p):
            return {"count": 1.0, "bts": 1.3, "cs": 1.6}[k] if n != 32 else {"count": 1.04, "bts": 1.0, "cs": 1.6}[k]
        for seed, holds in ((2, "the lead changes with the philosopher count: count at 5 and 16; bts (not clearly) "
                                "at 32"),
                            (3, "count leads at every philosopher count (not clearly at 32)")):
            with self.subTest(seed=seed):
                a, _ = of(timed(factors, passes=4, noise=0.08, seed=seed))
                at32 = a.by_count[2]
                self.assertFalse(at32.clear)
                self.assertEqual(words(at32.standings[1].effect.verdict), "no clear difference")
                self.assertRegex(at32.said(), r"^[a-z]+ first; ")
                self.assertEqual(a.holds(), holds)

    def test_a_ranking_that_holds_at_every_count_says_that(self):
        a, _ = of(timed(lambda k, y, n, p: {"count": 1.0, "bts": 1.2, "cs": 1.5}[k] * n))
        self.assertFalse(a.lead_changes)
        self.assertEqual(a.holds(), "count leads at every philosopher count")
        one, _ = of(timed(lambda k, y, n, p: 1.0, counts=(5,)))
        self.assertEqual((one.by_count, one.holds()), ([], ""), "one count: the ranking itself")

    def test_a_kind_that_ran_alone_at_a_count_leads_nothing_there(self):
        speed = {"count": 1.0, "bts": 1.2, "cs": 1.5}
        cases = (("the slowest alone at 32", (("count", 32), ("bts", 32)), False,
                  "count leads at 5 and 16; cs ran alone at 32"),
                 ("alone at 32, the lead changing between the others", (("count", 32), ("bts", 32)), True,
                  "the lead changes with the philosopher count: count at 5; bts at 16; cs ran alone at 32"),
                 ("each alone", (("bts", 5), ("cs", 5), ("count", 16), ("cs", 16)), False,
                  "count ran alone at 5; bts ran alone at 16"))
        for what, skip, turn, holds in cases:
            with self.subTest(what):
                def factors(k, y, n, p):
                    return 0.5 if turn and k == "bts" and n == 16 else speed[k]
                a, _ = of(timed(factors, counts=(5, 16) if what == "each alone" else (5, 16, 32), skip=skip))
                alone = [r for r in a.by_count if len(r.standings) == 1]
                self.assertTrue(alone and all(r.clear for r in alone), "alone, nothing is slower than it")
                self.assertEqual(a.lead_changes, turn)
                self.assertEqual(a.holds(), holds)

    def test_a_tie_that_leads_everywhere_is_one_lead_whichever_of_its_kinds_comes_first(self):
        # count a little ahead at 5, bts at 16 and 32: within the margin, the same tie leads at each.
        a, _ = of(timed(lambda k, y, n, p: {"count": 1.0 if n == 5 else 1.02, "bts": 1.02 if n == 5 else 1.0,
                                            "cs": 1.5}[k]))
        self.assertEqual([order(r)[0] for r in a.by_count], ["count", "bts", "bts"])
        self.assertEqual([{s.name for s in r.lead} for r in a.by_count], [{"count", "bts"}] * 3)
        self.assertFalse(a.lead_changes)
        tie = " = ".join(order(a.kinds)[:2])
        self.assertEqual(a.holds(), f"{tie} lead at every philosopher count")


# Three kinds at three counts, yield and padding: cs wins at 32 and loses at 5.
def fake_programs():
    progs = []
    for k, y, n, p in itertools.product(("count", "bts", "cs"), (False, True), (5, 16, 32), (8000, 0)):
        name = ("forkbench" + ("" if k == "count" else "_" + k) + ("_yield" if y else "") + ("" if n == 5 else str(n))
                + ("_nopad" if p == 0 else ""))
        if name == "forkbench":
            continue
        seconds = {"count": 0.03, "bts": 0.0302, "cs": 0.043 if n < 32 else 0.021} [k] * (1.1 if y else 1)
        progs.append((name, "good", k, y, n, p, round(seconds * (1.3 if p == 0 else 1), 4)))
    return progs


class TerminalWidth(unittest.TestCase):
    def test_the_widest_cells_a_table_can_have_fit_120_columns(self):
        widest = dict(zip(COLUMNS, ["forkbench_ticket_yield32_nopad", "x86_64", "ticket", "yes", "32", "no", "12.345",
                                    "12.012-13.345", "12.8%", "100000.0", "12.52x", "10.31-12.81x",
                                    "0.19 [0.13-0.29]", "123.45", "1234567", "123456",
                                    "12/14 (12 under load) INVALID: printed 0.45 s, far less than the 0.932 s"]))
        table = [dict(widest), dict(widest, runs="14/14")]
        lines = terminal_table(SimpleNamespace(table=table))
        self.assertLessEqual(max(len(l) for l in lines), TERMINAL_WIDTH, "\n".join(lines))
        self.assertIn("forkbench_ticket_yield32_nopad  x86_64", lines[2])
        self.assertTrue(lines[2].endswith("12/14 INVALID"), lines[2])
        self.assertEqual(lines[-2:], ["  forkbench_ticket_yield32_nopad: invalid runs: printed 0.45 s, far less than "
                                      "the 0.932 s",
                                      "  runs measured under load: forkbench_ticket_yield32_nopad 12/14 (12 under load)"])


class FirstScreen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = os.path.join(tempfile.mkdtemp(), "r")
        cls.rc, cls.text, cls.err, cls.progress = compare(
            ["compare", "--until", "effects", "--budget", "10m", "--out", cls.out], make_bin(fake_programs()))

    def test_the_report_opens_with_the_kinds_ranked_the_settings_and_the_workload(self):
        self.assertEqual(self.rc, 0, self.text + self.err)
        lines = self.text.splitlines()
        header = next(i for i, l in enumerate(lines) if l.startswith("  CPU:"))
        first = "\n".join(lines[:header])
        self.assertRegex(first, r"Lock kinds, fastest first.*\n  (count = bts|bts = count) within ±5%, settled; "
                                r"cs 1\.[0-9]+x \[[0-9.]+, [0-9.]+\] slower, settled\n")
        self.assertRegex(first, r"\n  yield: no yield faster; yield 1\.10x \[1\.10, 1\.10\] slower, settled\n")
        self.assertRegex(first, r"\n  padding: padding faster; no padding 1\.30x")
        self.assertRegex(first, r"Workload.*not a choice.*\n  5 philosophers: .*\n  16 philosophers: .*\n"
                                r"  32 philosophers: cs fastest; .*\n  the lead changes with the philosopher count: "
                                r"(count = bts|bts = count) at 5 and 16; cs at 32")
        self.assertLess(header, 16, "the answer fits the first screen, before the header")
        effects = self.text[self.text.index("\nEffects:"):]
        self.assertLess(effects.index(" design settings:"), effects.index(" lock kinds:"))
        self.assertLess(effects.index(" lock kinds:"), effects.index(" workload"))
        self.assertRegex(effects, r" workload[^\n]*\n  16 vs 5 philosophers: [^\n]*\n  32 vs 5 philosophers")

    def test_the_same_answer_in_results_md_results_json_and_the_page(self):
        said = re.search(r"Lock kinds, fastest first[^\n]*\n  ([^\n]*)\n", self.text).group(1)
        with open(os.path.join(self.out, "results.md"), encoding="utf-8") as f:
            md = f.read()
        self.assertLess(md.index(said), md.index("- CPU:"), "first in results.md")
        doc = load(self.out)
        self.assertEqual(list(doc)[:2], ["partial", "answer"])
        kinds = doc["answer"]["lock_kinds"]
        self.assertEqual(kinds["said"], said)
        self.assertEqual([o["name"] for o in kinds["order"]][-1], "cs")
        self.assertIsNone(kinds["order"][0]["against_first"])
        self.assertEqual(kinds["order"][1]["tied_with_first"], True)
        self.assertEqual([r["title"] for r in doc["answer"]["design"]], ["padding", "yield"])
        self.assertEqual([r["philosophers"] for r in doc["answer"]["by_philosopher_count"]], [5, 16, 32])
        self.assertEqual({e["group"] for e in doc["effects"]}, {"design", "lock kind", "workload"})
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertLess(page.index(said), page.index("<dl class=\"summary\">"), "first on the page")

    def test_the_terminals_table_fits_120_columns(self):
        table = self.text[self.text.index("\ndeliverable "):self.text.index("\nEffects:")]
        self.assertGreater(len(table.splitlines()), 26)
        self.assertLessEqual(max(len(l) for l in table.splitlines()), TERMINAL_WIDTH)
        effects = self.text[self.text.index("\nEffects:") + 1:].split("\n\n")[0].splitlines()
        self.assertLessEqual(max(len(l) for l in effects), TERMINAL_WIDTH)

    def test_the_progress_tells_each_effect_as_it_settles_and_the_ranking_as_it_stands(self):
        settled = [l for l in self.progress if l.startswith("forkbench: settled after pass ")]
        self.assertEqual(sorted(re.sub(r".*min: ([^:]*):.*", r"\1", l) for l in settled),
                         sorted(e["name"] for e in load(self.out)["effects"] if e["pairs"]))
        last_run = self.progress.index(run_lines(self.progress)[-1])
        self.assertTrue(all(self.progress.index(l) <= last_run + len(settled) for l in settled))
        first_settled = self.progress.index(settled[0])
        self.assertRegex(run_lines(self.progress[:first_settled])[-1], r"effects settled \d+/\d+")
        ranked = [l for l in self.progress if l.startswith("forkbench: after pass ")]
        self.assertTrue(ranked and all("lock kinds so far: " in l for l in ranked), self.progress)
        self.assertEqual([l for l in run_lines(self.progress) if " precise " in l], [],
                         "--until effects does not count the medians' goal")


class SettlingAsItGoes(unittest.TestCase):
    """The loop of --until effects, with effects that settle in the passes a test wants."""

    def test_each_effect_is_told_in_the_pass_it_settles_and_again_if_it_comes_open(self):
        programs = [Deliverable(f"p{i}", "count", False, 5, 0, "/x", 1, kind=PROGRAMS[0]) for i in range(2)]
        early = Effect("early vs none", ratio=0.8, ci_low=0.75, ci_high=0.85, pairs=1)
        late = Effect("late vs none", ratio=1.3, ci_low=1.2, ci_high=1.4, pairs=1)
        # early settles in pass 2 and comes open in pass 3 and settles again in 4; late settles in pass 5.
        settles = {"early vs none": {2, 4, 5, 6}, "late vs none": {5, 6}}
        ranking = Answer(Ranking("lock kinds", [Standing("count"), Standing("bts", late)]))

        def settling(times):
            made = max(max(v) for v in times.values())
            return SoFar([early, late], [Found(e.name, made in settles[e.name], settles_at=0.5, reach=0.5)
                                          for e in (early, late)], ranking)

        said, ticks = [], iter(range(10 ** 6))

        def one(d, p, placement, counted):
            r = Run(d, p, 1.0)
            r.spent = 1.0
            return r
        run_passes(programs, Schedule(until=EFFECTS), Budget(600.0, clock=lambda: next(ticks)), one, said.append,
                   settling=settling)
        told = [l for l in said if not l.startswith("[")]

        def after(line):
            return run_lines(said[:said.index(line)])[-1].split()[2]   # the pass of the run before it
        early_told = [l for l in told if "early vs none" in l]
        self.assertEqual(len(early_told), 3, said)
        self.assertRegex(early_told[0], r"^forkbench: settled after pass 2, at [0-9.]+ min: early vs none: 0\.800x "
                                        r"\[0\.750x, 0\.850x\] faster$")
        self.assertTrue(early_told[1].startswith("forkbench: open again after pass 3: early vs none: 0.800x"))
        self.assertTrue(early_told[2].startswith("forkbench: settled after pass 4"), early_told)
        self.assertEqual([after(l) for l in early_told], ["2", "3", "4"], "each told as it changes, not at the end")
        late_told = [l for l in told if "late vs none" in l and "settled after" in l]
        self.assertEqual(len(late_told), 1)
        self.assertEqual(after(late_told[0]), "5")
        ranked = [l for l in told if l.startswith("forkbench: after pass ")]
        self.assertEqual(ranked, ["forkbench: after pass 2, lock kinds so far: count faster; "
                                  "bts 1.30x [1.20, 1.40] slower, not settled"], "shown again only when it changes")

    def test_the_minute_told_as_an_effect_settles_is_the_reports_warm_ups_and_waits_apart(self):
        programs = [Deliverable(f"p{i}", "count", False, 5, 0, "/x", 1, kind=PROGRAMS[0]) for i in range(2)]
        effect = Effect("yield vs none", ratio=0.8, ci_low=0.75, ci_high=0.85, pairs=1)
        ranking = Answer(Ranking("lock kinds", [Standing("count")]))

        def settling(times):
            made = max(max(v) for v in times.values())
            return SoFar([effect], [Found(effect.name, made >= 3, settles_at=0.5, reach=0.5)], ranking)

        said, ticks = [], iter(range(0, 10 ** 8, 60))   # a minute between any two looks at the clock

        def one(d, p, placement, counted):
            r = Run(d, p, 1.0)
            r.spent = 9.0
            return r
        counted, _, _ = run_passes(programs, Schedule(until=EFFECTS, warmup=2),
                                   Budget(10.0 ** 7, clock=lambda: next(ticks)), one, said.append, settling=settling)
        told = [l for l in said if l.startswith("forkbench: settled after pass 3")]
        self.assertEqual(len(told), 1, said)
        report = sum(r.cost for r in counted if r.index <= 3) / 60   # what settle.history gives the report
        self.assertAlmostEqual(report, 0.9)
        self.assertIn(f", at {report:.1f} min: yield vs none", told[0])


if __name__ == "__main__":
    unittest.main()
