"""Whether one run's output is a valid measurement."""

import os
import re
import tempfile
import unittest

from tools.runner.measuring.check import SHORTFALL, allowance, check_run
from tools.runner.measuring.execute import Outcome
from tests.runner.fakes import FAKES_START_AND_EXIT, as_a_build_writes_it, compare, load, make_bin


def outcome(stdout="", stderr="", exit_code=0, signal=0, timed_out=False, wall=1.55):
    return Outcome(stdout, stderr, exit_code, signal, timed_out, 600.0, wall, 0.5, 0.1, 3, 4, 1000)


def good_text(n, time_line=" time = 1.5"):
    return "".join(f"Thread {i} starting\n" for i in range(1, n + 1)) + \
        "".join(f"Thread {i} ending\n" for i in range(1, n + 1)) + time_line + "\n"


class CheckRun(unittest.TestCase):
    def test_a_well_formed_run_gives_its_printed_time(self):
        for n in (5, 16, 32):
            self.assertEqual(check_run(outcome(good_text(n)), n), (1.5, None))
        self.assertEqual(check_run(outcome(good_text(5, " time = 1.23457e+02"), wall=124.0), 5)[0], 123.457)

    def test_invalid_runs_say_why(self):
        interleaved = "Thread 1 ending\nThread 1 starting\n" + "".join(
            f"Thread {i} starting\nThread {i} ending\n" for i in range(2, 6)) + " time = 1\n"
        cases = [
            ("timed out", outcome(timed_out=True), "timed out after 600 s"),
            ("crash", outcome(exit_code=-1, signal=11), "exit by signal SIGSEGV"),
            ("status", outcome(good_text(5), exit_code=3), "exit status 3"),
            ("stderr", outcome(good_text(5), stderr="boom\n"), "wrote to standard error: boom"),
            ("missing", outcome(good_text(5).replace("Thread 3 ending\n", "")), "10 lines, expected 11"),
            ("cut", outcome(good_text(5).rstrip("\n")), "last line cut off"),
            ("split", outcome(good_text(5).replace("Thread 2 starting", "Thread 2 Thread 3")), "line 2 malformed"),
            ("order", outcome(interleaved), "philosopher 1 ended before it started"),
            ("twice", outcome(good_text(5).replace("Thread 4 ending", "Thread 5 ending")), "twice"),
            ("number", outcome(good_text(5).replace("Thread 5", "Thread 6")), "philosopher 6 of 5"),
            ("no time", outcome(good_text(5, " time = soon")), "not the time line"),
            ("time first", outcome(" time = 1\n" + good_text(5)[:-len(" time = 1.5\n")]), "line 1 malformed"),
        ]
        for what, o, reason in cases:
            with self.subTest(what):
                seconds, why = check_run(o, 5)
                self.assertIsNone(seconds)
                self.assertIn(reason, why)

    def test_a_printed_time_must_fit_the_measured_run(self):
        # (printed, wall seconds the runner measured, a Windows program?, valid?)
        cases = [
            ("-2.5", 2.0, False, False), ("0", 0.1, False, False), ("-0", 0.1, False, False),
            ("30", 0.05, False, False),          # longer than the run itself
            ("2.04", 2.0, False, True),          # within clock granularity of the wall time
            ("2.1", 2.0, False, False),
            ("0.000001", 2.0, False, False),     # slept 2 s, claims a microsecond
            ("1.8", 2.0, False, True),           # 0.2 s short: ten times a real start and exit
            ("1.6", 2.0, False, False),
            ("0.45", 0.9, False, False),         # spun 0.9 s, printed half of it
            ("2.28", 3.0, False, False),         # ran 3 s, printed 76% of it
            ("90.5", 100.0, False, True),        # a long run: the share holds
            ("85", 100.0, False, False),
            ("0.001", 0.004, False, True),       # tiny runs: the absolute slack holds
            ("1.6", 2.0, True, True),            # Wine starts a program more slowly
            ("1.4", 2.0, True, False),
        ]
        for printed, wall, windows, valid in cases:
            with self.subTest(printed=printed, wall=wall, windows=windows):
                text = good_text(5, f" time = {printed}")
                if windows:
                    text = text.replace("\n", "\r\n")
                seconds, why = check_run(outcome(text, wall=wall), 5, text_stream=windows)
                self.assertEqual(why is None, valid, why)
                if not valid:
                    self.assertIn("printed", why)

    def test_a_measured_start_and_exit_bounds_the_shortfall_a_few_times_over(self):
        # (what a program that does nothing took, a Windows program?, printed, wall seconds, valid?)
        cases = [
            (0.02, False, "0.3", 0.5, False),    # 0.2 s short: within the platform's 0.25 s, ten times the start
            (0.02, False, "0.41", 0.5, True),    # 0.09 s short: within five times the start
            (0.02, False, "0.44", 0.5, True),
            (0.004, False, "0.46", 0.5, True),   # a start too quick to measure well: the floor holds
            (0.004, False, "0.4", 0.5, False),
            (0.08, False, "0.2", 0.5, False),    # a start so slow it would allow more: the platform's bound holds
            (0.08, False, "95", 100.0, False),   # a long run: the share no longer widens it
            (0.07, True, "1.7", 2.0, True),      # Wine's own start, five times over
            (0.07, True, "1.6", 2.0, False),
        ]
        for measured, windows, printed, wall, valid in cases:
            with self.subTest(measured=measured, printed=printed, wall=wall):
                text = good_text(5, f" time = {printed}")
                if windows:
                    text = text.replace("\n", "\r\n")
                _, why = check_run(outcome(text, wall=wall), 5, text_stream=windows,
                                   allowed=allowance(measured, windows=windows))
                self.assertEqual(why is None, valid, why)
                # What the build says its programs take is theirs, measured or not.
                _, declared = check_run(outcome(text, wall=wall), 5, text_stream=windows, start_and_exit=1.0,
                                        allowed=allowance(measured, windows=windows))
                self.assertIsNone(declared)

    def test_a_printed_time_must_cover_the_span_its_lines_took_to_come(self):
        # Lines on a terminal, each with its arrival: the first starting line
        # at 0.1 s, the time line at `last`; the run took 2 s in all.
        def arrivals(last):
            lines = good_text(5, " time = 1.9").splitlines()
            return [(0.1, lines[0])] + [(0.5, line) for line in lines[1:-1]] + [(last, lines[-1])]
        for printed, last, valid in (("1.9", 2.0, True), ("1.9", 1.95, True), ("1.88", 1.99, True),
                                     ("1.8", 2.0, False)):
            with self.subTest(printed=printed, last=last):
                o = outcome(good_text(5, f" time = {printed}"), wall=2.0)
                o.line_arrivals = arrivals(last)
                seconds, why = check_run(o, 5)
                self.assertEqual(why is None, valid, why)
                if not valid:
                    self.assertIn("but its lines took 1.900 s to come", why)
        # Lines that all arrive at the end (a pipe's buffer) bound nothing.
        o = outcome(good_text(5, " time = 1.9"), wall=2.0)
        o.line_arrivals = [(2.0, line) for line in good_text(5, " time = 1.9").splitlines()]
        self.assertEqual(check_run(o, 5), (1.9, None))


class PrintedTimesOfRuns(unittest.TestCase):
    """Runs made through the runner: a program's printed time is judged by
    what its build says of its start and exit, or by the platform's bounds."""

    def test_a_program_that_prints_half_the_time_it_ran_is_invalid(self):
        bin_dir = make_bin([("forkbench_cs", "half", "cs", False, 5, 8000, 0.9),
                            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.05)])
        as_a_build_writes_it(bin_dir)
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", out], bin_dir)
        self.assertEqual(rc, 1, "an invalid run")
        # It ran 0.9 s and more, as the machine let it.
        self.assertRegex(text, r"\nforkbench_cs .* 0/1 INVALID\n")
        self.assertRegex(text, r"\n  forkbench_cs: invalid runs: printed 0\.45 s, far less than the \d+\.\d{3} s the run "
                               r"took\n")

    def test_a_run_is_judged_by_the_start_and_exit_measured_when_the_comparison_began(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.5)])
        as_a_build_writes_it(bin_dir)
        program = os.path.join(bin_dir, "forkbench_cs")
        with open(program, encoding="utf-8") as f:
            script = f.read()
        with open(program, "w", encoding="utf-8") as f:  # sleeps 0.5 s, prints 0.3
            f.write(script.replace('print(" time = 0.5")', 'print(" time = 0.3")'))
        out = os.path.join(tempfile.mkdtemp(), "r")
        rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--out", out], bin_dir)
        said = re.search(r"a printed time may fall short of its run by: x86_64 up to (\d+\.\d{3}) s \(a program of "
                         r"the build that does nothing started and exited in (\d+) ms\)", text)
        self.assertIsNotNone(said, text)
        allowed, measured = float(said.group(1)), int(said.group(2)) / 1000
        self.assertAlmostEqual(allowed, allowance(measured), delta=0.003)
        # The run fell at least 0.2 s short, more than five times any start this launcher makes but on a
        # machine so loaded that it took 40 ms; how much more, the machine decides (the fake's own start and
        # its sleep), so the verdict is held against the run's own recorded time: the platform's 0.25 s,
        # lowered to what the measured start allows.
        wall = float(load(out, "runs.csv")[0]["wall_seconds"])
        if wall - min(SHORTFALL[False][0], allowed) > 0.3:
            self.assertEqual(rc, 1, text + err)
            self.assertRegex(text, r"\n  forkbench_cs: invalid runs: printed 0\.3 s, far less than the \d+\.\d{3} s the "
                                   r"run took")
        else:
            self.assertEqual(rc, 0, text + err)
        if allowed < 0.2:   # then no machine can make the run valid
            self.assertEqual(rc, 1, text + err)
        self.assertEqual(load(out)["header"]["start_and_exit"], said.group(0).split(": ", 1)[1])

    def test_a_builds_claim_for_start_and_exit_is_bounded(self):
        bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
        manifest = os.path.join(bin_dir, "deliverables.tsv")
        with open(manifest, encoding="utf-8") as f:
            text = f.read()
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(text.replace(f"\t{FAKES_START_AND_EXIT}\n", "\t60\n"))
        rc, _, err, _ = compare(["compare", "--runs", "1", "--no-fairness"], bin_dir)
        self.assertEqual(rc, 2, err)
        self.assertIn("start_and_exit_seconds 60 is outside what a run can have", err)

if __name__ == "__main__":
    unittest.main()
