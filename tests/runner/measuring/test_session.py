"""What gets built and reopened: compare and scale build what they run before they check it, a resume builds nothing
and goes on in the folder it names, which one process runs at a time."""

import contextlib
import io
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from contextlib import redirect_stderr

from unittest import mock

from tools.runner.measuring import filelocks, session
from tools.runner.measuring.journal import identity
from tools.runner.cli import main
from tools.runner.programs.builds import LAUNCHER as LAUNCHER_NAME
from tests.runner.fakes import (LAUNCHER, WATCHDOG, fake_tools, REPO, compare, load, make_bin, only_folder,
                                program_running, runs_of, start_driver, wait_for_runs, wait_until)


class FakeBuilder:
    """Stands for CMake: a target it builds is a program of the manifest that
    reappears in its bin folder (they were set aside as unbuilt)."""

    def __init__(self, presets):
        self.presets = presets  # preset -> bin folder
        self.calls = []
        self.aside = {}
        for preset, folder in presets.items():
            stash = tempfile.mkdtemp(prefix=f"aside-{preset}-")
            self.aside[preset] = stash

    def unbuild(self, preset, name):
        shutil.move(os.path.join(self.presets[preset], name), os.path.join(self.aside[preset], name))

    def configure(self, preset):
        self.calls.append(("configure", preset))

    def build(self, preset, targets):
        self.calls.append(("build", preset, tuple(targets)))
        for name in targets:
            kept = os.path.join(self.aside.get(preset, ""), name)
            if os.path.exists(kept):
                shutil.move(kept, os.path.join(self.presets[preset], name))


def two_builds(entries64, entries32):
    """A builds folder as the presets leave it: release/bin and linux32/bin."""
    root = tempfile.mkdtemp(prefix="forkbench-builds-")
    bins = {}
    for preset, entries in (("release", entries64), ("linux32", entries32)):
        os.makedirs(os.path.join(root, preset))
        bins[preset] = os.path.join(root, preset, "bin")
        os.rename(make_bin(entries), bins[preset])
    return bins


class BuildsWhatItRuns(unittest.TestCase):
    def test_a_kind_configured_but_not_yet_built_is_built_then_run(self):
        bins = two_builds([("forkbench_ticket", "good", "ticket", False, 5, 8000, 0.05),
                           ("forkbench_bts", "good", "bts", False, 5, 8000, 0.05),
                           ("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)], [])
        builder = FakeBuilder(bins)
        builder.unbuild("release", "forkbench_ticket")
        argv = ["compare", "--only", "forkbench_ticket*", "--only", "forkbench_bts*", "--runs", "1",
                "--out", os.path.join(tempfile.mkdtemp(), "r")]
        self.assertEqual(compare(["preflight"] + argv, bins["release"])[0], 0, "the preflight does not refuse it")
        rc, text, err, _ = compare(argv, bins["release"], builder=builder)
        self.assertEqual(rc, 0, text + err)
        self.assertIn(("build", "release", ("forkbench_ticket", "forkbench_bts", LAUNCHER_NAME)), builder.calls)
        self.assertEqual(sorted(r["command"] for r in load(argv[-1])["results"]),
                         ["forkbench_bts", "forkbench_ticket"])

    def test_only_what_is_selected_must_be_built_in_every_build(self):
        entries = [("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                   ("forkbench16", "good", "count", False, 16, 8000, 0.05)]
        bins = two_builds(entries, entries)
        builder = FakeBuilder(bins)
        builder.unbuild("linux32", "forkbench16")  # as ./forkbench test leaves the 32-bit build
        builder.unbuild("linux32", "forkbench_cs")
        argv = ["compare", "--arch", "both", "--only", "forkbench_cs", "--runs", "1", "--no-fairness"]
        rc, _, err, _ = compare(argv + ["--no-build"], bins["release"])
        self.assertEqual(rc, 2)
        self.assertIn("forkbench_cs (i686) is listed but not built; drop --no-build, or run './forkbench build'", err)
        rc, text, err, _ = compare(argv, bins["release"], builder=builder)
        self.assertEqual(rc, 0, text + err)
        built = {c[1]: c[2] for c in builder.calls if c[0] == "build"}
        self.assertEqual(built, {"release": ("forkbench_cs", LAUNCHER_NAME), "linux32": ("forkbench_cs",)})
        self.assertFalse(os.path.exists(os.path.join(bins["linux32"], "forkbench16")), "not selected, not built")

    def test_no_build_runs_what_is_there(self):
        bins = two_builds([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)], [])
        builder = FakeBuilder(bins)
        rc, text, err, _ = compare(["compare", "--no-build", "--runs", "1", "--out",
                                    os.path.join(tempfile.mkdtemp(), "r")], bins["release"], builder=builder)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(builder.calls, [])

    def test_list_configures_and_builds_nothing(self):
        bins = two_builds([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)], [])
        builder = FakeBuilder(bins)
        rc, out, _, _ = compare(["compare", "--list"], bins["release"], builder=builder)
        self.assertEqual(rc, 0)
        self.assertEqual(builder.calls, [("configure", "release")])


def cut():
    """A comparison stopped after two of its runs: (bin folder, results root, folder).
    forkbench_bts's second run waits for its gate, so the stop comes before the end however slow the machine;
    the gate is opened once the comparison has ended, and its count of runs taken away, so that the folder holds
    the programs, their manifest and the open gate."""
    bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05),
                        ("forkbench_bts", "gated", "bts", False, 5, 8000, 0.3),
                        ("forkbench_bts_nopad", "good", "bts", False, 5, 0, 0.3)], free=1)
    root = tempfile.mkdtemp()
    proc = start_driver(["compare", "--runs", "4", "--no-fairness"], bin_dir, root,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    folder = wait_for_runs(lambda: only_folder(root), 2, proc)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=WATCHDOG)
    open(os.path.join(bin_dir, "gate"), "w").close()
    with contextlib.suppress(FileNotFoundError):  # none if it had not run yet
        os.remove(os.path.join(bin_dir, "forkbench_bts.runs"))
    return bin_dir, root, folder


class ResumeBuildsNothing(unittest.TestCase):
    cut = staticmethod(cut)

    def test_a_resume_never_builds(self):
        bin_dir, root, folder = self.cut()
        builder = FakeBuilder({"release": bin_dir})
        rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root, builder=builder)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(builder.calls, [])

    def test_a_resume_in_a_copy_without_the_sources(self):
        bin_dir, root, folder = self.cut()
        shutil.copy(LAUNCHER, os.path.join(bin_dir, LAUNCHER_NAME))  # as a build leaves it
        copy = tempfile.mkdtemp(prefix="forkbench-copy-")
        shutil.copy2(os.path.join(REPO, "forkbench"), copy)
        shutil.copytree(os.path.join(REPO, "tools"), os.path.join(copy, "tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        tools, called = fake_tools()
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        proc = subprocess.run([os.path.join(copy, "forkbench"), "compare", "--resume", folder], env=env,
                              capture_output=True, text=True, timeout=WATCHDOG, stdin=subprocess.DEVNULL, cwd=copy)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("cmake", called(), "a resume builds nothing")
        self.assertEqual(len(runs_of(folder)), 12)

    def test_two_resumes_at_once_one_runs_the_other_is_refused(self):
        bin_dir, root, folder = self.cut()
        gate = os.path.join(bin_dir, "gate")
        os.remove(gate)  # the first resume holds the folder at forkbench_bts's runs until the second has been refused
        procs = [start_driver(["compare", "--resume", folder], bin_dir, root, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)]
        wait_until(lambda: program_running(os.path.join(bin_dir, "forkbench_bts")),
                   "the first resume never reached forkbench_bts", procs[0])
        procs.append(start_driver(["compare", "--resume", folder], bin_dir, root, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE))
        refused = procs[1].communicate(timeout=WATCHDOG)
        open(gate, "w").close()
        ran = procs[0].communicate(timeout=WATCHDOG)
        results = [(procs[0].returncode, ran), (procs[1].returncode, refused)]
        codes = sorted(rc for rc, _ in results)
        self.assertEqual(codes, [0, 2], results)
        refused = next(err for rc, (_, err) in results if rc == 2)
        self.assertEqual(len(refused.strip().splitlines()), 1, refused)
        self.assertRegex(refused, rf"forkbench: {folder} is being run by process \d+ since \d\d:\d\d:\d\d UTC; "
                                  "wait for it, or stop it")
        made = sorted((r["label"], r["pass"]) for r in runs_of(folder))
        self.assertEqual(made, sorted((n, str(p)) for n in ("forkbench_cs", "forkbench_bts", "forkbench_bts_nopad")
                                      for p in range(1, 5)), "every planned run exactly once")

    def test_out_of_a_folder_being_run_is_refused(self):
        # Its second run waits for a gate that never opens: the folder is being run until it is killed.
        bin_dir = make_bin([("forkbench_bts", "gated", "bts", False, 5, 8000, 0.3)], free=1)
        root = tempfile.mkdtemp()
        out = os.path.join(root, "busy")
        proc = start_driver(["compare", "--runs", "6", "--no-fairness", "--out", out], bin_dir, root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_runs(lambda: out, 1, proc)
            rc, _, err, _ = compare(["compare", "--runs", "1", "--out", out], bin_dir)
            self.assertEqual(rc, 2)
            self.assertIn(f"{out} is being run by process {proc.pid} since", err)
        finally:
            proc.kill()
            proc.wait()

    def test_a_folder_lock_left_by_a_dead_process_is_taken_over(self):
        bin_dir, root, folder = self.cut()
        with open(os.path.join(folder, filelocks.FOLDER_LOCK), "w", encoding="utf-8") as f:
            f.write(json.dumps({"pid": 999999, "since": "00:00:00 UTC"}))
        rc, text, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 0, text + err)


class ResumeRunsOnlyItsOwn(unittest.TestCase):
    """A plan may come from someone else: what it names is not run on its word."""
    cut = staticmethod(cut)

    def edit_plan(self, folder, **changes):
        path = os.path.join(folder, "plan.json")
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
        plan.update(changes)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(plan, f)

    def test_the_launcher_a_plan_names_is_not_run(self):
        bin_dir, root, folder = self.cut()
        shutil.copy(LAUNCHER, os.path.join(bin_dir, LAUNCHER_NAME))
        marker = os.path.join(tempfile.mkdtemp(), "ran")
        planted = os.path.join(tempfile.mkdtemp(), "launcher")
        with open(planted, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\ntouch {marker}\nexec {LAUNCHER} \"$@\"\n")
        os.chmod(planted, 0o755)
        self.edit_plan(folder, launcher=planted)
        err = io.StringIO()
        with redirect_stderr(err):
            rc = main(["compare", "--resume", folder], bin_dir=bin_dir, results_root=root, out=io.StringIO(),
                      progress=lambda line: None, launcher=None)
        self.assertEqual(rc, 0, err.getvalue())
        self.assertFalse(os.path.exists(marker), "the planted launcher never ran")
        self.assertEqual(len(runs_of(folder)), 12)

    def test_programs_from_a_folder_others_may_write_in_are_refused(self):
        bin_dir, root, folder = self.cut()
        planted = tempfile.mkdtemp()
        shutil.copytree(bin_dir, planted, dirs_exist_ok=True)
        os.chmod(planted, 0o777)
        self.edit_plan(folder, bin_dirs={"x86_64": planted})
        made = len(runs_of(folder))
        rc, _, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(rc, 2)
        self.assertEqual(err.strip(), f"forkbench: {folder} would run programs from {planted}, which is neither "
                                      "this checkout's build nor a folder of yours that only you may write in; "
                                      "start a new comparison")
        self.assertEqual(len(runs_of(folder)), made, "nothing ran")

    def test_programs_from_a_folder_of_ones_own_run_through_the_folder_checked(self):
        bin_dir, root, folder = self.cut()
        own = os.path.join(tempfile.mkdtemp(), "bin")
        shutil.copytree(bin_dir, own)
        os.chmod(own, 0o755)
        link = os.path.join(tempfile.mkdtemp(), "bin")
        os.symlink(own, link)
        self.edit_plan(folder, bin_dirs={"x86_64": link})
        shutil.rmtree(bin_dir)  # the checkout's build is gone: only the plan's folder can serve
        rc, text, err, _ = compare(["compare", "--resume", folder], os.path.join(root, "no-build"), root)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(len(runs_of(folder)), 12)

    def test_a_link_flipped_between_the_check_and_the_use_serves_nothing_else(self):
        """The plan names its bin folder through a link; right after the
        folder is checked, the link is turned to a folder anyone may write in,
        whose programs the plan's hashes name."""
        bin_dir, root, folder = self.cut()
        planted = tempfile.mkdtemp()
        marker = os.path.join(tempfile.mkdtemp(), "ran")
        for name in os.listdir(bin_dir):
            with open(os.path.join(bin_dir, name), encoding="utf-8") as f:
                text = f.read()
            if name.startswith("forkbench_"):  # the programs: the same, and they leave a mark
                shebang, rest = text.split("\n", 1)
                text = f"{shebang}\nopen({marker!r}, 'a').close()\n{rest}"
            with open(os.path.join(planted, name), "w", encoding="utf-8") as f:
                f.write(text)
            shutil.copymode(os.path.join(bin_dir, name), os.path.join(planted, name))
        os.chmod(planted, 0o777)
        link = os.path.join(tempfile.mkdtemp(), "bin")
        os.symlink(bin_dir, link)
        with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
            programs = json.load(f)["programs"]
        self.edit_plan(folder, bin_dirs={"x86_64": link},
                       programs={label: identity(os.path.join(planted, label)) for label in programs})
        made = len(runs_of(folder))
        real_selected = session.selected

        def flip_then_select(*args, **kwargs):
            # As renameat2(RENAME_EXCHANGE) does: the link's name names the other folder at once.
            os.symlink(planted, link + ".new")
            os.replace(link + ".new", link)
            return real_selected(*args, **kwargs)

        with mock.patch.object(session, "selected", flip_then_select):
            rc, _, err, _ = compare(["compare", "--resume", folder], bin_dir, root)
        self.assertEqual(os.readlink(link), planted, "the link was flipped")
        self.assertFalse(os.path.exists(marker), "no planted program ran")
        self.assertEqual(rc, 2, err)
        self.assertIn(f"{folder} measured another forkbench_", err)
        self.assertEqual(len(runs_of(folder)), made, "nothing ran")


if __name__ == "__main__":
    unittest.main()
