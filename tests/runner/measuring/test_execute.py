"""One run through the launcher, and nothing it started outliving it."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from tools.runner.measuring.check import check_run
from tools.runner.measuring.execute import MAX_STDOUT, run_program
from tools.runner.measuring.processes import group_members
from tests.runner.fakes import LAUNCHER, make_bin, run_fake, runner_start_seconds, still_running


def group_alive(pgid):
    return bool(group_members(pgid))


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
        # Seconds past the time-out on a quiet machine, a few runner starts' time on a loaded one; a hang
        # waited out would take its ten minutes.
        bounded = max(10.0, 3 * runner_start_seconds())
        o = self.run_fake("fb_hang", timeout=0.5)
        self.assertTrue(o.timed_out)
        self.assertLess(o.wall_seconds, bounded)
        self.assertEqual(check_run(o, 5), (None, "timed out after 0.5 s"))
        self.assertFalse(group_alive(o.process_group))

    def test_a_child_holding_the_output_cannot_stretch_the_time_out(self):
        # Two seconds past the time-out on a quiet machine, a few runner starts' time past it on a loaded one;
        # waiting for the child would take its minute.
        slack = max(2.0, 3 * runner_start_seconds())
        start = time.monotonic()
        o = self.run_fake("fb_holder", timeout=3)
        self.assertLess(time.monotonic() - start, 3 + slack, "the run must end within a few seconds of its time-out")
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

    def test_a_program_starts_with_sigpipe_neither_ignored_nor_blocked(self):
        # The runner ignores SIGPIPE, so that a closed output is an error it can answer; a program
        # started with it ignored would not end as it should on a closed pipe of its own.
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "signals")
        with open(path, "w", encoding="ascii") as f:
            f.write("#!/bin/sh\ngrep -E '^Sig(Ign|Blk):' /proc/self/status\n")
        os.chmod(path, 0o755)
        o = run_program(path, 60, launcher=LAUNCHER)
        masks = dict(line.split(":") for line in o.stdout.splitlines())
        self.assertEqual(sorted(masks), ["SigBlk", "SigIgn"], o.stdout + o.stderr)
        for name, mask in masks.items():
            # Only the runner's own: one the caller's shell ignores (nohup's SIGHUP) the program may inherit.
            self.assertFalse(int(mask, 16) >> (signal.SIGPIPE - 1) & 1, f"{name}: {mask.strip()}")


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
                    # Three seconds on a quiet machine, a few runner starts' time on a loaded one; an escape
                    # found only at the time-out would take its 30 s.
                    soon = max(3.0, 3 * runner_start_seconds())
                    start = time.monotonic()
                    o = run_fake(bin_dir, "fb_escaper", timeout=30)
                    took = time.monotonic() - start
                    with open(os.path.join(bin_dir, "fb_escaper.escaped"), encoding="ascii") as f:
                        escaped = int(f.read())
                    self.assertEqual(check_run(o, 5), (None, "left a process running after it ended"))
                    self.assertLess(took, soon, "found within a second or so of the program's end")
                    self.assertFalse(still_running(escaped), "the escaped process was killed")

    def test_escapes_that_a_scan_misses_end_with_the_run_either_way_it_is_contained(self):
        # Through another command the run shares the machine's process ids
        # and is held by the subreaper; otherwise by a namespace of its own.
        for through, contained in (((), "namespace"), (("/usr/bin/env",), "subreaper")):
            for key in ("zombie_leader", "hopper"):
                with self.subTest(key, contained=contained):
                    bin_dir = make_bin([("fb_escape", key, "count", False, 5, 8000, 0.05)])
                    trace = os.path.join(bin_dir, "fb_escape.trace")
                    o = run_fake(bin_dir, "fb_escape", timeout=30, through=through)
                    self.assertEqual(o.contained, contained)
                    self.assertEqual(check_run(o, 5), (None, "left a process running after it ended"))
                    size = os.path.getsize(trace)
                    time.sleep(0.6)
                    self.assertEqual(os.path.getsize(trace), size, "nothing of the run goes on after it")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to act as another user")
    def test_a_user_who_is_not_root_gets_a_namespace_too_and_runs_as_themselves(self):
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            launcher = os.path.join(folder, "run_measured")
            shutil.copy(LAUNCHER, launcher)
            report_read, report_write = os.pipe()
            try:
                done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", launcher,
                                       str(report_write), "/bin/sh", "-c", "id -u; sleep 30 & echo $$"],
                                      pass_fds=(report_write,), capture_output=True, text=True, timeout=30)
                os.close(report_write)
                report = os.read(report_read, 4096).decode()
            finally:
                os.close(report_read)
        uid, pid = done.stdout.split()
        self.assertEqual(uid, "65534")
        self.assertEqual(pid, "2", "the program's pid is its namespace's")
        self.assertIn("contained=namespace", report)
        self.assertIn("left=1", report, "the sleep it left was found and ended")

    def test_a_program_cannot_forge_or_flood_the_launchers_report(self):
        for mib, status, reason in ((0, 3, "something in the run wrote to its launcher's report"),
                                    (0, 0, "something in the run wrote to its launcher's report"),
                                    (200, 0, "wrote more than 1 KiB to its launcher's report")):
            for through in ((), ("/usr/bin/env",)):
                with self.subTest(mib=mib, status=status, through=through):
                    bin_dir = make_bin([("fb_forger", "forger", "count", False, 5, 8000, 0.05)],
                                       mib=mib, status=status)
                    # Ten seconds on a quiet machine, a few runner starts' time on a loaded one.
                    bounded = max(10.0, 3 * runner_start_seconds())
                    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                    start = time.monotonic()
                    o = run_fake(bin_dir, "fb_forger", timeout=60, through=through)
                    self.assertLess(time.monotonic() - start, bounded)
                    self.assertLess((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, 20)
                    self.assertEqual(check_run(o, 5), (None, reason))

    def test_floods_end_the_run_at_once_and_keep_a_bounded_prefix(self):
        for key in ("flood", "long_line"):
            with self.subTest(key):
                bin_dir = make_bin([("fb_flood", key, "count", False, 5, 8000, 0)], mib=50)
                # Five seconds on a quiet machine, a few runner starts' time on a loaded one.
                at_once = max(5.0, 3 * runner_start_seconds())
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                start = time.monotonic()
                o = run_fake(bin_dir, "fb_flood", timeout=60)
                took = time.monotonic() - start
                grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
                self.assertEqual(check_run(o, 5), (None, "wrote more than 64 KiB to standard output"))
                self.assertLessEqual(len(o.stdout), MAX_STDOUT)
                self.assertLess(took, at_once)
                self.assertLess(grown_mib, 20, "the runner keeps only a bounded prefix")
                self.assertFalse(group_alive(o.process_group))


if __name__ == "__main__":
    unittest.main()
