"""./forkbench across: planted effects in made-up result folders, each with
the verdict it must get; and the bad input a user can give it."""

import json
import math
import os
import random
import statistics
import tempfile
import unittest

from tools.runner.analysis.setups import table_order
from tests.runner.fakes import compare, load, make_bin


# The settings the folders hold: two kinds, yield and padding, 5 and 16 philosophers.
SETTINGS = [(kind, yields, count, pad) for kind in ("count", "bts") for yields in (False, True)
            for count in (5, 16) for pad in (8000, 0)]


PASSES = 8


def folder(machine="m1", cpus="all", arch="x86_64", padding=0.5, bts=0.9, jitter=0.0, seed=1, partial=False,
           kinds=("count", "bts"), noise=0.01, references=None):
    """A result folder whose programs' times per meal are made of factors:
    padding and the bts kind multiply by their factor, everything else by 1,
    each program by a small wobble of its own; each of its 8 passes by a
    run noise of `noise` (in log, seeded). references: {reference kind: its
    factor}, its programs made as count's are."""
    path = tempfile.mkdtemp(prefix="forkbench-across-")
    rng = random.Random(seed)
    summary, runs = [], []
    references = references or {}
    table = SETTINGS + [(kind, *s[1:]) for kind in references for s in SETTINGS if s[0] == "count"]
    for n, (kind, yields, count, pad) in enumerate(table):
        if kind not in kinds and kind not in references:
            continue
        factor = bts if kind == "bts" else references.get(kind, 1.0)
        ns = 10.0 * (padding if pad else 1.0) * factor * (0.5 if count == 16 else 1.0)
        ns *= 1 + jitter * math.sin(7 * n + seed)
        name = "forkbench" + ("" if kind == "count" else f"_{kind}") + ("_yield" if yields else "") \
            + ("16" if count == 16 else "") + ("_nopad" if not pad else "")
        settings = {"deliverable": name, "arch": arch, "lock_kind": kind, "yield_between_attempts": yields,
                    "philosopher_count": count, "chopstick_padding": pad}
        times = [ns * math.exp(rng.gauss(0.0, noise)) for _ in range(PASSES)]
        runs += [dict(settings, **{"pass": p + 1, "valid": True, "ns_per_meal": t}) for p, t in enumerate(times)]
        summary.append(dict(settings, lock_role="reference" if kind in references else "program",
                            ns_per_meal=statistics.median(times), valid_runs=PASSES))
    header = {"machine": machine, "cpus": cpus, "allowed_processors": "0-14 (15)", "arch": arch}
    with open(os.path.join(path, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"partial": partial, "header": header, "summary": summary, "results": [], "effects": [],
                   "runs": runs}, f)
    return path


def two_builds(bts_first=0.8, bts_second=1.0, arches=("i686", "win32")):
    """One folder of two builds, whose bts kind stands differently in each."""
    first, second = folder(arch=arches[0], bts=bts_first), folder(arch=arches[1], bts=bts_second)
    docs = []
    for path in (first, second):
        with open(os.path.join(path, "results.json"), encoding="utf-8") as f:
            docs.append(json.load(f))
    docs[0]["summary"] += docs[1]["summary"]
    docs[0]["runs"] += docs[1]["runs"]
    docs[0]["header"]["arch"] = ",".join(arches)
    docs[0]["header"]["wine"] = "wine-8.0"
    with open(os.path.join(first, "results.json"), "w", encoding="utf-8") as f:
        json.dump(docs[0], f)
    return first


def across(*argv):
    out = os.path.join(tempfile.mkdtemp(), "a")
    rc, text, err, _ = compare(["across", *argv, "--out", out], None)
    return rc, text, err, out


def effect(out, name):
    with open(os.path.join(out, "across.json"), encoding="utf-8") as f:
        doc = json.load(f)
    return [r for r in doc["effects"] if r["effect"] == name], doc


class Verdicts(unittest.TestCase):
    def test_the_same_effect_everywhere_holds_on_every_setup(self):
        rc, text, err, out = across(folder("m1", jitter=0.02), folder("m2", jitter=0.02, seed=2),
                                    folder("m3", jitter=0.02, seed=3))
        self.assertEqual(rc, 0, err)
        rows, _ = effect(out, "padding vs none")
        pooled = rows[-1]
        self.assertEqual(pooled["verdict"], "faster by more than 5% on every setup")
        self.assertEqual(pooled["mean_verdict"], "faster")
        # The same as values, for a program that reads the file.
        self.assertEqual([(r["verdict_kind"], r["verdict_side"]) for r in rows], [("beyond", "faster")] * 4)
        self.assertEqual((pooled["mean_verdict_kind"], pooled["mean_verdict_side"]), ("beyond", "faster"))
        self.assertEqual({(r["mean_verdict_kind"], r["mean_verdict_side"]) for r in rows[:-1]}, {(None, None)})
        self.assertAlmostEqual(pooled["ratio"], 0.5, delta=0.02)
        self.assertLess(pooled["tau"], 0.02)
        self.assertEqual(len(rows), 4, "three setups and the pooled row")
        for name in ("files:", "across.md", "across.png"):
            self.assertIn(name, text.splitlines()[-2])
        self.assertEqual(text.splitlines()[-1], f"report: {out}/report.html")
        for f in ("across.md", "across.csv", "across.json", "across.png", "report.html"):
            self.assertTrue(os.path.getsize(os.path.join(out, f)) > 0, f)

    def test_an_effect_that_flips_depends_on_the_setup(self):
        rc, text, err, out = across(folder("m1", bts=0.8, jitter=0.01), folder("m2", bts=1.25, jitter=0.01, seed=2))
        self.assertEqual(rc, 0, err)
        rows, _ = effect(out, "bts vs count")
        self.assertEqual([r["verdict"] for r in rows[:2]], ["faster", "slower"])
        self.assertEqual(rows[-1]["verdict"],
                         "depends on the setup: faster by more than 5% on setup 1; slower by more than 5% on setup 2")
        self.assertEqual([(r["verdict_kind"], r["verdict_side"]) for r in rows],
                         [("beyond", "faster"), ("beyond", "slower"), ("depends", None)])
        table = [r for r in load(out, "across.csv") if r["effect"] == "bts vs count"]
        self.assertEqual([(r["verdict_kind"], r["verdict_side"]) for r in table],
                         [("beyond", "faster"), ("beyond", "slower"), ("depends", "")])
        self.assertGreater(rows[-1]["tau"], 0.1, "the spread between the setups")
        self.assertGreater(rows[-1]["i_squared"], 0.9)
        self.assertLessEqual(rows[-1]["i_squared"], 1.0)
        self.assertIn("bts vs count: depends on the setup", text)
        self.assertIn("2 setups are too few to say what another setup would show", text)

    def test_an_effect_of_one_folder_only_is_listed_as_such(self):
        rc, text, err, out = across(folder("m1", jitter=0.01), folder("m2", kinds=("count",), jitter=0.01, seed=2))
        self.assertEqual(rc, 0, err)
        rows, doc = effect(out, "bts vs count")
        self.assertEqual(len(rows), 2, "one setup, and no pooled estimate")
        self.assertIsNone(rows[-1]["ratio"])
        self.assertEqual(doc["only_in_some"], [{"effect": "bts vs count", "folders": 1, "of": 2}])
        self.assertIn("only in some comparisons: bts vs count (1 of 2)", text)

    def test_repeats_of_one_setup_are_pooled_and_their_spread_kept_apart(self):
        rc, text, err, out = across(folder("m1", padding=0.48, jitter=0.01), folder("m1", padding=0.52, jitter=0.01,
                                                                                     seed=2))
        self.assertEqual(rc, 0, err)
        rows, doc = effect(out, "padding vs none")
        self.assertEqual(len(doc["setups"]), 1)
        self.assertEqual(rows[0]["repeats"], 2)
        self.assertAlmostEqual(rows[0]["ratio"], 0.5, delta=0.01)
        self.assertAlmostEqual(rows[0]["repeat_spread"], math.exp(abs(math.log(0.52 / 0.48)) / math.sqrt(2)) - 1,
                               delta=0.01)
        self.assertIsNone(rows[-1]["tau"], "one setup: nothing to combine across")
        self.assertIn("2 repeats", text)
        # 8% apart against runs 1% noisy: the interval is what the repeats tell of a third.
        self.assertTrue(rows[0]["widened"])
        self.assertLess(rows[0]["ci_low"], 0.48)
        self.assertGreater(rows[0]["ci_high"], 0.52)
        self.assertEqual(rows[0]["verdict"], "no clear difference", "two repeats 8% apart tell little of a third")

    def test_repeats_that_agree_keep_the_interval_of_their_runs_taken_together(self):
        rc, text, err, out = across(folder("m1", noise=0.05), folder("m1", noise=0.05))
        self.assertEqual(rc, 0, err)
        rows, _ = effect(out, "padding vs none")
        self.assertEqual(rows[0]["repeat_spread"], 0.0)
        self.assertFalse(rows[0]["widened"])
        self.assertLess(rows[0]["ci_low"], rows[0]["ratio"])
        self.assertEqual(rows[0]["verdict"], "faster")

    def test_setups_are_named_by_what_differs(self):
        rc, text, err, out = across(folder("m1", cpus="0-3", jitter=0.01), folder("m1", jitter=0.01, seed=2))
        self.assertEqual(rc, 0, err)
        self.assertIn("setup 1: processors 0-3", text)
        self.assertIn("setup 2: processors 0-14 (15)", text)
        self.assertNotIn("machine m1", text)

    def test_programs_relative_to_the_first_setup(self):
        rc, text, err, out = across(folder("m1"), folder("m2", bts=1.8), "--programs")
        self.assertEqual(rc, 0, err)
        row = next(l for l in text.splitlines() if l.startswith("forkbench_bts "))
        self.assertIn("2.000x", row)
        self.assertIn("1.000x", next(l for l in text.splitlines() if l.startswith("forkbench_nopad ")))

    def test_a_partial_comparison_is_said_in_the_header(self):
        rc, text, err, out = across(folder("m1", partial=True), folder("m2"))
        self.assertEqual(rc, 0, err)
        self.assertIn("partial comparisons (cut before their end):", text)


class AsCompareJudges(unittest.TestCase):
    """Three comparisons of fakes (bts 0.98x the counting mutex in every
    pair, yield exactly none, padding halves the time), each its own setup:
    each setup's row is its folder's own effect, as compare gave it."""

    def test_each_setups_row_is_its_folders_own_effect(self):
        entries = []
        for kind, factor in (("count", 1.0), ("bts", 0.98)):
            for yields in (False, True):
                for pad, seconds in ((8000, 0.02), (0, 0.04)):
                    name = "forkbench" + ("" if kind == "count" else "_bts") + ("_yield" if yields else "") \
                        + ("" if pad else "_nopad")
                    entries.append((name, "noisy", kind, yields, 5, pad, round(seconds * factor, 6)))
        bin_dir = make_bin(entries, spread=0.05)
        for n, entry in enumerate(entries):
            # Each fake draws its times from a seed of its count of runs: started apart, each draws its own.
            with open(os.path.join(bin_dir, entry[0] + ".runs"), "w", encoding="utf-8") as f:
                f.write("x" * 1000 * n)
        folders = []
        for machine in ("m1", "m2", "m3"):
            out = os.path.join(tempfile.mkdtemp(), machine)
            rc, _, err, _ = compare(["compare", "--runs", "8", "--no-fairness", "--out", out], bin_dir)
            self.assertEqual(rc, 0, err)
            with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
                doc = json.load(f)
            doc["header"]["machine"] = machine   # three machines, so three setups
            with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as f:
                json.dump(doc, f)
            folders.append((out, {e["name"]: e for e in doc["effects"]}))
        rc, text, err, out = across(*(path for path, _ in folders))
        self.assertEqual(rc, 0, err)
        checked = 0
        for name in ("padding vs none", "yield vs none", "bts vs count"):
            rows, _ = effect(out, name)
            for row in rows[:-1]:
                own = folders[row["setup"] - 1][1][name]
                with self.subTest(name, setup=row["setup"]):
                    for key in ("ratio", "ci_low", "ci_high"):
                        self.assertAlmostEqual(row[key] / own[key], 1.0, delta=0.002, msg=key)
                    self.assertEqual(row["verdict"], own["verdict"])
                    self.assertEqual(row["settling"] == "settled", own["settled_after_pass"] is not None)
                    checked += 1
            pooled = rows[-1]
            self.assertGreaterEqual(pooled["i_squared"], 0.0)
            self.assertLessEqual(pooled["i_squared"], 1.0)
            self.assertLessEqual(pooled["predicted_low"], pooled["ratio"])
        self.assertEqual(checked, 9)
        rows, _ = effect(out, "bts vs count")
        self.assertNotIn("faster by more than", rows[-1]["verdict"], "0.98x is within the margin")


class Builds(unittest.TestCase):
    def test_each_build_of_a_folder_is_a_setup_of_its_own(self):
        both = two_builds(bts_first=0.8, bts_second=1.25)
        rc, text, err, out = across(both, folder("m1", arch="x86_64", bts=0.8), "--programs")
        self.assertEqual(rc, 0, err)
        rows, doc = effect(out, "bts vs count")
        per_setup = {r["setup_name"]: r for r in rows if r["setup"] != "all"}
        self.assertEqual(len(per_setup), 3, per_setup)
        builds = sorted(s["arch"] for s in doc["setups"])
        self.assertEqual(builds, ["i686", "win32", "x86_64"])
        by_arch = {s["arch"]: s for s in doc["setups"]}
        self.assertEqual(by_arch["win32"]["platform"], "Wine wine-8.0")
        self.assertEqual(by_arch["i686"]["platform"], "Linux", "the Linux build of the folder ran on Linux")
        verdicts = {r["setup_name"]: r["verdict"] for r in rows if r["setup"] != "all"}
        self.assertIn("slower", verdicts.values())
        self.assertIn("faster", verdicts.values())
        self.assertTrue(rows[-1]["verdict"].startswith("depends on the setup: faster by more than 5% on setup"),
                        rows[-1]["verdict"])
        self.assertIn(f"{os.path.basename(both)} (win32)", text)
        # Every program of the builds, by its name, in each setup.
        self.assertEqual(len(doc["programs"]), len(SETTINGS))

    def test_a_folder_given_twice_is_refused(self):
        one = folder()
        rc, _, err, _ = across(one, one)
        self.assertEqual(rc, 2, err)
        self.assertIn("is given twice", err)


class BadInput(unittest.TestCase):
    def assert_refused(self, argv, text):
        rc, _, err, _ = across(*argv)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(text, err)

    def test_each_is_one_line(self):
        scale = tempfile.mkdtemp()
        with open(os.path.join(scale, "scale.json"), "w", encoding="utf-8") as f:
            f.write("{}")
        damaged = tempfile.mkdtemp()
        with open(os.path.join(damaged, "results.json"), "w", encoding="utf-8") as f:
            f.write("{not json")
        cases = [([folder()], "give at least two"),
                 ([folder(), tempfile.mkdtemp()], "is not a result folder of './forkbench compare'"),
                 ([folder(), scale], "holds a scale run"),
                 ([folder(), damaged], "results.json: Expecting property name"),
                 ([one_program(), one_program()], "the folders share no effect"),
                 ([only(lambda r: r["lock_kind"] == "count" and not r["yield_between_attempts"]
                        and r["philosopher_count"] == 5),
                   only(lambda r: r["lock_kind"] == "count" and r["chopstick_padding"] and r["philosopher_count"] == 5)],
                  "none is measured in two of them")]
        for argv, text in cases:
            with self.subTest(text=text):
                self.assert_refused(argv, text)


def only(keep):
    """A folder of the programs `keep` takes: one with padding alone varied has only that effect."""
    path = folder()
    with open(os.path.join(path, "results.json"), encoding="utf-8") as f:
        doc = json.load(f)
    doc["summary"] = [r for r in doc["summary"] if keep(r)]
    doc["runs"] = [r for r in doc["runs"] if keep(r)]
    with open(os.path.join(path, "results.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return path


def one_program():
    return only(lambda r: r["deliverable"] == "forkbench")


def edited(change):
    """A folder whose results.json change(doc) has altered, written as JSON
    (NaN and Infinity as Python writes them)."""
    path = folder()
    with open(os.path.join(path, "results.json"), encoding="utf-8") as f:
        doc = json.load(f)
    change(doc)
    with open(os.path.join(path, "results.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return path


class EffectNames(unittest.TestCase):
    def test_an_effect_is_named_and_turned_the_same_whatever_the_folders_order(self):
        only_bts, c, d = folder("m1", kinds=("bts",)), folder("m2", seed=2), folder("m3", seed=3)
        for order in ((only_bts, c, d), (c, d, only_bts), (c, only_bts, d)):
            with self.subTest(first=order.index(only_bts)):
                rc, text, err, out = across(*order)
                self.assertEqual(rc, 0, err)
                self.assertIn("bts vs count: faster by more than 5% on every setup", text)
                self.assertNotIn("count vs bts", text)
                with open(os.path.join(out, "across.md"), encoding="utf-8") as f:
                    self.assertIn("bts vs count", f.read())

    def test_a_reference_kind_is_compared_with_each_kind_of_the_programs(self):
        folders = [folder(f"m{i}", seed=i, jitter=0.01, references={"mcs": 1.3, "futex": 0.7}) for i in (1, 2, 3)]
        rc, text, err, out = across(*folders)
        self.assertEqual(rc, 0, err)
        for name, verdict in (("mcs vs count", "slower"), ("mcs vs bts", "slower"),
                              ("futex vs count", "faster"), ("futex vs bts", "faster")):
            self.assertIn(f"{name}: {verdict} by more than 5% on every setup", text)
            rows, _ = effect(out, name)
            self.assertTrue(rows, name)
        self.assertNotIn("mcs vs futex", text, "references are set against the programs' kinds, not each other")

    def test_folders_of_a_selection_get_only_the_effects_compare_named_in_them(self):
        # A build of 5, 16 and 32 philosophers, compared for 16 and 32 alone:
        # compare sets each count against the build's fewest (5), which none
        # of its programs has, so it names no count effect; across of its
        # folders must not name one compare never measured (32 vs 16).
        bin_dir = make_bin([(f"forkbench_{kind}{n}", "good", kind, False, n, 8000, seconds * n / 16)
                            for kind, seconds in (("cs", 0.01), ("bts", 0.012)) for n in (5, 16, 32)])
        root = tempfile.mkdtemp()
        named = set()
        for _ in range(2):
            rc, _, err, _ = compare(["compare", "--runs", "3", "--only", "*16", "--only", "*32"], bin_dir, root)
            self.assertEqual(rc, 0, err)
        folders = sorted(os.path.join(root, d) for d in os.listdir(root) if d.startswith("compare-"))
        self.assertEqual(len(folders), 2)
        for path in folders:
            with open(os.path.join(path, "results.json"), encoding="utf-8") as f:
                named |= {e["name"] for e in json.load(f)["effects"]}
        self.assertIn("bts vs cs", named)
        rc, text, err, out = across(*folders)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("32 vs 16 philosophers", text)
        with open(os.path.join(out, "across.json"), encoding="utf-8") as f:
            self.assertLessEqual({r["effect"] for r in json.load(f)["effects"]}, named)

    def test_the_kinds_order_keeps_each_folders_table_order(self):
        self.assertEqual(table_order([["bts"], ["count", "bts", "cs"]]), ["count", "bts", "cs"])
        self.assertEqual(table_order([["cs"], ["bts", "cs"], ["count", "bts"]]), ["count", "bts", "cs"])
        self.assertEqual(table_order([["a", "b"], ["b", "a"]]), ["a", "b"], "a disagreement: the first seen first")


class HostileFolders(unittest.TestCase):
    def test_figures_no_comparison_can_have_are_refused_in_one_line(self):
        def figure(value):
            return lambda doc: doc["summary"][0].update(ns_per_meal=value)
        for change, why in ((figure(-10.0), "ns_per_meal -10 is outside"),
                            (figure(float("nan")), "NaN is not a number JSON allows"),
                            (figure(float("inf")), "Infinity is not a number JSON allows"),
                            (figure(True), "ns_per_meal is bool, not a number"),
                            (lambda doc: doc.update(summary={"not": "a list"}), "it has no summary or no header"),
                            (lambda doc: doc.update(header=["not", "a record"]), "it has no summary or no header"),
                            (lambda doc: doc["summary"][0].update(philosopher_count=0), "philosopher_count 0"),
                            (lambda doc: doc.update(runs={"not": "a list"}), "its runs are not a list"),
                            (lambda doc: doc["runs"][3].update(ns_per_meal=-1.0), "a run's ns_per_meal -1 is outside"),
                            (lambda doc: doc["runs"][3].update({"pass": "first"}), "pass 'first' is not a number"),
                            (lambda doc: doc["runs"][3].update(lock_kind=None), "lock_kind"),
                            (lambda doc: doc.update(runs=[]), "lists medians but no valid runs")):
            with self.subTest(why):
                rc, _, err, _ = across(folder(), edited(change))
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)

    def test_a_folder_reached_through_another_users_link_is_refused_ones_own_followed(self):
        a, b = folder("m1"), folder("m2")
        links = []
        for target in (a, b):
            link = os.path.join(tempfile.mkdtemp(), "latest")
            os.symlink(target, link)
            links.append(link)
        rc, _, err, _ = across(*links)
        self.assertEqual(rc, 0, "a link of one's own is followed: " + err)
        if os.geteuid() != 0:
            return  # giving a link to another user needs root
        for link in links:
            os.lchown(link, 65534, 65534)
        for command in (["across", *links], ["diff", *links]):
            with self.subTest(command[0]):
                rc, _, err, _ = compare(command, None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn("latest on its way is a link that another user made", err)

    def test_out_is_a_new_folder_or_one_across_made_before(self):
        a, b = folder("m1"), folder("m2")
        rc, _, err, out = across(a, b)
        self.assertEqual(rc, 0, err)
        rc, _, err, _ = compare(["across", a, b, "--out", out], None)
        self.assertEqual(rc, 0, "its own folder is made anew: " + err)
        with open(os.path.join(out, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("mine\n")
        rc, _, err, _ = compare(["across", a, b, "--out", out], None)
        self.assertEqual(rc, 2)
        self.assertIn("holds files already; --out makes a folder of its own", err)

    def test_header_values_of_the_wrong_kind_are_left_out_not_a_crash(self):
        rc, text, err, _ = across(folder("m1"), edited(lambda doc: doc["header"].update(
            machine=["m", 2], cpus={"nested": {"deeper": 1}}, logical_processors="abc\x1b[2J")))
        self.assertEqual(rc, 0, err)
        self.assertNotIn("\x1b", text)

    def test_a_lock_kinds_name_with_control_characters_is_shown_not_obeyed(self):
        def named(doc):
            for r in doc["summary"] + doc["runs"]:
                if r["lock_kind"] == "bts":
                    r["lock_kind"] = "b\x1b]0;title\x07ts\nx"
        rc, text, err, out = across(edited(named), edited(named))
        self.assertEqual(rc, 0, err)
        shown = "b\\x1b]0;title\\x07ts\\x0ax vs count"
        self.assertIn(f"{shown}: faster by more than 5% on the one setup", text)
        for written in ("across.md", "across.json", "report.html"):
            with open(os.path.join(out, written), encoding="utf-8") as f:
                content = f.read()
            with self.subTest(written):
                self.assertNotIn("\x1b", content)
                self.assertNotIn("\x07", content)
        self.assertNotIn("\x1b", text + err)

    def test_a_results_file_that_is_a_fifo_a_link_or_too_deep_is_refused_at_once(self):
        fifo, linked, deep = folder(), folder(), folder()
        os.remove(os.path.join(fifo, "results.json"))
        os.mkfifo(os.path.join(fifo, "results.json"))
        os.remove(os.path.join(linked, "results.json"))
        os.symlink("/dev/zero", os.path.join(linked, "results.json"))
        with open(os.path.join(deep, "results.json"), "w", encoding="utf-8") as f:
            f.write("[" * 100000 + "]" * 100000)
        for path, why in ((fifo, "is not a regular file"), (linked, "is a link"), (deep, "nested too deep")):
            with self.subTest(why):
                rc, _, err, _ = across(folder(), path)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)


if __name__ == "__main__":
    unittest.main()
