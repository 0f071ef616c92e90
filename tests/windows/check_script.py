"""The package's script under Wine's cmd, on a package of the small-meal
programs: two passes, cut part-way by killing Wine and run again, end with
every run made once; the folder is then imported by the runner.

Run as: python3 -m unittest tests.windows.check_script, with FORKBENCH_WINE,
FORKBENCH_WINDOWS_BIN (the launcher's folder), FORKBENCH_WINDOWS_PROGRAMS
(the small-meal programs) and FORKBENCH_WINDOWS_ARCH (win32 or win64)."""

import io
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from contextlib import redirect_stderr

WINE = os.environ.get("FORKBENCH_WINE", "")
BIN = os.environ.get("FORKBENCH_WINDOWS_BIN", "")
PROGRAMS = os.environ.get("FORKBENCH_WINDOWS_PROGRAMS", "")
ARCH = os.environ.get("FORKBENCH_WINDOWS_ARCH", "win32")


def kill_within(folder, root_pid):
    """Kills, as a power cut would, the script's cmd and every process under
    it or running from the folder (the launcher, the program), and no other
    process of the Wine prefix, which other suites may be using. Wine names
    the folder as a Windows path on the command lines."""
    import signal
    windows_path = "Z:" + folder.replace("/", "\\")
    parents, marked = {}, set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
        except (OSError, IndexError, ValueError):
            continue
        if folder in cmdline or windows_path in cmdline:
            marked.add(int(entry))
    tree, grew = ({root_pid} if root_pid else set()), True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    for pid in tree | marked:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return len(marked)


def kill_all_within(folder, root_pid, wait=10.0):
    """kill_within until nothing runs from the folder any more: a program the
    launcher was starting as the others were killed comes up a moment later."""
    deadline = time.monotonic() + wait
    while kill_within(folder, root_pid) and time.monotonic() < deadline:
        time.sleep(0.2)


# A guard against a hang, never a guess at how long Wine takes: the waits
# below end at their event, at once when the script ends without it.
WATCHDOG = 300


def wait_for(test, ready, what, proc=None, said=None):
    """Waits until ready() holds; fails naming `what` after the watchdog, or
    as soon as proc (the script) has ended without it. said: a script that
    may end first, whose words the failure shows."""
    deadline = time.monotonic() + WATCHDOG
    said = said or proc
    while not ready():
        if proc is not None and proc.poll() is not None and not ready():
            test.fail(f"{what}: the script ended first; it said: {proc.said()}")
        if time.monotonic() > deadline:
            test.fail(f"{what}: not within {WATCHDOG} s" + (f"; it said: {said.said()}" if said else ""))
        time.sleep(0.05)


def reports(results):
    return sorted(os.path.join(d, f) for d in os.listdir(results) if d.startswith("pass")
                  for f in os.listdir(os.path.join(results, d)) if f.endswith(".report"))


def start_script(test, top, *args, group=False):
    """forkbench.cmd started in `top` (with group, in a process group of its
    own, as a terminal starts it); its output goes to a file (proc.shown()
    waits for its end and reads it), so that nothing Wine starts beside it
    can hold the reading open, and no pipe that nobody reads can fill. The
    script waits for a key at its end when its window came from a
    double-click; not here."""
    env = dict(os.environ, WINEDEBUG="-all", FORKBENCH_NO_PAUSE="1")
    shown = tempfile.NamedTemporaryFile(prefix="forkbench-script-", delete=False)
    test.addCleanup(os.remove, shown.name)
    proc = subprocess.Popen([WINE, "cmd", "/c", "forkbench.cmd", *args], cwd=top, env=env,
                            stdout=shown, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=group)
    shown.close()
    # Whatever the test's end, nothing it started runs on from the package's
    # folder (cleanups run last first: this one before the folder goes).
    test.addCleanup(kill_all_within, top, proc.pid)

    def read():
        with open(shown.name, "rb") as f:
            return f.read().decode("ascii", "replace")
    proc.said = read
    proc.shown = lambda timeout=600: (proc.wait(timeout=timeout), read())[1]
    return proc


# The passes of a script that a test cuts after its first few runs: enough
# that it still has many to make however long the cut takes to reach it
# (Wine starting a second script, a Ctrl-C through Wine's console), with a
# package of a few programs too.
CUT_PASSES = 8


def a_program_of(top):
    """The first program that the unpacked package at top holds."""
    with open(os.path.join(top, "programs.txt"), encoding="ascii") as f:
        return f.read().split()[0]


def order_of_pass(shown, p, passes):
    """The programs that the script's lines say pass p (of `passes`) ran, in order."""
    return re.findall(r"\[pass %d/%d, \d+/\d+\] (\S+)" % (p, passes), shown)


@unittest.skipUnless(WINE and BIN and PROGRAMS, "FORKBENCH_WINE, _WINDOWS_BIN and _WINDOWS_PROGRAMS name no build")
class Script(unittest.TestCase):
    def test_two_passes_cut_and_run_again_then_imported(self):
        from tools.runner.commands.package import contents, unpack, write_package
        items, count = contents(PROGRAMS, ARCH, launcher_dir=BIN)
        scratch = tempfile.mkdtemp(prefix="forkbench-windows-package-")
        self.addCleanup(shutil.rmtree, scratch, True)
        zip_path = os.path.join(scratch, "package.zip")
        write_package(zip_path, items)
        # As Windows' "Extract All" names a second download: parentheses in the path.
        place = tempfile.mkdtemp(prefix="forkbench-windows-machine (1)-")
        self.addCleanup(shutil.rmtree, place, True)
        unpack(zip_path, place)
        top = os.path.join(place, os.listdir(place)[0])
        for text in ("deliverables.tsv", "programs.txt", "forkbench.cmd", "README.txt"):
            with open(os.path.join(top, text), "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            self.assertTrue(lines and all(l.endswith(b"\r") for l in lines), f"{text} has Windows' line ends")
        results = os.path.join(top, "results")

        # A closed window, a power cut: everything of Wine killed a few runs in.
        first = start_script(self, top, "2")
        # Whatever the test's end, nothing it started runs on from the package's folder
        # (cleanups run last first: this one before the folder goes).
        self.addCleanup(kill_all_within, top, first.pid)
        wait_for(self, lambda: os.path.isdir(results) and len(reports(results)) >= 5, "five runs reported", first)
        kill_all_within(top, first.pid)
        first.wait(timeout=WATCHDOG)
        cut = len(reports(results))
        self.assertGreaterEqual(cut, 5)
        self.assertLess(cut, 2 * count, "cut before the end")

        again = start_script(self, top)
        shown = again_shown = again.shown()
        self.assertEqual(again.returncode, 0, shown)
        self.assertIn(f"going on with the comparison in Z:{top.replace('/', chr(92))}", shown)
        self.assertRegex(shown, r"\[pass 2/2, \d+/%d\]" % count)
        self.assertRegex(shown, r"about \d+m\d\ds of runs left")
        made = reports(results)
        self.assertEqual(len(made), 2 * count, "every run once")
        self.assertEqual(len(set(made)), len(made))
        # The cut pass went on in the order it began: its runs, in the order their reports were
        # written, are the order of that pass in a package unpacked afresh.
        pass1 = os.path.join(results, "pass1")
        cut_order = [f[:-len(".report")] for f in sorted((f for f in os.listdir(pass1) if f.endswith(".report")),
                                                        key=lambda f: os.stat(os.path.join(pass1, f)).st_mtime_ns)]
        fresh = tempfile.mkdtemp(prefix="forkbench-windows-fresh-")
        self.addCleanup(shutil.rmtree, fresh, True)
        unpack(zip_path, fresh)
        fresh_top = os.path.join(fresh, os.listdir(fresh)[0])
        self.addCleanup(kill_all_within, fresh_top, None)
        once = start_script(self, fresh_top, "1")
        once_shown = once.shown()
        self.assertEqual(once.returncode, 0, once_shown)
        self.assertEqual(cut_order, order_of_pass(once_shown, 1, 1))

        from tools.runner.cli import main
        out = os.path.join(scratch, "imported")
        text, err = io.StringIO(), io.StringIO()
        with redirect_stderr(err):
            rc = main(["compare", "--import", top, "--out", out], results_root=os.path.join(scratch, "results"),
                      out=text, progress=lambda line: None)
        self.assertEqual(rc, 0, text.getvalue() + err.getvalue())
        report = text.getvalue()
        self.assertIn("under Wine", report)
        import json
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(len(doc["results"]), count)
        from tools.runner.measuring.machine import git_commit
        self.assertEqual(doc["header"]["git_commit"], git_commit(os.getcwd()), "the package knows its commit")
        self.assertTrue(all(len(r["times"]) == 2 for r in doc["results"]), "two valid runs of each")
        # An effect of the runs imported: which one depends on the build's small-meal programs.
        told = [e for e in doc["effects"] if e["ratio"]]
        self.assertTrue(told, "an effect of the imported runs")
        self.assertIn(f"{told[0]['name']}:", report)
        self.assertTrue(os.path.exists(os.path.join(out, "chart.png")))

        # More passes than it began with: the script adds them, the earlier runs untouched.
        more = start_script(self, top, "3")
        shown = more.shown()
        self.assertEqual(more.returncode, 0, shown)
        self.assertIn("adding passes to the comparison", shown)
        self.assertIn("[pass 3/3, 1/", shown)
        self.assertNotIn("[pass 1/3", shown, "the runs made stay made")
        # Each pass in an order of its own: a drift within a pass then falls on no kind's programs alike.
        with open(os.path.join(top, "programs.txt"), encoding="ascii") as f:
            listed = f.read().split()
        third = order_of_pass(shown, 3, 3)
        self.assertEqual(sorted(third), sorted(listed), "pass 3 runs every program once")
        self.assertNotEqual(third, listed, "pass 3 is not in the listed order")
        second = order_of_pass(again_shown, 2, 2)
        self.assertGreater(len(second), 2)
        self.assertNotEqual(second, [n for n in third if n in second], "pass 2's order is not pass 3's")

        usage = start_script(self, top, "/?")
        self.assertIn("delete \"results\" to start over", usage.shown(timeout=WATCHDOG))
        self.assertEqual(usage.returncode, 0)
        self.assertEqual(len(reports(results)), 3 * count)
        self.assertEqual(sorted(reports(results))[:len(made)], sorted(made))


@unittest.skipUnless(WINE and BIN and PROGRAMS, "FORKBENCH_WINE, _WINDOWS_BIN and _WINDOWS_PROGRAMS name no build")
class HostileFolders(unittest.TestCase):
    """The package may be unpacked anywhere and its results folder may hold
    anything: the folder's name is never run, the plan never reaches outside
    the package, and one script measures in a folder at a time."""

    def unpacked(self, name):
        from tools.runner.commands.package import contents, unpack, write_package
        items, count = contents(PROGRAMS, ARCH, launcher_dir=BIN)
        scratch = tempfile.mkdtemp(prefix="forkbench-windows-hostile-")
        self.addCleanup(shutil.rmtree, scratch, True)
        write_package(os.path.join(scratch, "package.zip"), items)
        place = os.path.join(scratch, name)
        os.makedirs(place)
        unpack(os.path.join(scratch, "package.zip"), place)
        top = os.path.join(place, os.listdir(place)[0])
        self.addCleanup(kill_all_within, top, None)  # whatever runs from the folder
        return scratch, top, count

    def test_a_folder_name_with_the_shells_characters_is_taken_as_it_is(self):
        # No % in it: Wine's cmd expands a % that %~dp0 brought in again,
        # which Windows' cmd does not; there the script cannot even start.
        scratch, top, count = self.unpacked("pkg &echo INJECTED& !x! ^z")
        proc = start_script(self, top, "1")
        shown = proc.shown()
        self.assertEqual(proc.returncode, 0, shown)
        self.assertNotIn("INJECTED", [line.strip() for line in shown.splitlines()], "nothing of the name ran")
        self.assertIn("every run is made", shown)
        self.assertEqual(len(reports(os.path.join(top, "results"))), count)
        self.assertEqual(sorted(os.listdir(scratch)), ["package.zip", "pkg &echo INJECTED& !x! ^z"],
                         "nothing written beside the package")

    def test_a_plan_naming_another_program_or_no_passes_is_refused(self):
        _, top, _ = self.unpacked("pkg")
        results = os.path.join(top, "results")
        os.makedirs(results)
        held = a_program_of(top)
        for plan, why in (("passes=1\r\nprogram=..\\..\\..\\evilprog\r\n", "which this package does not hold"),
                          (f"passes=abc\r\nprogram={held}\r\n", "plan.txt is damaged"),
                          (f"passes=0\r\nprogram={held}\r\n", "plan.txt is damaged")):
            with self.subTest(why):
                with open(os.path.join(results, "plan.txt"), "w", encoding="ascii", newline="") as f:
                    f.write(plan)
                proc = start_script(self, top)
                shown = proc.shown(timeout=WATCHDOG)
                self.assertEqual(proc.returncode, 2, shown)
                self.assertIn(why, shown)
                self.assertEqual(reports(results), [], "nothing ran")

    def test_a_second_script_in_the_folder_is_refused_and_a_killed_launcher_is_counted(self):
        _, top, count = self.unpacked("pkg")
        results = os.path.join(top, "results")
        planned = CUT_PASSES * count
        first = start_script(self, top, str(CUT_PASSES))
        wait_for(self, lambda: os.path.isdir(results) and len(reports(results)) >= 2, "two runs reported", first)
        second = start_script(self, top, "2")
        shown = second.shown(timeout=WATCHDOG)
        self.assertEqual(second.returncode, 2, shown)
        self.assertIn("another forkbench.cmd is measuring in", shown)
        # The launcher killed, its script goes on to its last line, which counts what is missing.
        import signal
        windows_top = ("Z:" + top.replace("/", "\\")).encode()
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if b"run_measured.exe" in cmdline and b"script" in cmdline and windows_top in cmdline:
                os.kill(int(entry), signal.SIGKILL)
        shown = first.shown(timeout=WATCHDOG)
        made = len(reports(results))
        self.assertLess(made, planned)
        self.assertEqual(first.returncode, 1, shown)
        self.assertIn(f"forkbench: {planned - made} of the {planned} planned runs are not made", shown)
        self.assertNotIn("every run is made", shown)

    def test_ctrl_c_to_the_scripts_group_ends_with_the_runs_not_made(self):
        import signal
        _, top, count = self.unpacked("pkg")
        results = os.path.join(top, "results")
        planned = CUT_PASSES * count
        proc = start_script(self, top, str(CUT_PASSES), group=True)
        wait_for(self, lambda: os.path.isdir(results) and len(reports(results)) >= 3, "three runs reported", proc)
        os.killpg(proc.pid, signal.SIGINT)

        # cmd may end at once; the launcher, which heard the same Ctrl-C, ends the script with its last line.
        def last_line():
            said = proc.said().strip().splitlines()
            return said[-1] if said else ""
        wait_for(self, lambda: "runs are not made" in last_line() or "every run is made" in proc.said(),
                 "the script's last line after Ctrl-C", said=proc)
        self.assertNotIn("every run is made", proc.said(), "the Ctrl-C stopped nothing")
        last = last_line()
        made = len(reports(results))
        self.assertLess(made, planned, "stopped before the end")
        self.assertEqual(last, f"forkbench: {planned - made} of the {planned} planned runs are not made; run "
                               "forkbench.cmd again to make them", proc.said())
        # The Ctrl-C lands in a run or between two, as it comes: in a run, the cut run is said not to be kept.
        self.assertRegex(proc.said(), r"forkbench: stopped(; the run of forkbench_\S+ [^\r\n]*)?\r\n")
        proc.wait(timeout=WATCHDOG)
        again = start_script(self, top)
        shown = again.shown()
        self.assertEqual(again.returncode, 0, shown)
        self.assertEqual(len(reports(results)), planned, "the cut run was made again, every run once")

    def test_status_is_bounded_in_time(self):
        # A plan that would have it look for a hundred million reports.
        _, top, _ = self.unpacked("pkg")
        os.makedirs(os.path.join(top, "results"))
        with open(os.path.join(top, "results", "plan.txt"), "w", encoding="ascii", newline="") as f:
            f.write("passes=10000\r\n" + f"program={a_program_of(top)}\r\n" * 9000)
        started = time.monotonic()
        proc = subprocess.run([WINE, os.path.join(top, "run_measured.exe"), "status", "Z:" + top.replace("/", "\\")],
                              capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("the folder results did not answer within 15 s", proc.stdout)
        self.assertLess(time.monotonic() - started, 100)


if __name__ == "__main__":
    unittest.main()
