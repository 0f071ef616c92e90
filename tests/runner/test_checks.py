import os
import resource
import sys
import time
import unittest
from unittest import mock

from tools.runner.check import check_run
from tools.runner.execute import MAX_STDOUT, Outcome, group_members, run_program
from tests.runner.fakes import LAUNCHER, make_bin, run_fake


def outcome(stdout="", stderr="", exit_code=0, signal=0, timed_out=False, wall=2.0):
    return Outcome(stdout, stderr, exit_code, signal, timed_out, 600.0, wall, 0.5, 0.1, 3, 4, 1000)


def good_text(n, time_line=" time = 1.5"):
    return "".join(f"Thread {i} starting\n" for i in range(1, n + 1)) + \
        "".join(f"Thread {i} ending\n" for i in range(1, n + 1)) + time_line + "\n"


def group_alive(pgid):
    return bool(group_members(pgid))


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


class RunProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = make_bin([
            ("fb_good", "busy", "count", False, 5, 8000, 0.3),
            ("fb_crash", "crash", "count", False, 5, 8000, 1),
            ("fb_hang", "hang", "count", False, 5, 8000, 1),
            ("fb_holder", "holder", "count", False, 5, 8000, 0.05),
            ("fb_leaver", "leaver", "count", False, 5, 8000, 0.05),
            ("fb_negative", "negative", "count", False, 5, 8000, 0),
            ("fb_zero", "zero", "count", False, 5, 8000, 0),
            ("fb_too_large", "too_large", "count", False, 5, 8000, 0),
            ("fb_too_small", "too_small", "count", False, 5, 8000, 1.0),
        ])

    def run_fake(self, name, timeout=60, **options):
        return run_fake(self.bin, name, timeout, **options)

    def test_records_output_and_resource_use(self):
        o = self.run_fake("fb_good")
        self.assertEqual(check_run(o, 5), (0.3, None))
        self.assertGreater(o.user_seconds + o.system_seconds, 0)
        self.assertGreater(o.max_rss_kib, 0)
        self.assertGreater(o.voluntary_switches + o.involuntary_switches, 0)
        self.assertGreater(o.wall_seconds, 0.3)

    def test_a_crash_is_recorded_with_its_signal(self):
        o = self.run_fake("fb_crash")
        self.assertEqual(check_run(o, 5), (None, "exit by signal SIGSEGV"))

    def test_a_hang_is_killed_at_its_time_out(self):
        o = self.run_fake("fb_hang", timeout=0.5)
        self.assertTrue(o.timed_out)
        self.assertLess(o.wall_seconds, 10)
        self.assertEqual(check_run(o, 5), (None, "timed out after 0.5 s"))
        self.assertFalse(group_alive(o.process_group))

    def test_a_child_holding_the_output_cannot_stretch_the_time_out(self):
        start = time.monotonic()
        o = self.run_fake("fb_holder", timeout=3)
        self.assertLess(time.monotonic() - start, 5, "the run must end within a few seconds of its time-out")
        self.assertIsNotNone(check_run(o, 5)[1])
        self.assertFalse(group_alive(o.process_group), "nothing the program started may be left running")

    def test_group_members_sees_a_running_group_and_not_a_finished_one(self):
        import subprocess
        proc = subprocess.Popen(["sleep", "30"], start_new_session=True)
        try:
            self.assertEqual(group_members(proc.pid), [proc.pid])
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(group_members(proc.pid), [])

    def test_a_process_left_behind_makes_the_run_invalid(self):
        o = self.run_fake("fb_leaver")
        self.assertEqual(check_run(o, 5), (None, "left a process running after it ended"))
        self.assertFalse(group_alive(o.process_group))

    def test_impossible_printed_times_are_caught_on_real_runs(self):
        for fake, reason in [("fb_negative", "not a positive number"), ("fb_zero", "not a positive number"),
                             ("fb_too_large", "but the run took"), ("fb_too_small", "far less than")]:
            with self.subTest(fake):
                self.assertIn(reason, check_run(self.run_fake(fake), 5)[1] or "")

    def test_peak_memory_is_the_programs_own(self):
        ballast = bytearray(200 * 1024 * 1024)
        for i in range(0, len(ballast), 4096):
            ballast[i] = 1  # resident, not just reserved
        o = self.run_fake("fb_good")
        del ballast
        self.assertGreater(o.max_rss_kib, 1000)
        self.assertLess(o.max_rss_kib, 100 * 1024, "the runner's 200 MB must not show as the program's")

    def test_cpus_restrict_the_child(self):
        o = self.run_fake("fb_good", cpus={min(os.sched_getaffinity(0))})
        self.assertEqual(check_run(o, 5)[1], None)

    def test_the_placement_pads_the_environment_and_the_layout_is_fixed(self):
        printenv = make_bin([])
        path = os.path.join(printenv, "show")
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nprintf '%s' \"$FORKBENCH_PLACEMENT\" | wc -c\ncat /proc/self/personality\n")
        os.chmod(path, 0o755)
        o = run_program(path, 30, launcher=LAUNCHER, placement=48)
        size, personality = o.stdout.split()
        self.assertEqual(int(size), 48)
        self.assertEqual(o.placement, 48)
        if o.fixed_layout:
            self.assertTrue(int(personality, 16) & 0x0040000, "ADDR_NO_RANDOMIZE")


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class Containment(unittest.TestCase):
    """Whatever a program starts stays within the run's reach: escapes into
    sessions of their own are found when the program ends and killed, and
    floods of output end the run at once."""

    def test_escapes_are_killed_and_make_the_run_invalid(self):
        for double in (False, True):
            for hold in (False, True):
                with self.subTest(double_fork=double, output_held=hold):
                    bin_dir = make_bin([("fb_escaper", "escaper", "count", False, 5, 8000, 0.05)],
                                       double=double, hold=hold)
                    start = time.monotonic()
                    o = run_fake(bin_dir, "fb_escaper", timeout=30)
                    took = time.monotonic() - start
                    with open(os.path.join(bin_dir, "fb_escaper.escaped"), encoding="ascii") as f:
                        escaped = int(f.read())
                    self.assertEqual(check_run(o, 5), (None, "left a process running after it ended"))
                    self.assertLess(took, 3, "found within a second or so of the program's end")
                    self.assertFalse(_running(escaped), "the escaped process was killed")

    def test_floods_end_the_run_at_once_and_keep_a_bounded_prefix(self):
        for key in ("flood", "long_line"):
            with self.subTest(key):
                bin_dir = make_bin([("fb_flood", key, "count", False, 5, 8000, 0)], mib=50)
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                start = time.monotonic()
                o = run_fake(bin_dir, "fb_flood", timeout=60)
                took = time.monotonic() - start
                grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
                self.assertEqual(check_run(o, 5), (None, "wrote more than 64 KiB to standard output"))
                self.assertLessEqual(len(o.stdout), MAX_STDOUT)
                self.assertLess(took, 5)
                self.assertLess(grown_mib, 20, "the runner keeps only a bounded prefix")
                self.assertFalse(group_alive(o.process_group))


class Conditions(unittest.TestCase):
    """Steal and other work over a run, from the processors' tick counts."""

    def test_shares_of_the_processors_time(self):
        from tools.runner.machine import CLOCK_TICK, conditions
        before = {0: (100, 10, 1000), 1: (100, 0, 1000)}
        after = {0: (150, 30, 1200), 1: (250, 0, 1200)}  # 400 ticks in all: 200 idle, 20 steal
        steal, other = conditions(before, after, 100 / CLOCK_TICK)
        self.assertAlmostEqual(steal, 20 / 400)
        self.assertAlmostEqual(other, (400 - 200 - 20 - 100) / 400)
        self.assertEqual(conditions(before, None, 0), (None, None))
        self.assertEqual(conditions(before, before, 0), (None, None))

    def test_other_work_on_the_runs_processor_is_seen(self):
        import subprocess
        cpu = min(os.sched_getaffinity(0))
        bin_dir = make_bin([("fb_sleeper", "good", "count", False, 5, 8000, 0.5)])
        burner = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                  preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        try:
            time.sleep(0.1)
            busy = run_fake(bin_dir, "fb_sleeper", cpus={cpu})
        finally:
            burner.kill()
            burner.wait()
        self.assertTrue(0 <= busy.steal_share <= 1 and 0 <= busy.other_work_share <= 1)
        # The run sleeps; a process spinning on its processor takes most of it
        # (whatever else shares that processor only adds to the share).
        self.assertGreater(busy.other_work_share, 0.5, "a spinning process took the run's processor")

    def test_the_shares_are_read_over_the_processors_the_run_may_use(self):
        # Under taskset a run may use only some processors; work on the
        # others is none of its business, before it or during it.
        from tools.runner import machine
        allowed = {min(os.sched_getaffinity(0))}
        read = []
        real = machine.processor_ticks

        def spy(cpus=None):
            read.append(None if cpus is None else set(cpus))
            return real(cpus)
        bin_dir = make_bin([("fb_quick", "good", "count", False, 5, 8000, 0.05)])
        with mock.patch.object(machine, "allowed_processors", lambda: set(allowed)), \
                mock.patch.object(machine, "processor_ticks", spy):
            outcome = run_fake(bin_dir, "fb_quick")
            machine.busy_share(window=0.01)
        self.assertEqual(read, [allowed] * 4, "two readings around the run, two for the look before the first")
        self.assertIsNotNone(outcome.other_work_share)
        pinned = run_fake(bin_dir, "fb_quick", cpus=allowed)
        self.assertIsNotNone(pinned.other_work_share)


if __name__ == "__main__":
    unittest.main()


class CommitOfTheCheckout(unittest.TestCase):
    """The header's commit, read without git, in a clone and in a worktree,
    with the branch loose and packed."""

    def test_a_clone_and_a_worktree_give_their_checked_out_commit(self):
        import shutil
        import subprocess
        import tempfile
        from tools.runner.machine import git_commit
        if not shutil.which("git"):
            self.skipTest("git is not installed")
        root = tempfile.mkdtemp()
        repo, tree = os.path.join(root, "repo"), os.path.join(root, "tree")

        def git(*args, cwd=repo):
            return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd,
                                  check=True, capture_output=True, text=True).stdout.strip()
        os.mkdir(repo)
        git("init", "-q", "-b", "main")
        git("commit", "-q", "--allow-empty", "-m", "one")
        git("worktree", "add", "-q", "-b", "side", tree)
        git("commit", "-q", "--allow-empty", "-m", "two", cwd=tree)
        for packed in (False, True):
            if packed:
                git("pack-refs", "--all")
            self.assertEqual(git_commit(repo), git("rev-parse", "HEAD"))
            self.assertEqual(git_commit(tree), git("rev-parse", "HEAD", cwd=tree))
            self.assertNotEqual(git_commit(repo), git_commit(tree))
