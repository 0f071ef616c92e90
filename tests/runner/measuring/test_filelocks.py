"""One measurement at a time on a machine: a second waits, says so, and measures after the first."""

import errno
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

from tools.runner.measuring import filelocks
from tests.runner.fakes import WATCHDOG, compare, load, make_bin, runner_start_seconds, start_driver, wait_until


def stamped_bin(gated=False):
    """Programs that note when each of their runs began and ended; with
    gated, forkbench_cs16's runs after its first wait for a gate."""
    return make_bin([("forkbench_cs", "stamped", "cs", False, 5, 8000, 0.1),
                     ("forkbench_cs16", "stamped_gated" if gated else "stamped", "cs", False, 16, 8000, 0.1)], free=1)


def stamps(bin_dir):
    with open(os.path.join(bin_dir, "stamps"), encoding="utf-8") as f:
        return [tuple(map(float, line.split())) for line in f if line.strip()]


class OneMeasurementPerMachine(unittest.TestCase):
    def test_two_comparisons_started_together_run_one_after_the_other(self):
        # The first one measures, and its forkbench_cs16 waits at its second run until the other has said it
        # waits: the two overlap however slow the machine is.
        first, second = stamped_bin(gated=True), stamped_bin()
        root = tempfile.mkdtemp()
        a = start_driver(["compare", "--runs", "3", "--no-fairness"], first, root, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
        wait_until(lambda: os.path.exists(os.path.join(first, "stamps")), "the first never measured", a)
        b = start_driver(["compare", "--runs", "3", "--no-fairness"], second, root, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
        watchdog = threading.Timer(WATCHDOG, lambda: (a.kill(), b.kill()))
        watchdog.start()
        try:
            said = []
            for line in b.stderr:
                said.append(line)
                if "waiting for" in line:
                    break
            open(os.path.join(first, "gate"), "w").close()
            (_, a_err), (_, b_err) = a.communicate(), b.communicate()
        finally:
            watchdog.cancel()
        b_err = "".join(said) + b_err
        self.assertEqual((a.returncode, b.returncode), (0, 0), a_err + b_err)
        # Whichever got the machine first, the other waited, said so, and measured after it.
        waited = [err for err in (a_err, b_err) if "waiting for" in err]
        self.assertEqual(len(waited), 1, a_err + b_err)
        self.assertRegex(waited[0], r"forkbench: waiting for the comparison in \S+ \(process \d+, since "
                                    r"\d\d:\d\d:\d\d UTC\) to finish")
        runs = sorted([stamps(first), stamps(second)], key=lambda r: min(start for start, _ in r))
        self.assertEqual([len(r) for r in runs], [6, 6])
        self.assertLessEqual(max(end for _, end in runs[0]), min(start for start, _ in runs[1]),
                             "the second measured only once the first had finished")

    def test_beside_others_runs_at_once_and_says_so(self):
        held = filelocks.try_lock(filelocks.machine_lock_path())
        self.assertIsNotNone(held)
        try:
            held.sign(command="compare", folder="/somewhere")
            out = os.path.join(tempfile.mkdtemp(), "r")
            rc, text, err, progress = compare(["compare", "--runs", "1", "--beside-others", "--out", out],
                                              make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)]))
            self.assertEqual(rc, 0, text + err)
            self.assertFalse(any("waiting" in line for line in progress))
            self.assertIn("machine-wide lock: none: --beside-others", text)
            self.assertIn("--beside-others", load(out)["header"]["machine_lock"])
            # Neither a list nor a diff waits.
            bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
            # Ten seconds on a quiet machine, a few runner starts' time on a loaded one; one that waited for the
            # lock would wait until it is let go, after this.
            at_once = max(10.0, 3 * runner_start_seconds())
            start = time.monotonic()
            self.assertEqual(compare(["compare", "--list"], bin_dir)[0], 0)
            again = os.path.join(tempfile.mkdtemp(), "again")
            shutil.copytree(out, again, symlinks=True, ignore=shutil.ignore_patterns(".lock"))
            self.assertEqual(compare(["diff", out, again], bin_dir)[0], 0)
            self.assertLess(time.monotonic() - start, at_once)
        finally:
            held.release()

    def test_a_waiting_comparison_says_who_it_waits_for_and_goes_on_after(self):
        held = filelocks.try_lock(filelocks.machine_lock_path())
        held.sign(command="scale", folder="/results/X")
        lines = []

        def said(line):  # the holder lets go once the other has said that it waits
            lines.append(line)
            held.release()
        with mock.patch.object(filelocks, "WAIT_POLL", 0.05):
            got, note = filelocks.hold_machine("compare", said)
        try:
            self.assertIsNotNone(got)
            self.assertIsNone(note)
            self.assertRegex(lines[0], r"forkbench: waiting for the scale run in /results/X \(process \d+, since ")
            self.assertIn("has finished after", lines[-1])
        finally:
            got.release()

    def test_a_machine_lock_file_of_a_dead_process_is_taken_over(self):
        with open(filelocks.machine_lock_path(), "w", encoding="utf-8") as f:
            f.write(json.dumps({"pid": 999999, "command": "compare", "since": "00:00:00 UTC"}))
        lines = []
        got, _ = filelocks.hold_machine("compare", lines.append)
        got.release()
        self.assertEqual(lines, [], "the kernel's lock decides, not the file")

    def test_a_filesystem_that_refuses_locks_runs_without_and_says_so(self):
        real = fcntl.flock

        def refusing(fd, operation):
            raise OSError(errno.ENOLCK, "No locks available")
        out = os.path.join(tempfile.mkdtemp(), "r")
        with mock.patch.object(fcntl, "flock", refusing):
            rc, text, err, _ = compare(["compare", "--runs", "1", "--out", out],
                                       make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)]))
        self.assertIs(fcntl.flock, real)
        self.assertEqual(rc, 0, text + err)
        self.assertIn("folder lock: none: the filesystem refuses locks", text)
        self.assertIn("machine-wide lock: none:", text)
        self.assertIn("refuses locks", load(out)["header"]["folder_lock"])


class HostileLockFiles(unittest.TestCase):
    """The lock files lie where other users can plant things: nothing there is
    written through, and a lock that cannot be taken stops the measurement."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        patcher = mock.patch.dict(os.environ, {filelocks.LOCK_DIR_VARIABLE: self.folder})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.path = filelocks.machine_lock_path()
        self.bin = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])

    def test_what_is_at_the_lock_path_decides_whether_a_comparison_runs(self):
        target = os.path.join(tempfile.mkdtemp(), "precious")
        with open(target, "w", encoding="utf-8") as f:
            f.write("keep me\n")
        for name, plant, why in (("a link", lambda: os.symlink(target, self.path),
                                  "it is a symbolic link, which is not followed"),
                                 ("a folder", lambda: os.mkdir(self.path), "it is a folder"),
                                 ("a FIFO", lambda: os.mkfifo(self.path), "it is not a regular file")):
            with self.subTest(name):
                shutil.rmtree(self.folder)
                os.mkdir(self.folder)
                plant()
                rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness"], self.bin)
                self.assertEqual(rc, 2, text)
                self.assertEqual(err.strip(), f"forkbench: cannot take the machine-wide lock {self.path}: {why}; "
                                 "remove it if no forkbench measures now, name another folder with "
                                 "FORKBENCH_LOCK_DIR, or measure with --beside-others")
                rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness", "--beside-others"], self.bin)
                self.assertEqual(rc, 0, err)
                with open(target, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "keep me\n", "the link's target is untouched")

    def test_a_lock_folder_that_is_not_there_is_named_as_such(self):
        for name, make in (("missing", lambda path: None), ("a file", lambda path: open(path, "w").close())):
            with self.subTest(name):
                folder = os.path.join(tempfile.mkdtemp(), "locks")
                make(folder)
                root = tempfile.mkdtemp()
                with mock.patch.dict(os.environ, {filelocks.LOCK_DIR_VARIABLE: folder}):
                    rc, text, err, _ = compare(["compare", "--runs", "1", "--no-fairness"], self.bin, root)
                self.assertEqual(rc, 2, text)
                self.assertEqual(err.strip(), f"forkbench: FORKBENCH_LOCK_DIR names {folder}, which is not a folder; "
                                              "make it, or name one that is")
                self.assertEqual(os.listdir(root), [], "nothing was begun")

    def test_the_lock_file_is_written_by_its_owner_only(self):
        with open(self.path, "w", encoding="utf-8"):
            pass
        os.chmod(self.path, 0o666)  # as an older runner left it
        got, _ = filelocks.hold_machine("compare", lambda line: None)
        got.release()
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o644)
        held = filelocks.lock_folder(self.folder)
        self.addCleanup(held.release)
        self.assertEqual(os.stat(os.path.join(self.folder, filelocks.FOLDER_LOCK)).st_mode & 0o777, 0o644)

    def test_what_a_holder_wrote_is_printed_only_as_the_values_the_runner_writes(self):
        held = filelocks.try_lock(self.path)
        self.addCleanup(held.release)
        os.pwrite(held.fd, json.dumps({"pid": "\x1b[2Jgone", "command": "compare", "since": "12:00\x1b[31m",
                                        "folder": ["not", "text"]}).encode(), 0)
        who = filelocks.describe_holder(filelocks.holder(self.path))
        self.assertEqual(who, "the comparison (process ?, since 12:00\\x1b[31m)")


    @unittest.skipUnless(os.geteuid() == 0, "needs root, to give the lock file to another user")
    def test_a_lock_held_through_another_users_file_is_named_as_theirs_with_the_ways_on_at_once(self):
        held = filelocks.try_lock(self.path)
        self.addCleanup(held.release)
        os.pwrite(held.fd, json.dumps({"pid": 1, "command": "compare", "since": "00:00:00 UTC",
                                       "folder": "/home/alice/results/important"}).encode(), 0)
        os.chown(self.path, 65534, 65534)
        lines = []

        class Enough(Exception):
            pass

        def check_stop():
            if lines:
                raise Enough()
        with self.assertRaises(Enough):
            filelocks.hold_machine("compare", lines.append, check_stop)
        self.assertEqual(len(lines), 1)
        self.assertIn(f"the machine-wide lock {self.path}, held by a process of user nobody", lines[0])
        self.assertIn("that user's text, not checked: the comparison in /home/alice/results/important", lines[0])
        self.assertIn("--beside-others measures at once", lines[0])
        self.assertIn("FORKBENCH_LOCK_DIR=DIR takes a lock of your own", lines[0])


class FoldersBeingRun(unittest.TestCase):
    def test_diff_and_across_name_a_folder_that_is_being_run(self):
        running, done = tempfile.mkdtemp(), tempfile.mkdtemp()
        held = filelocks.lock_folder(running)
        held.sign(command="compare")
        self.addCleanup(held.release)
        for argv in (["diff", running, done], ["across", running, done]):
            with self.subTest(command=argv[0]):
                rc, _, err, _ = compare(argv, None)
                self.assertEqual(rc, 2, err)
                self.assertIn(f"{running} is being run by process {os.getpid()}", err)
                self.assertIn("it has no results until it ends", err)


if __name__ == "__main__":
    unittest.main()
