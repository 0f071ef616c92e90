"""./forkbench compare --import: a folder the Windows package's script
wrote, read back and checked like runs made here; and the damaged folders a
user may bring back."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from tools.runner import RunnerError
from tools.runner.commands import import_zip
from tests.runner.fakes import (MACHINE, REPO, WATCHDOG, compare, load, output, report, runner_start_seconds,
                                script_folder)


def zipped(folder, top, leave_out=None):
    """A zip of folder's files under top/, as a user might bring it back."""
    zip_path = os.path.join(tempfile.mkdtemp(), "back.zip")
    with zipfile.ZipFile(zip_path, "w") as z:
        for root, _, files in os.walk(folder):
            for name in files:
                if name != leave_out:
                    path = os.path.join(root, name)
                    z.write(path, os.path.join(top, os.path.relpath(path, folder)))
    return zip_path


def imported(source, *more):
    out = os.path.join(tempfile.mkdtemp(), "imported")
    rc, text, err, _ = compare(["compare", "--import", source, "--out", out, *more], None)
    return rc, text, err, out


class Import(unittest.TestCase):
    def test_a_whole_folder_becomes_an_ordinary_result_folder(self):
        rc, text, err, out = imported(script_folder())
        self.assertEqual(rc, 0, text + err)
        doc = load(out)
        self.assertEqual({r["command"] for r in doc["results"]},
                         {"forkbench_cs (win32)", "forkbench_cs_nopad (win32)", "forkbench_bts (win32)",
                          "forkbench_bts_nopad (win32)"})
        self.assertTrue(all(len(r["times"]) == 2 for r in doc["results"]))
        header = doc["header"]
        self.assertEqual(header["measured_on"], "Windows 10.0.19045")
        self.assertEqual((header["cpu_model"], header["logical_processors"]), ("Some Processor @ 3.00GHz", 8))
        self.assertIn("padding vs none:", text)
        self.assertIn("bts vs cs", text.replace("cs vs bts", "bts vs cs"))
        run = doc["runs"][0]
        # Busy 4e7 of 8e7 units, the run's own 0.5 s (5e6 units) taken out.
        self.assertAlmostEqual(run["other_work_share"], (4e7 - 5e6) / 8e7, places=3)
        for name in ("runs.csv", "summary.csv", "results.md", "chart.png", "COMPLETE"):
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        # What Windows does not tell is said so, and more runs come from the script.
        self.assertNotIn("None", text)
        self.assertIn("processors busy with other work before the first run: not known", text)
        self.assertIn("run forkbench.cmd on that machine with more passes (at least 6 give an interval)", text)

    def test_a_zip_of_the_package_folder_imports_alike(self):
        zip_path = zipped(script_folder(), "forkbench-windows-x86/results")
        before = set(os.listdir(tempfile.gettempdir()))
        rc, text, err, out = imported(zip_path)
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(len(load(out)["results"]), 4)
        self.assertEqual(load(out)["header"]["imported_from"], zip_path)
        self.assertEqual({n for n in set(os.listdir(tempfile.gettempdir())) - before
                          if n.startswith("forkbench-import-")}, set(), "the unpacked copy is removed")

    def test_a_zip_and_its_folder_are_dated_alike_by_when_the_measurement_began(self):
        folder = script_folder(machine=MACHINE + "began_utc=2026-06-01 10:00:00 UTC\n")
        # The files' own times are those of the copy, which a zip does not keep.
        os.utime(os.path.join(folder, "machine.txt"), (1e9, 1e9))
        for source in (folder, zipped(folder, "results")):
            with self.subTest(source):
                rc, text, err, out = imported(source)
                self.assertEqual(rc, 0, text + err)
                self.assertEqual(load(out)["header"]["date"], "2026-06-01 10:00:00 UTC")

    def test_the_processors_the_script_had_are_those_its_header_names(self):
        machine = MACHINE + "allowed_processors=0-4\nallowed_count=5\n"
        rc, text, err, out = imported(script_folder(machine=machine))
        self.assertEqual(rc, 0, text + err)
        header = load(out)["header"]
        self.assertEqual((header["logical_processors"], header["processors_used"]), (8, 5))
        self.assertIn("processors this comparison may use: 0-4 (5)", text)

    def test_a_damaged_zip_is_named_in_its_refusal(self):
        zip_path = zipped(script_folder(), "results", leave_out="deliverables.tsv")
        rc, _, err, _ = imported(zip_path)
        self.assertEqual(rc, 2, err)
        self.assertIn(f"{zip_path}:/results holds no deliverables.tsv", err)
        self.assertNotIn("forkbench-import-", err)

    def test_diff_names_the_platform_as_a_machine_difference(self):
        _, _, _, one = imported(script_folder())
        other = script_folder()
        with open(os.path.join(other, "machine.txt"), "w", encoding="ascii") as f:
            f.write(MACHINE.replace("Windows 10.0.19045", "Windows 10.0.19045 under Wine 8.0"))
        _, _, _, two = imported(other)
        rc, text, err, _ = compare(["diff", one, two], None)
        self.assertIn("platform (measured on) differs: Windows 10.0.19045 -> Windows 10.0.19045 under Wine 8.0", text)

    def test_a_cut_folder_imports_what_was_made_and_says_so(self):
        folder = script_folder(skip={(2, "forkbench_bts"), (2, "forkbench_bts_nopad")})
        with open(os.path.join(folder, "pass2", "forkbench_bts.report.tmp"), "w", encoding="ascii") as f:
            f.write("status=0\nwall")  # the launcher was writing it when the window was closed
        rc, text, err, out = imported(folder)
        self.assertEqual(rc, 0, text + err)
        self.assertIn("2 planned runs were not made on the Windows machine", text)
        times = {r["command"]: len(r["times"]) for r in load(out)["results"]}
        self.assertEqual(times["forkbench_bts (win32)"], 1)

    def test_a_damaged_run_is_named_and_left_out(self):
        folder = script_folder()
        with open(os.path.join(folder, "pass1", "forkbench_cs.report"), "w", encoding="ascii") as f:
            f.write("status=0\n")
        rc, text, err, out = imported(folder)
        self.assertEqual(rc, 1, "an invalid run makes the command fail")
        self.assertIn("damaged: pass1/forkbench_cs: its report lacks", text)
        times = {r["command"]: len(r["times"]) for r in load(out)["results"]}
        self.assertEqual(times["forkbench_cs (win32)"], 1)

    def test_runs_are_checked_as_runs_made_here(self):
        folder = script_folder()
        with open(os.path.join(folder, "pass1", "forkbench_cs_nopad.report"), "w", encoding="ascii") as f:
            f.write(report(0.41, left=1))
        with open(os.path.join(folder, "pass2", "forkbench_cs_nopad.out"), "wb") as f:
            f.write(output(4, 0.4))
        rc, text, _, _ = imported(folder)
        self.assertEqual(rc, 1)
        self.assertIn("left a process running after it ended", text)
        self.assertIn("9 lines, expected 11", text)


class DamagedFolders(unittest.TestCase):
    def assert_refused(self, source, text):
        rc, _, err, _ = imported(source)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(text, err)

    def test_each_is_refused_in_one_line(self):
        foreign = script_folder()
        with open(os.path.join(foreign, "pass1", "notes.txt"), "w", encoding="ascii") as f:
            f.write("hello")
        missing = script_folder()
        with open(os.path.join(missing, "plan.txt"), "a", encoding="ascii") as f:
            f.write("program=forkbench_spin\r\n")
        stray = script_folder()
        os.makedirs(os.path.join(stray, "elsewhere"))
        escaping = os.path.join(tempfile.mkdtemp(), "evil.zip")
        with zipfile.ZipFile(escaping, "w") as z:
            z.writestr("../../outside.txt", "x")
        not_zip = os.path.join(tempfile.mkdtemp(), "back.zip")
        with open(not_zip, "w", encoding="ascii") as f:
            f.write("not a zip")
        no_plan = script_folder()
        os.remove(os.path.join(no_plan, "plan.txt"))
        for source, text in ((foreign, "holds pass1/notes.txt, which no planned run writes"),
                             (missing, "planned forkbench_spin, which its deliverables.tsv does not list"),
                             (stray, "holds elsewhere, which the script does not write"),
                             (escaping, "which would land outside the folder"),
                             (not_zip, "is not a zip file"),
                             (no_plan, "holds no comparison made by forkbench.cmd"),
                             ("/nonexistent/folder", "no such folder or zip file")):
            with self.subTest(text=text):
                self.assert_refused(source, text)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(os.path.dirname(escaping)), "outside.txt")))


class HostileFolders(unittest.TestCase):
    """A folder made to harm the reader: nothing outside it is read, nothing
    hangs or grows without bound, and what it claims is checked."""

    def test_links_and_special_files_inside_are_not_read(self):
        secret = os.path.join(tempfile.mkdtemp(), "secret")
        with open(secret, "w", encoding="ascii") as f:
            f.write("root:x:0:0:the secret line\n")
        for name, plant in (("forkbench_cs.err", lambda p: os.symlink(secret, p)),
                            ("forkbench_cs.out", lambda p: os.symlink(secret, p)),
                            ("forkbench_cs.report", lambda p: os.symlink("/dev/zero", p)),
                            ("forkbench_cs.out", os.mkfifo)):
            with self.subTest(name=name, plant=plant):
                folder = script_folder()
                path = os.path.join(folder, "pass1", name)
                os.remove(path)
                plant(path)
                # Thirty seconds, or a few runner starts' time on a machine so loaded that it is more.
                bounded = max(30.0, 3 * runner_start_seconds())
                start = time.monotonic()
                rc, text, err, out = imported(folder)
                self.assertLess(time.monotonic() - start, bounded, "nothing hangs")
                self.assertEqual(rc, 1, err)
                self.assertRegex(text, r"damaged: pass1/forkbench_cs: .*(is a link|is not a regular file)")
                for kept in ("results.md", "runs.csv", "results.json"):
                    with open(os.path.join(out, kept), encoding="utf-8") as f:
                        self.assertNotIn("the secret line", f.read(), kept)

    def test_figures_no_run_can_have_make_the_run_damaged(self):
        for field, value in (("wall_us", "9" * 401), ("wall_us", "-5"), ("flooded", "garbage"),
                             ("status", "abc"), ("timed_out", "maybe"), ("peak_kib", "1e400")):
            with self.subTest(field=field, value=value[:10]):
                folder = script_folder()
                path = os.path.join(folder, "pass1", "forkbench_cs.report")
                lines = [f"{field}={value}" if line.startswith(field + "=") else line
                         for line in report(0.41).splitlines()]
                with open(path, "w", encoding="ascii") as f:
                    f.write("\n".join(lines) + "\n")
                rc, text, err, _ = imported(folder)
                self.assertEqual(rc, 1, err)
                self.assertIn("damaged: pass1/forkbench_cs:", text)

    def test_a_folder_that_claims_too_much_is_refused_in_one_line_at_once(self):
        cases = []
        huge = script_folder()
        with open(os.path.join(huge, "plan.txt"), "w", encoding="ascii") as f:
            f.write("passes=100000000\r\nprogram=forkbench_cs\r\n")
        cases.append((huge, "passes 100000000 is outside what a run can have (from 1 to 10000)"))
        big = script_folder()
        with open(os.path.join(big, "machine.txt"), "ab") as f:
            f.truncate(200 * 1024 * 1024)  # sparse: large to read, nothing on disk
        cases.append((big, "machine.txt is larger than the 64 KiB"))
        for field, value, why in (("philosopher_count", "0", "philosopher_count 0 is outside"),
                                  ("meal_count", "-5", "meal_count -5 is outside")):
            folder = script_folder()
            manifest = os.path.join(folder, "deliverables.tsv")
            with open(manifest, encoding="ascii") as f:
                rows = [line.split("\t") for line in f.read().splitlines()]
            column = rows[0].index(field)
            rows[1][column] = value
            with open(manifest, "w", encoding="ascii") as f:
                f.write("\n".join("\t".join(r) for r in rows) + "\n")
            cases.append((folder, why))
        for source, why in cases:
            with self.subTest(why):
                # Twenty seconds, or a few runner starts' time on a machine so loaded that it is more.
                at_once = max(20.0, 3 * runner_start_seconds())
                start = time.monotonic()
                rc, _, err, _ = imported(source)
                self.assertLess(time.monotonic() - start, at_once)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)

    def test_a_zip_whose_folder_entry_is_a_file_or_a_link_is_refused_in_one_line(self):
        folder = script_folder()
        zip_path = os.path.join(tempfile.mkdtemp(), "back.zip")
        with zipfile.ZipFile(zip_path, "w") as z:
            link = zipfile.ZipInfo("results/pass1")
            link.external_attr = (0o120777 << 16)  # a symbolic link, as zip keeps one
            z.writestr(link, "/etc")
            for name in sorted(os.listdir(os.path.join(folder, "pass1"))):
                z.write(os.path.join(folder, "pass1", name), f"results/pass1/{name}")
        rc, _, err, _ = imported(zip_path)
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertNotIn("Traceback", err)

    def test_a_zip_that_unpacks_to_more_than_a_package_holds_stops_at_its_bound(self):
        mib = bytes(1024 * 1024)

        def bomb(sizes):
            """A zip of entries of zeros, deflated: sizes in MiB."""
            zip_path = os.path.join(tempfile.mkdtemp(), "bomb.zip")
            with zipfile.ZipFile(zip_path, "w", compression=zipfile.ZIP_DEFLATED) as z:
                for n, size in enumerate(sizes):
                    with z.open(f"results/pass1/forkbench_cs{n}.out", "w", force_zip64=True) as w:
                        for _ in range(size):
                            w.write(mib)
            return zip_path

        entry_bound = import_zip.MAX_ZIP_ENTRY_BYTES // len(mib)
        whole_bound = import_zip.MAX_ZIP_BYTES // len(mib)
        for what, sizes in (("one entry past what a program takes", [entry_bound + 48]),
                            ("entries that each fit, past the whole",
                             [entry_bound - 1] * (whole_bound // (entry_bound - 1) + 1))):
            with self.subTest(what):
                zip_path = bomb(sizes)
                self.assertLess(os.path.getsize(zip_path), 2 * 1024 * 1024, "a small zip")
                into = tempfile.mkdtemp()
                with self.assertRaises(RunnerError) as refused:
                    import_zip.unpack_within(zip_path, into)
                self.assertIn(f"{zip_path} unpacks to more than the script's folder can hold", str(refused.exception))
                written = sum(os.path.getsize(os.path.join(root, name))
                              for root, _, names in os.walk(into) for name in names)
                self.assertLessEqual(written, import_zip.MAX_ZIP_ENTRY_BYTES, "writing stopped at the bound")
                rc, _, err, _ = imported(zip_path)
                self.assertEqual(rc, 2, err)
                self.assertEqual(err.strip(), f"forkbench: {zip_path} unpacks to more than the script's folder can "
                                              "hold; import only a zip of the script's folder")

    def test_a_zip_of_a_million_entries_is_refused_before_its_directory_is_read(self):
        zip_path = os.path.join(tempfile.mkdtemp(), "many.zip")
        count = 1_000_000
        entry = struct.pack("<4s6H3I5H2I", b"PK\x01\x02", 20, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0) + b"a"
        with open(zip_path, "wb") as f:
            f.write(entry * count)
            directory = len(entry) * count
            end64 = f.tell()
            f.write(struct.pack("<4sQ2H2I4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, directory, 0))
            f.write(struct.pack("<4sIQI", b"PK\x06\x07", 0, end64, 1))
            f.write(struct.pack("<4s4H2IH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))
        out = os.path.join(tempfile.mkdtemp(), "imported")
        # The peak of this process's own memory (VmHWM, which begins anew at exec; getrusage's would hold
        # the forking test process's).
        driver = ("import re; from tools.runner.cli import main; "
                  f"rc = main(['compare', '--import', {zip_path!r}, '--out', {out!r}]); "
                  "print(rc, re.search(r'VmHWM:\\s*(\\d+)', open('/proc/self/status').read()).group(1))")
        proc = subprocess.run([sys.executable, "-c", driver], cwd=REPO, capture_output=True, text=True,
                              timeout=WATCHDOG)
        rc, peak_kib = proc.stdout.split()
        self.assertEqual(rc, "2", proc.stderr)
        self.assertIn(f"{zip_path} holds 1000000 entries, more than the script's folder can", proc.stderr)
        self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
        # Parsing its directory took over 600 MB; the runner alone takes well under 200.
        self.assertLess(int(peak_kib), 200 * 1024)
        with zipfile.ZipFile(zip_path) as z:  # a zip that Python reads whole, with time and memory
            self.assertEqual(len(z.infolist()), count)


if __name__ == "__main__":
    unittest.main()
