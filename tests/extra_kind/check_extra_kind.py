"""A user's own lock kind, added as the documentation says: its example
header, saved outside this folder, named by FORKBENCH_EXTRA_LOCK_KINDS in a
fresh build. Its 12 programs must be built and run, the lock-contract and
dinner suites must cover and pass it, the runner must list it, and nothing
tracked here may change. A class that misses the contract must stop the
configuration with the contract's words.

Run as: python3 -m unittest tests.extra_kind.check_extra_kind, with
FORKBENCH_CXX naming the compiler (the test preset's)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CXX = os.environ.get("FORKBENCH_CXX", "g++")
JOBS = str(os.cpu_count() or 2)


def documented_header():
    """The first C++ block of the page "Your own lock"."""
    with open(os.path.join(REPO, "docs", "your-own-lock.md"), encoding="utf-8") as f:
        return re.search(r"```cpp\n(.*?)```", f.read(), re.S).group(1)


def configure(source_dir, build_dir, kinds):
    return subprocess.run(["cmake", "-S", source_dir, "-B", build_dir, "-G", "Ninja",
                           f"-DCMAKE_CXX_COMPILER={CXX}", "-DCMAKE_BUILD_TYPE=Release",
                           "-DFORKBENCH_BUILD_TESTS=ON", f"-DFORKBENCH_EXTRA_LOCK_KINDS={kinds}"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)


def tracked_changes():
    proc = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"],
                          capture_output=True, text=True)
    return proc.stdout if proc.returncode == 0 else None


def rows(manifest):
    with open(manifest, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


class ExtraKind(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.before = tracked_changes()
        cls.outside = tempfile.mkdtemp(prefix="forkbench-outside-")
        cls.addClassCleanup(shutil.rmtree, cls.outside, True)
        cls.header = os.path.join(cls.outside, "locks", "spin_mutex.hpp")
        os.makedirs(os.path.dirname(cls.header))
        with open(cls.header, "w", encoding="utf-8") as f:
            f.write(documented_header())
        cls.build = os.path.join(cls.outside, "build")
        cls.configured = configure(REPO, cls.build, f"spin={cls.header}:outside::spin_mutex")
        if cls.configured.returncode != 0:
            return
        cls.spin = [r["name"] for r in rows(os.path.join(cls.build, "small_meals", "deliverables.tsv"))
                    if r["lock_kind"] == "spin"]
        cls.built = subprocess.run(["cmake", "--build", cls.build, "-j", JOBS, "--", "lock_contract_test",
                                    "dine_test"] + [f"small_meals_{n}" for n in cls.spin],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def setUp(self):
        self.assertEqual(self.configured.returncode, 0, self.configured.stdout[-3000:] + self.configured.stderr)

    def test_its_twelve_programs_are_in_the_manifest_under_its_name(self):
        for folder in ("bin", "small_meals"):
            spin = [r for r in rows(os.path.join(self.build, folder, "deliverables.tsv")) if r["lock_kind"] == "spin"]
            self.assertEqual(len(spin), 12, folder)
            self.assertEqual({r["lock_role"] for r in spin}, {"extra"})
            self.assertEqual({r["lock_label"] for r in spin}, {"outside::spin_mutex"})
            self.assertIn("forkbench_spin", {r["name"] for r in spin}, "its all-default program is delivered")
            self.assertIn("forkbench_spin_yield32_nopad", {r["name"] for r in spin})
            self.assertEqual(sum(r["lock_role"] == "program" for r in rows(
                os.path.join(self.build, folder, "deliverables.tsv"))), 35, "the 35 are unchanged")

    def test_its_programs_run_as_the_others_do(self):
        self.assertEqual(self.built.returncode, 0, self.built.stdout[-3000:] + self.built.stderr[-2000:])
        for name in self.spin:
            with self.subTest(program=name):
                row = next(r for r in rows(os.path.join(self.build, "small_meals", "deliverables.tsv"))
                           if r["name"] == name)
                proc = subprocess.run([os.path.join(self.build, "small_meals", name)], capture_output=True,
                                      text=True, timeout=120, stdin=subprocess.DEVNULL)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                lines = proc.stdout.splitlines()
                count = int(row["philosopher_count"])
                self.assertEqual(len(lines), 2 * count + 1)
                self.assertEqual(sorted(lines[:-1]), sorted([f"Thread {n} starting" for n in range(1, count + 1)]
                                                            + [f"Thread {n} ending" for n in range(1, count + 1)]))
                self.assertRegex(lines[-1], r"^ time = [0-9.e+-]+$")

    def test_the_contract_and_dinner_suites_cover_and_pass_it(self):
        self.assertEqual(self.built.returncode, 0, self.built.stdout[-3000:] + self.built.stderr[-2000:])
        for suite in ("lock_contract_test", "dine_test"):
            with self.subTest(suite=suite):
                program = os.path.join(self.build, "tests", suite)
                listed = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True).stdout
                # The kind's cases are those of the type list's entry for spin_kind.
                entry = re.search(r"^((?:LockContract|Dinner)/\d+)\.\s+# TypeParam = forkbench::lock_kinds::spin_kind$",
                                  listed, re.M)
                self.assertIsNotNone(entry, listed)
                proc = subprocess.run([program], capture_output=True, text=True, timeout=600)
                self.assertEqual(proc.returncode, 0, proc.stdout[-3000:])
                self.assertIn(f"[       OK ] {entry.group(1)}.", proc.stdout)

    def test_the_runner_lists_it(self):
        proc = subprocess.run([sys.executable, "-m", "tools.runner", "compare", "--list", "--bin",
                               os.path.join(self.build, "bin")], cwd=REPO, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listed = [line.split()[0] for line in proc.stdout.splitlines()]
        self.assertEqual(len(listed), 47, proc.stdout)
        self.assertEqual(listed[-12:], [r["name"] for r in rows(os.path.join(self.build, "bin", "deliverables.tsv"))
                                        if r["lock_kind"] == "spin"])
        self.assertIn("your kind: outside::spin_mutex", proc.stdout)

    def test_nothing_tracked_changed(self):
        if self.before is None:
            self.skipTest("not a git checkout")
        self.assertEqual(tracked_changes(), self.before)


class RefusedKinds(unittest.TestCase):
    """Configurations that must stop before anything is built, and say why."""

    CASES = (
        ("try_lock returns nothing", "void try_lock() {}",
         "does not meet the lock contract: the lock contract: try_lock() never blocks and returns bool"),
        ("a copyable class", "bool try_lock() { return true; }",
         "does not meet the lock contract: the lock contract: a mutex is neither copied nor moved"),
    )

    def write(self, folder, name, body, copyable):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#pragma once\nnamespace outside {\nstruct bad_mutex {\n"
                    + ("" if copyable else "    bad_mutex() = default;\n    bad_mutex(bad_mutex const&) = delete;\n")
                    + f"    void lock() {{}}\n    {body}\n    void unlock() {{}}\n}};\n}}\n")
        return path

    def test_a_class_that_misses_the_contract_stops_the_configuration(self):
        folder = tempfile.mkdtemp(prefix="forkbench-outside-")
        self.addCleanup(shutil.rmtree, folder, True)
        for (what, body, message), copyable in zip(self.CASES, (False, True)):
            with self.subTest(what):
                header = self.write(folder, f"bad_{copyable}.hpp", body, copyable)
                proc = configure(REPO, os.path.join(folder, f"build_{copyable}"), f"bad={header}:outside::bad_mutex")
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(message, " ".join(proc.stderr.split()))
                self.assertIn("lock kind 'bad'", proc.stderr)

    def test_bad_values_are_refused_with_what_to_write(self):
        folder = tempfile.mkdtemp(prefix="forkbench-outside-")
        self.addCleanup(shutil.rmtree, folder, True)
        header = self.write(folder, "fine.hpp", "bool try_lock() { return true; }", False)
        for kinds, message in ((f"{header}:outside::bad_mutex", "is not NAME=HEADER:CLASS"),
                               (f"bts={header}:outside::bad_mutex", "'bts' is named twice"),
                               (f"yield={header}:outside::bad_mutex", "two programs would be named forkbench_yield"),
                               (f"Spin={header}:outside::bad_mutex", "lower-case letters and digits"),
                               ("spin=/nonexistent/spin.hpp:outside::bad_mutex", "no header file /nonexistent/spin.hpp"),
                               (f"spin={header}:outside::bad mutex", "is not a class name")):
            with self.subTest(kinds):
                proc = configure(REPO, os.path.join(folder, "build"), kinds)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(message, " ".join(proc.stderr.split()))
                # The setting stays in the build folder: the refusal says how to take it out.
                self.assertIn("take your kinds out with -DFORKBENCH_EXTRA_LOCK_KINDS=", " ".join(proc.stderr.split()))


if __name__ == "__main__":
    unittest.main()
