import os
import tempfile
import unittest
from unittest import mock

import matplotlib.colors
import matplotlib.image
import matplotlib.pyplot as plt

from tools.runner.reporting.chart import build_figure, build_scale_figure, comparison_figure, save, title_of
from tools.runner.programs.discover import Deliverable
from tools.runner.programs.kinds import from_manifest
from tools.runner.analysis.summary import Row
from tools.runner.reporting import chart
from tools.runner.reporting.views.comparison import Comparison
from tools.runner.reporting.export import COMPARISON_OUTPUTS, write_outputs


# The build's table, as a manifest lists it: a user's own kind among them.
KINDS = from_manifest([("count", "program", ""), ("bts", "program", ""), ("cs", "program", ""),
                       ("std", "reference", ""), ("spin", "extra", "outside::spin_mutex")])


def row(kind, yields, count, pad, times):
    d = Deliverable(f"{kind}{yields}{count}{pad}", kind, yields, count, pad, "/nonexistent", kind=KINDS[kind])
    return Row(d, times=list(times))


class Chart(unittest.TestCase):
    def setUp(self):
        self.rows = [
            row("count", True, 5, 8000, [1.0, 1.2, 1.1]),
            row("bts", False, 5, 8000, [2.0, 2.5, 2.2, 2.1, 2.3, 2.4, 1.9, 2.6]),
            row("cs", False, 16, 0, [3.0, 3.3, 3.1]),
            row("cs", True, 16, 0, [4.0]),
            row("bts", False, 32, 8000, []),  # no valid run: not drawn
        ]

    def test_panels_bars_and_whiskers_hold_the_series(self):
        fig = build_figure(self.rows, "t")
        titles = sorted(ax.get_title() for ax in fig.axes if ax.get_title())
        self.assertEqual(titles, ["16 philosophers, no padding", "16 philosophers, padded",
                                  "5 philosophers, no padding", "5 philosophers, padded"])
        by_title = {ax.get_title(): ax for ax in fig.axes}
        bars = by_title["5 philosophers, padded"].patches
        heights = sorted(round(b.get_height(), 6) for b in bars)
        colours = {matplotlib.colors.to_hex(b.get_facecolor()) for b in bars}
        self.assertEqual(colours, {KINDS["count"].colour, KINDS["bts"].colour})
        hatched = [b for b in by_title["16 philosophers, no padding"].patches if b.get_hatch()]
        self.assertEqual([round(b.get_height(), 6) for b in hatched], [4.0])
        self.assertEqual(len(by_title["16 philosophers, padded"].patches), 0)
        self.assertEqual(heights, [1.1, 2.25])
        # Whiskers: the 95% interval of the median (8 runs: the 1st to the 8th
        # order statistic); too few runs for one, no whisker.
        panel = by_title["5 philosophers, padded"]
        segs = [s for coll in panel.collections if hasattr(coll, "get_segments") for s in coll.get_segments()]
        spans = sorted((round(min(s[:, 1]), 6), round(max(s[:, 1]), 6)) for s in segs)
        self.assertEqual(spans, [(1.9, 2.6)])
        # Every run is a dot.
        dots = sorted(round(y, 6) for coll in panel.collections if hasattr(coll, "get_offsets")
                      and not hasattr(coll, "get_segments") for _, y in coll.get_offsets())
        self.assertEqual(dots, sorted([1.0, 1.2, 1.1, 2.0, 2.5, 2.2, 2.1, 2.3, 2.4, 1.9, 2.6]))
        self.assertIn("lower is better", panel.get_ylabel())
        # The shared scale shows the tallest whisker of any panel.
        for ax in fig.axes:
            self.assertGreaterEqual(ax.get_ylim()[1], 4.0)
            self.assertEqual(ax.get_ylim()[0], 0)
        legend = [t.get_text() for t in fig.legends[0].get_texts()]
        self.assertEqual(legend, ["count", "bts", "cs", "yield between attempts", "one run"])

    def test_title_names_the_runs_and_the_processors(self):
        title = title_of(self.rows, {"cpus": "0-1", "date": "2026-12-21"})
        self.assertIn("1-8 runs of each", title)
        self.assertIn("processors 0-1", title)
        self.assertIn("(partial)", title_of(self.rows, {}, partial=True))
        # Under taskset the processors the runs had, not "all".
        under = title_of(self.rows, {"cpus": "all", "allowed_processors": "0-4 (5)"})
        self.assertIn("processors 0-4 (5)", under)
        self.assertNotIn("all", under)
        self.assertIn("measured on Windows 10", title_of(self.rows, {"measured_on": "Windows 10"}))

    def test_one_build_that_is_not_the_default_has_its_style_in_the_legend(self):
        windows = [Row(Deliverable(r.deliverable.name, r.deliverable.lock_kind, r.deliverable.yield_between_attempts,
                                   r.deliverable.philosopher_count, r.deliverable.chopstick_padding, "/x",
                                   arch="win32", kind=r.deliverable.kind), times=list(r.times)) for r in self.rows]
        legend = [t.get_text() for t in build_figure(windows, "t").legends[0].get_texts()]
        self.assertIn("Windows 32-bit build", legend)
        legend = [t.get_text() for t in build_figure(self.rows, "t").legends[0].get_texts()]
        self.assertNotIn("64-bit build", legend, "the default build alone needs no key")

    def test_png_shows_every_kind_colour(self):
        path = os.path.join(tempfile.mkdtemp(), "chart.png")
        save(comparison_figure(self.rows, {"cpus": "all"}), path)
        pixels = matplotlib.image.imread(path)[:, :, :3]
        for kind in ("count", "bts", "cs"):
            rgb = matplotlib.colors.to_rgb(KINDS[kind].colour)
            close = ((abs(pixels - rgb) < 0.02).all(axis=2)).sum()
            self.assertGreater(close, 200, f"no {kind} bars in the picture")


class DrawnOnce(unittest.TestCase):
    """A comparison's chart is drawn once for its PNG and its page alike, and
    closed once the folder's files are written."""

    def test_the_png_and_the_page_share_one_drawing_closed_at_the_end(self):
        rows = [row("count", False, 5, 8000, [1.0, 1.2, 1.1]), row("bts", False, 5, 8000, [2.0, 2.2, 2.1])]
        c = Comparison({"cpus": "all"}, [], rows, None, False, [], [], [])
        folder = tempfile.mkdtemp()
        before = set(plt.get_fignums())
        with mock.patch.object(chart, "comparison_figure", wraps=chart.comparison_figure) as drawn:
            names = write_outputs(folder, COMPARISON_OUTPUTS, c)
        self.assertIn("chart.png", names)
        with open(os.path.join(folder, "report.html"), encoding="utf-8") as f:
            self.assertIn("<svg", f.read())
        self.assertEqual(drawn.call_count, 1, "one drawing for the PNG and the page")
        self.assertEqual(set(plt.get_fignums()) - before, set(), "no figure left open")


class ChartOfAUsersKind(unittest.TestCase):
    """A kind the runner has never heard of is drawn in a colour of its own."""

    def setUp(self):
        self.rows = [row("bts", False, 5, 8000, [2.0, 2.1]), row("spin", False, 5, 8000, [1.0, 1.1]),
                     row("spin", True, 5, 8000, [1.5, 1.4])]

    def test_bars_legend_and_picture_show_it(self):
        fig = build_figure(self.rows, "t")
        colours = [matplotlib.colors.to_hex(b.get_facecolor()) for ax in fig.axes for b in ax.patches]
        self.assertEqual(colours.count(KINDS["spin"].colour), 2)
        self.assertNotIn(KINDS["spin"].colour, {KINDS[k].colour for k in ("count", "bts", "cs", "std")})
        legend = [t.get_text() for t in fig.legends[0].get_texts()]
        self.assertEqual(legend[:2], ["bts", "spin"])
        path = os.path.join(tempfile.mkdtemp(), "chart.png")
        save(comparison_figure(self.rows, {"cpus": "all"}), path)
        pixels = matplotlib.image.imread(path)[:, :, :3]
        rgb = matplotlib.colors.to_rgb(KINDS["spin"].colour)
        self.assertGreater(((abs(pixels - rgb) < 0.02).all(axis=2)).sum(), 200)

    def test_the_scale_chart_draws_its_line(self):
        records = [{"lock_kind": "spin", "yield_between_attempts": False, "philosopher_count": 5,
                    "chopstick_padding": 8000, "processors": k, "ns_per_meal": 10.0 * k,
                    "ns_per_meal_ci_low": None, "ns_per_meal_ci_high": None, "valid_runs": 2} for k in (1, 2, 4)]
        fig = build_scale_figure(records, "t", [KINDS["bts"], KINDS["spin"]])
        lines = [line for ax in fig.axes for line in ax.get_lines()]
        self.assertEqual([matplotlib.colors.to_hex(line.get_color()) for line in lines], [KINDS["spin"].colour])
        self.assertEqual(list(lines[0].get_ydata()), [10.0, 20.0, 40.0])


if __name__ == "__main__":
    unittest.main()
