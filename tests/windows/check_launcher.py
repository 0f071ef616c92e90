"""The package's launcher under Wine: what it reports of a good run, a run
that hangs past its time-out, one that leaves a process running, and one
that floods its output; and what it says of the machine.

Run as: python3 -m unittest tests.windows.check_launcher, with FORKBENCH_WINE,
FORKBENCH_WINDOWS_BIN (the folder of run_measured.exe) and
FORKBENCH_LAUNCHER_CASES (the folder of the case programs)."""

import datetime
import os
import shutil
import subprocess
import tempfile
import time
import unittest

WINE = os.environ.get("FORKBENCH_WINE", "")
BIN = os.environ.get("FORKBENCH_WINDOWS_BIN", "")
CASES = os.environ.get("FORKBENCH_LAUNCHER_CASES", "")


def launch(*args, timeout=120):
    return subprocess.run([WINE, os.path.join(BIN, "run_measured.exe"), *args], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def report(prefix):
    with open(prefix + ".report", encoding="ascii") as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


@unittest.skipUnless(WINE and BIN and CASES, "FORKBENCH_WINE, _WINDOWS_BIN and _LAUNCHER_CASES name no build")
class Launcher(unittest.TestCase):
    def run_case(self, case, timeout_s="30"):
        folder = tempfile.mkdtemp(prefix="forkbench-launcher-")
        self.addCleanup(shutil.rmtree, folder, True)
        prefix = os.path.join(folder, case)
        start = time.monotonic()
        proc = launch("run", timeout_s, os.path.join(CASES, case + ".exe"), prefix)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return report(prefix), prefix, time.monotonic() - start, proc.stdout

    def test_a_good_run_and_what_it_cost(self):
        r, prefix, _, shown = self.run_case("good")
        self.assertEqual((r["status"], r["timed_out"], r["left"], r["flooded"]), ("0", "0", "0", ""))
        self.assertGreaterEqual(int(r["wall_us"]), 200000, "it sleeps 0.2 s")
        self.assertLess(int(r["wall_us"]), 10_000_000)
        self.assertGreater(int(r["peak_kib"]), 0)
        for key in ("user_us", "system_us", "idle_before", "kernel_after", "user_after"):
            self.assertTrue(r[key].isdigit(), key)
        with open(prefix + ".out", "rb") as f:
            out = f.read()
        self.assertTrue(out.endswith(b" time = 0.2\r\n"), out[-30:])
        self.assertEqual(out.count(b"\r\n"), 11)
        self.assertIn("time = 0.2", shown)
        self.assertFalse(any(n.endswith(".tmp") for n in os.listdir(os.path.dirname(prefix))))

    def test_a_hanging_program_is_killed_at_the_time_out(self):
        r, _, took, shown = self.run_case("hang", timeout_s="2")
        self.assertEqual(r["timed_out"], "1")
        self.assertLess(took, 30, "killed at the time-out, not after the program's minute")
        self.assertIn("timed out", shown)

    def test_a_process_left_running_is_counted_and_killed(self):
        r, _, took, shown = self.run_case("leaver")
        self.assertEqual(r["status"], "0")
        self.assertGreaterEqual(int(r["left"]), 1)
        self.assertLess(took, 30, "the child's minute is not waited for")
        self.assertIn("left a process running", shown)

    def test_a_flood_ends_the_run_at_once_and_keeps_only_the_bound(self):
        r, prefix, _, _ = self.run_case("flood")
        self.assertEqual(r["flooded"], "standard output")
        self.assertLessEqual(os.path.getsize(prefix + ".out"), 64 * 1024)

    def test_it_describes_the_machine(self):
        folder = tempfile.mkdtemp(prefix="forkbench-launcher-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "machine.txt")
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        proc = launch("describe", path)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path, encoding="ascii") as f:
            machine = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.assertIn("Windows", machine["windows"])
        self.assertIn("under Wine", machine["windows"], "Wine says so of itself")
        self.assertGreater(int(machine["logical_processors"]), 0)
        self.assertRegex(machine["allowed_processors"], r"^\d+(-\d+)?(,\d+(-\d+)?)*$")
        self.assertTrue(0 < int(machine["allowed_count"]) <= int(machine["logical_processors"]))
        self.assertGreater(int(machine["memory_mib"]), 0)
        self.assertRegex(machine["machine"], r"^[0-9a-f]{12}$")
        self.assertNotEqual(machine["cpu"], "")
        began = datetime.datetime.strptime(machine["began_utc"], "%Y-%m-%d %H:%M:%S UTC")
        self.assertTrue(before <= began.replace(tzinfo=datetime.timezone.utc) <= after, machine["began_utc"])

    def test_bad_arguments_are_one_line(self):
        proc = launch("run", "soon", "x.exe", "p")
        self.assertEqual(proc.returncode, 2)
        self.assertIn("the time-out is seconds", proc.stderr)


if __name__ == "__main__":
    unittest.main()
