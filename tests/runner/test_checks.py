import os
import unittest

from tools.runner.check import check_run
from tools.runner.execute import Outcome, run_program
from tests.runner.fakes import make_bin


def outcome(stdout="", stderr="", exit_code=0, signal=0, timed_out=False):
    return Outcome(stdout, stderr, exit_code, signal, timed_out, 600.0, 1.0, 0.5, 0.1, 3, 4, 1000)


def good_text(n, time_line=" time = 1.5"):
    return "".join(f"Thread {i} starting\n" for i in range(1, n + 1)) + \
        "".join(f"Thread {i} ending\n" for i in range(1, n + 1)) + time_line + "\n"


class CheckRun(unittest.TestCase):
    def test_a_well_formed_run_gives_its_printed_time(self):
        for n in (5, 16, 32):
            self.assertEqual(check_run(outcome(good_text(n)), n), (1.5, None))
        self.assertEqual(check_run(outcome(good_text(5, " time = 1.23457e+08")), 5)[0], 1.23457e8)
        self.assertEqual(check_run(outcome(good_text(5, " time = -0.25")), 5)[0], -0.25)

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


class RunProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([
            ("fb_good", "busy", "count", False, 5, 8000, 2.5),
            ("fb_crash", "crash", "count", False, 5, 8000, 1),
            ("fb_hang", "hang", "count", False, 5, 8000, 1),
        ])

    def test_records_output_and_resource_use(self):
        o = run_program(os.path.join(self.bin, "fb_good"), timeout=60)
        self.assertEqual(check_run(o, 5), (2.5, None))
        self.assertGreater(o.user_seconds + o.system_seconds, 0)
        self.assertGreater(o.max_rss_kib, 0)
        self.assertGreater(o.voluntary_switches + o.involuntary_switches, 0)
        self.assertGreater(o.wall_seconds, 0)

    def test_a_crash_is_recorded_with_its_signal(self):
        o = run_program(os.path.join(self.bin, "fb_crash"), timeout=60)
        self.assertEqual(check_run(o, 5), (None, "exit by signal SIGSEGV"))

    def test_a_hang_is_killed_at_its_time_out(self):
        o = run_program(os.path.join(self.bin, "fb_hang"), timeout=0.5)
        self.assertTrue(o.timed_out)
        self.assertLess(o.wall_seconds, 10)
        self.assertEqual(check_run(o, 5), (None, "timed out after 0.5 s"))

    def test_cpus_restrict_the_child(self):
        o = run_program(os.path.join(self.bin, "fb_good"), timeout=60, cpus={min(os.sched_getaffinity(0))})
        self.assertEqual(check_run(o, 5)[1], None)


if __name__ == "__main__":
    unittest.main()
