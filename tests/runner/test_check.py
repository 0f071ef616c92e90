"""Whether one run's output is a valid measurement."""

import unittest

from tools.runner.check import check_run
from tools.runner.execute import Outcome


def outcome(stdout="", stderr="", exit_code=0, signal=0, timed_out=False, wall=2.0):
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
        # (printed, wall seconds the runner measured, valid?)
        cases = [
            ("-2.5", 2.0, False), ("0", 0.1, False), ("-0", 0.1, False),
            ("30", 0.05, False),           # longer than the run itself
            ("2.04", 2.0, True),           # within clock granularity of the wall time
            ("2.1", 2.0, False),
            ("0.000001", 2.0, False),      # slept 2 s, claims a microsecond
            ("1.6", 2.0, True),            # 0.4 s short: start-up and exit can take that on a busy machine
            ("1.4", 2.0, False),
            ("70", 100.0, False),          # a quarter short of a long run is too much
            ("80", 100.0, True),
            ("0.001", 0.004, True),        # tiny runs: the absolute slack holds
        ]
        for printed, wall, valid in cases:
            with self.subTest(printed=printed, wall=wall):
                seconds, why = check_run(outcome(good_text(5, f" time = {printed}"), wall=wall), 5)
                self.assertEqual(why is None, valid, why)
                if not valid:
                    self.assertIn("printed", why)


if __name__ == "__main__":
    unittest.main()
