"""The pages a comparison, a scale run, an across and a diff leave: whole in
themselves (nothing they would fetch), every figure of the text report on
them, everything from a folder escaped, and the last line naming them."""

import html as html_text
import io
import os
import re
import tempfile
import unittest
from html.parser import HTMLParser

from tools.runner.analysis.verdict import AcrossVerdict, decided
from tools.runner.cli import main
from tools.runner.reporting.page import effect_view, render
from tools.runner.reporting.words import COLUMNS
from tests.runner.fakes import MACHINE, compare, make_bin, script_folder

PROGRAMS = [("forkbench_cs", "good", "cs", False, 5, 8000, 0.05), ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.08),
            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.04),
            ("forkbench_bts_nopad", "good", "bts", False, 5, 0, 0.06)]
HOSTILE = "<script>window.hostile = 1</script>\"quoted' \x1b[31mred\x1b[0m"


class Elements(HTMLParser):
    """Every element's tag and attributes, and the page's text."""

    def __init__(self, html):
        super().__init__()
        self.elements, self.text = [], []
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)

    def all(self, tag):
        return [a for t, a in self.elements if t == tag]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def page_line(text):
    return text.rstrip().splitlines()[-1]


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin(PROGRAMS)
        cls.root = tempfile.mkdtemp()
        cls.a, cls.b = os.path.join(cls.root, "a"), os.path.join(cls.root, "b")
        cls.texts = {}
        for folder in (cls.a, cls.b):
            rc, text, err, _ = compare(["compare", "--runs", "6", "--out", folder], cls.bin)
            assert rc == 0, text + err
            cls.texts[folder] = text

    def assert_whole(self, path):
        """Nothing on the page is fetched: no source, stylesheet or import; its
        links lead to files beside it."""
        html = read(path)
        page = Elements(html)
        for tag, attrs in page.elements:
            self.assertNotIn("src", attrs, tag)
            self.assertFalse(tag == "link", attrs)
            href = attrs.get("href") or attrs.get("xlink:href")
            if href and not href.startswith("#"):
                self.assertNotRegex(href, r"^[a-z]+:|^/|\.\.", "a link within the folder")
                self.assertTrue(os.path.exists(os.path.join(os.path.dirname(path), href)), href)
        fetching = re.search(r"url\((?!#)|@import|https?://(?!www\.w3\.org/)", html)
        self.assertIsNone(fetching, fetching and html[fetching.start() - 80:fetching.end() + 80])
        policy = [a for a in page.all("meta") if a.get("http-equiv") == "Content-Security-Policy"]
        self.assertIn("default-src 'none'", policy[0]["content"])
        return page

    def test_a_comparison_names_its_page_last_and_the_page_holds_the_report(self):
        text = self.texts[self.a]
        self.assertEqual(page_line(text), f"report: {self.a}/report.html")
        page = self.assert_whole(os.path.join(self.a, "report.html"))
        shown = " ".join(page.text)
        for column in COLUMNS:
            self.assertIn(column, shown)
        for name, *_ in PROGRAMS:
            self.assertIn(name, shown)
        for effect in re.findall(r"^  ([a-z0-9 ]+ vs [a-z0-9 ]+):", text, re.M):
            self.assertIn(effect, shown)
        self.assertEqual(len(page.all("svg")) - len([a for a in page.all("svg") if "interval" in a.get("class", "")]),
                         2, "the comparison's chart and the fairness chart, inline")
        groups = [a["data-kind"] for t, a in page.elements if t == "tbody" and "data-kind" in a]
        self.assertEqual(groups, ["cs", "bts"], "a group a lock kind, in the table's order")

    def test_a_scale_run_an_across_and_a_diff_have_pages_too(self):
        scale = os.path.join(self.root, "scale")
        rc, text, err, _ = compare(["scale", "--runs", "2", "--cpus-steps", "1", "--out", scale], self.bin)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(page_line(text), f"report: {scale}/report.html")
        self.assertIn("1 cpu", " ".join(self.assert_whole(os.path.join(scale, "report.html")).text))
        for argv, page, expected in (
                (["across", self.a, self.b, "--out", os.path.join(self.root, "across")],
                 os.path.join(self.root, "across", "report.html"), "padding vs none"),
                (["diff", self.a, self.b, "--out", os.path.join(self.root, "diff")],
                 os.path.join(self.root, "diff", "diff.html"), "forkbench_bts_nopad")):
            with self.subTest(command=argv[0]):
                out = io.StringIO()
                self.assertIn(main(argv, out=out), (0, 1))
                self.assertEqual(page_line(out.getvalue()), f"report: {page}")
                self.assertIn(expected, " ".join(self.assert_whole(page).text))

    def test_a_diff_without_out_writes_nothing(self):
        out = io.StringIO()
        before = set(os.listdir(self.root))
        main(["diff", self.a, self.b], out=out)
        self.assertNotIn("report:", out.getvalue())
        self.assertEqual(set(os.listdir(self.root)), before)

    def test_what_comes_from_a_folder_is_shown_as_text(self):
        machine = MACHINE.replace("cpu=Some Processor @ 3.00GHz", "cpu=" + HOSTILE)
        source = script_folder(machine=machine, label='<img src=x onerror="window.hostile=2">')
        out = os.path.join(tempfile.mkdtemp(), "imported")
        rc, text, err, _ = compare(["compare", "--import", source, "--out", out], None)
        self.assertEqual(rc, 0, text + err)
        # The terminal, too, shows the escape sequence rather than obeying it.
        self.assertNotIn("\x1b", text)
        self.assertIn("CPU: <script>window.hostile = 1</script>\"quoted' \\x1b[31mred", text)
        html = read(os.path.join(out, "report.html"))
        page = Elements(html)
        self.assertEqual(len(page.all("script")), 1, "the page's own script only")
        self.assertEqual(page.all("img"), [])
        self.assertNotIn("\x1b", html)
        shown = " ".join(page.text)
        self.assertIn("<script>window.hostile = 1</script>", shown)
        self.assertIn("\\x1b[31mred", shown)
        self.assertIn('<img src=x onerror="window.hostile=2">', shown)


class VerdictColours(unittest.TestCase):
    """A verdict's colour on a page is its value's: at the margin's edge it
    is its side's, in an effect's row and in across's heading alike."""

    CASES = (((0.5, 0.6), "faster", "faster"), ((1.5, 1.6), "slower", "slower"),
             ((0.90, 0.97), "faster, perhaps within ±5%", "faster"),
             ((0.94, 0.96), "at the margin's edge, about 5% faster", "faster"),
             ((1.04, 1.06), "at the margin's edge, about 5% slower", "slower"),
             ((0.98, 1.02), "the same within ±5%", "same"), ((0.9, 1.1), "no clear difference", "unclear"),
             ((None, None), "too few runs to tell", "unclear"))

    def test_each_verdict_is_coloured_by_its_side_or_as_the_same_or_unclear(self):
        for (low, high), said, colour in self.CASES:
            with self.subTest(said):
                view = effect_view("e", 1.0, low, high, decided(low, high, 0.05), "")
                self.assertEqual((view["verdict"], view["way"]), (said, colour))

    def test_an_across_heading_is_coloured_as_the_rows_of_its_verdict(self):
        for (low, high), said, colour in self.CASES:
            v = decided(low, high, 0.05)
            rows = [effect_view(f"setup {n}", 1.0, low, high, v, "") for n in (1, 2)]
            html = render("across.html.j2", title="t", partial=False, setups=[], partial_folders=[],
                          effects=[{"name": "e", "verdict": AcrossVerdict(((v, (1, 2)),), 2), "rows": rows,
                                    "note": ""}],
                          only_in_some=[], figures=[], programs=None, setup_count=2, files=[])
            heading = re.search(r'<h3>e: <span class="([a-z]+)">([^<]*)</span></h3>', html)
            with self.subTest(said):
                self.assertIsNotNone(heading, html)
                self.assertEqual(heading.group(1), colour)
                self.assertTrue(html_text.unescape(heading.group(2)).startswith(said), heading.group(2))
                self.assertEqual({r["way"] for r in rows}, {heading.group(1)})

if __name__ == "__main__":
    unittest.main()
