"""The pages in a real browser: headless Chromium, driven by Selenium, with
the network off. Each page of a small comparison, a scale run, an across, a
diff and an import of a hostile folder must ask for nothing beyond itself,
log no error, draw its charts, sort its table, show hostile text as text, fit
a phone's width (its tables scroll) and an A4 page in print. Screenshots at
two widths and a PDF of each are kept for a person to look at."""

import base64
import ctypes
import io
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from tests.runner.fakes import MACHINE, REPO, compare, fakes_running, make_bin, script_folder
from tools.runner.cli import main
from tools.runner.reporting.page import ESSENTIAL
from tests.runner.commands.test_across import folder as across_folder

PR_SET_CHILD_SUBREAPER = 36
WIDTHS = {"laptop": 1280, "phone": 390}
A4_LANDSCAPE_PX = 1047      # 297 mm less two 10 mm margins, at 96 px an inch
HOSTILE = "<script>window.hostile = 1</script>\"quoted' \x1b[31mred\x1b[0m"
ARTEFACTS = os.environ.get("FORKBENCH_ARTEFACTS") or os.path.join(REPO, "build", "artefacts", "pages")
PROGRAMS = [("forkbench_cs", "good", "cs", False, 5, 8000, 0.05), ("forkbench_cs_nopad", "good", "cs", False, 5, 0, 0.08),
            ("forkbench_cs16", "good", "cs", False, 16, 8000, 0.06),
            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.04),
            ("forkbench_bts_nopad", "good", "bts", False, 5, 0, 0.06),
            ("forkbench_bts16", "good", "bts", False, 16, 8000, 0.05)]


def _become_subreaper():
    """Chromium's helpers that outlive the driver are handed to this process,
    which reaps them, rather than to init."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Browser:
    """One headless Chromium and its driver, ended by their process ids."""

    def __init__(self):
        _become_subreaper()
        self.profile = tempfile.mkdtemp(prefix="forkbench-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={self.profile}", "--hide-scrollbars"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root with its sandbox
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                               popen_kw={"start_new_session": True})
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.set_page_load_timeout(30)

    def open(self, path):
        """Opens a page offline; returns the addresses it asked for and the errors it logged."""
        d = self.driver
        d.get("about:blank")
        d.get_log("performance")
        d.get_log("browser")
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.emulateNetworkConditions",
                          {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        d.get("file://" + path)
        time.sleep(0.3)
        asked = [json.loads(e["message"])["message"] for e in d.get_log("performance")]
        urls = [m["params"]["request"]["url"] for m in asked if m.get("method") == "Network.requestWillBeSent"]
        errors = [e["message"] for e in d.get_log("browser") if e["level"] == "SEVERE"]
        return urls, errors

    def sized(self, width, height=None):
        """The window at width; its height that of the page, so that a screenshot shows it whole."""
        d = self.driver
        d.set_window_size(width, 900)
        if height is None:
            height = min(9000, d.execute_script("return document.documentElement.scrollHeight") + 40)
        d.set_window_size(width, height)

    def quit(self):
        pid = self.service.process.pid if self.service.process else None
        try:
            self.driver.quit()
        except WebDriverException:
            pass
        if pid is not None:
            try:
                os.killpg(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        deadline = time.monotonic() + 10
        while fakes_running(self.profile) and time.monotonic() < deadline:
            for leftover in fakes_running(self.profile):
                try:
                    os.kill(leftover, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
            _reap()
        _reap()
        shutil.rmtree(self.profile, ignore_errors=True)


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="forkbench-pages-")
        bin_dir = make_bin(PROGRAMS)
        a, b, scale = (os.path.join(cls.root, n) for n in ("a", "b", "scale"))
        for argv in (["compare", "--runs", "6", "--out", a], ["compare", "--runs", "6", "--out", b],
                     ["scale", "--runs", "2", "--cpus-steps", "1,2", "--out", scale]):
            rc, text, err, _ = compare(argv, bin_dir)
            assert rc == 0, text + err
        hostile = script_folder(machine=MACHINE.replace("cpu=Some Processor @ 3.00GHz", "cpu=" + HOSTILE),
                                label='<img src=x onerror="window.hostile=2">')
        rc, text, err, _ = compare(["compare", "--import", hostile, "--out", os.path.join(cls.root, "hostile")], None)
        assert rc == 0, text + err
        # An across of three setups, one with a long name: its cards and verdicts must still fit.
        setups = [across_folder(m, seed=n, jitter=0.05) for n, m in
                  enumerate(("machine-alpha-with-a-long-name", "machine-beta", "machine-gamma"), 1)]
        # A fleet's: four setups named as their processors are, with each program's table.
        fleet = [across_folder(f"node-{n} AMD EPYC 7B13 64-Core Processor, 2 sockets, 128 logical processors",
                               cpus="0-63", seed=n, jitter=0.08) for n in range(1, 5)]
        for argv in (["across", *setups, "--out", os.path.join(cls.root, "across3")],
                     ["across", *fleet, "--programs", "--out", os.path.join(cls.root, "fleet")],
                     ["across", a, b, "--out", os.path.join(cls.root, "across")],
                     ["diff", a, b, "--out", os.path.join(cls.root, "diff")]):
            assert main(argv, out=io.StringIO()) in (0, 1)
        cls.pages = {"compare": os.path.join(a, "report.html"), "scale": os.path.join(scale, "report.html"),
                     "across": os.path.join(cls.root, "across", "report.html"),
                     "across3": os.path.join(cls.root, "across3", "report.html"),
                     "fleet": os.path.join(cls.root, "fleet", "report.html"),
                     "diff": os.path.join(cls.root, "diff", "diff.html"),
                     "import": os.path.join(cls.root, "hostile", "report.html")}
        cls.charts = {"compare": 2, "scale": 1, "across": 1, "across3": 1, "fleet": 1, "diff": 0, "import": 1}
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_each_page_asks_for_nothing_logs_no_error_draws_its_charts_and_fits(self):
        d = self.browser.driver
        for name, path in self.pages.items():
            with self.subTest(page=name):
                urls, errors = self.browser.open(path)
                self.assertEqual([u for u in urls if u != "file://" + path], [], "no request leaves the file")
                self.assertEqual(errors, [])
                charts = d.find_elements(By.CSS_SELECTOR, "figure svg")
                self.assertEqual(len(charts), self.charts[name])
                for chart in charts:
                    self.assertGreater(chart.size["width"], 50)
                    self.assertGreater(chart.size["height"], 50)
                for label, width in WIDTHS.items():
                    self.browser.sized(width)
                    overflow = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
                    self.assertLessEqual(overflow, 0, f"at {width} px the page itself scrolls sideways")
                    d.save_screenshot(os.path.join(ARTEFACTS, f"{name}-{label}.png"))
                    if label == "laptop":
                        wide = d.execute_script("return Array.from(document.querySelectorAll('.scroll'))"
                                                ".filter(s => s.scrollWidth > s.clientWidth + 1).length")
                        self.assertEqual(wide, 0, "at 1280 px every table fits without scrolling")
                        continue
                    cards = d.execute_script(
                        "return Array.from(document.querySelectorAll('table.effects tr')).filter(r => r.offsetParent)"
                        ".map(r => [r.querySelector('td.verdict').getBoundingClientRect().right,"
                        " r.querySelector('td.verdict').innerText, r.getBoundingClientRect().height])")
                    cut = d.execute_script("return Array.from(document.querySelectorAll('table'))"
                                           ".filter(t => t.parentElement.scrollWidth > t.parentElement.clientWidth + 1)"
                                           ".map(t => t.id || t.className)")
                    self.assertEqual(cut, [], "at 390 px every table fits: the effects' cards, the programs' "
                                             "essential columns, nothing of them cut off")
                    shown = d.execute_script(
                        "return Array.from(document.querySelectorAll('table td, table th')).filter(c => c.offsetParent)"
                        ".filter(c => c.getBoundingClientRect().right > window.innerWidth + 1).map(c => c.innerText)")
                    self.assertEqual(shown, [], "no cell of a table reaches past the screen's edge")
                    for right, verdict, height in cards:
                        self.assertLessEqual(right, width, f"the verdict '{verdict}' is on the screen")
                        self.assertTrue(verdict.strip())
                        self.assertLess(height, 200, "a card holds its effect, not hidden wrapping")
                    for chart in charts:
                        self.assertGreaterEqual(chart.size["width"], 600, "a chart at a size it can be read at")
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
                self.browser.sized(A4_LANDSCAPE_PX, 900)
                cut = d.execute_script("return Array.from(document.querySelectorAll('table'))"
                                       ".filter(t => t.scrollWidth > document.documentElement.clientWidth + 1).length")
                self.assertEqual(cut, 0, "every table fits an A4 page in print")
                pdf = d.execute_cdp_cmd("Page.printToPDF", {"preferCSSPageSize": True, "printBackground": True})
                with open(os.path.join(ARTEFACTS, f"{name}.pdf"), "wb") as f:
                    f.write(base64.b64decode(pdf["data"]))
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

    def test_at_a_phones_width_the_columns_that_carry_the_answer_stay(self):
        d = self.browser.driver
        for name, wanted in (("compare", ESSENTIAL), ("import", ESSENTIAL),
                             ("diff", ("new/old", "95% interval", "verdict"))):
            with self.subTest(page=name):
                self.browser.open(self.pages[name])
                self.browser.sized(WIDTHS["phone"])
                rows = d.find_elements(By.CSS_SELECTOR, "#programs tr.row")
                self.assertTrue(rows)
                heads = [h.get_attribute("textContent").strip()
                         for h in d.find_elements(By.CSS_SELECTOR, "#programs thead th")]
                for row in rows:
                    cells = row.find_elements(By.TAG_NAME, "td")
                    for column in wanted:
                        cell = cells[heads.index(column)]
                        box = d.execute_script("var b = arguments[0].getBoundingClientRect(); "
                                               "return [b.left, b.right, b.width];", cell)
                        self.assertTrue(cell.is_displayed() and box[2] > 0, f"{column} is shown")
                        self.assertGreaterEqual(box[0], 0, column)
                        self.assertLessEqual(box[1], WIDTHS["phone"], f"{column} is on the screen")
                        self.assertTrue(cell.text.strip(), column)
                if name != "diff":
                    self.assertEqual([h.text.strip() for h in d.find_elements(By.CSS_SELECTOR, "#programs thead th")
                                      if h.is_displayed()], list(ESSENTIAL))
                self.browser.sized(WIDTHS["laptop"])
                self.assertEqual(len([h for h in d.find_elements(By.CSS_SELECTOR, "#programs thead th")
                                      if h.is_displayed()]), len(heads), "a laptop's width shows every column")

    def test_the_checks_see_a_page_that_fetches(self):
        planted = os.path.join(self.root, "planted.html")
        with open(self.pages["compare"], encoding="utf-8") as f:
            html = f.read()
        with open(planted, "w", encoding="utf-8") as f:
            f.write(html.replace("</body>", '<img src="http://127.0.0.1:9/x.png"><script src="s.js"></script></body>'))
        urls, errors = self.browser.open(planted)
        self.assertTrue([u for u in urls if u != "file://" + planted] or errors)

    def test_the_programs_table_sorts_on_a_click_within_each_kind(self):
        d = self.browser.driver
        self.browser.open(self.pages["compare"])
        self.browser.sized(WIDTHS["laptop"])
        heads = d.find_elements(By.CSS_SELECTOR, "#programs thead th")
        column = [h.text.strip() for h in heads].index("median s")

        def medians():
            return [[float(r.find_elements(By.TAG_NAME, "td")[column].get_attribute("data-sort"))
                     for r in body.find_elements(By.CSS_SELECTOR, "tr.row")]
                    for body in d.find_elements(By.CSS_SELECTOR, "#programs tbody")]

        before = medians()
        heads[column].click()
        self.assertEqual(medians(), [sorted(g) for g in before])
        self.assertEqual(heads[column].get_attribute("aria-sort"), "ascending")
        heads[column].click()
        self.assertEqual(medians(), [sorted(g, reverse=True) for g in before])
        kinds = [b.get_attribute("data-kind") for b in d.find_elements(By.CSS_SELECTOR, "#programs tbody")]
        self.assertEqual(kinds, ["cs", "bts"], "the kinds' groups stay")

    def test_hostile_text_is_shown_and_never_run(self):
        d = self.browser.driver
        urls, errors = self.browser.open(self.pages["import"])
        self.assertIsNone(d.execute_script("return window.hostile === undefined ? null : window.hostile"))
        text = d.find_element(By.TAG_NAME, "body").text
        self.assertIn("<script>window.hostile = 1</script>", text)
        self.assertIn("\\x1b[31mred", text)
        self.assertIn('<img src=x onerror="window.hostile=2">', text)
        self.assertEqual(d.find_elements(By.TAG_NAME, "img"), [])


if __name__ == "__main__":
    unittest.main()
