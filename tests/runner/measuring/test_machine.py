"""The machine as the runs see it, and the header's description of it."""

import os
import sys
import unittest
from unittest import mock

from tests.runner.fakes import make_bin, run_fake


class Conditions(unittest.TestCase):
    """Steal and other work over a run, from the processors' tick counts."""

    def test_shares_of_the_processors_time(self):
        from tools.runner.measuring.machine import CLOCK_TICK, conditions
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
        burner = subprocess.Popen([sys.executable, "-c", "print('spinning', flush=True)\nwhile True: pass"],
                                  stdout=subprocess.PIPE, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        try:
            self.assertEqual(burner.stdout.readline(), "spinning\n", "the spinning process started")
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
        from tools.runner.measuring import machine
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


class CommitOfTheCheckout(unittest.TestCase):
    """The header's commit, read without git, in a clone and in a worktree,
    with the branch loose and packed."""

    def test_a_clone_and_a_worktree_give_their_checked_out_commit(self):
        import shutil
        import subprocess
        import tempfile
        from tools.runner.measuring.machine import git_commit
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


if __name__ == "__main__":
    unittest.main()
