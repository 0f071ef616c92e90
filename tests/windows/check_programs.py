"""The Windows programs, run under Wine as a user runs them: each prints its
2N + 1 lines in order and the time line, writes nothing to standard error,
exits 0, and is one console program that needs no DLL beside it.

Run as: python3 -m unittest tests.windows.check_programs, with
FORKBENCH_WINE naming Wine's launcher for the programs' word size,
FORKBENCH_WINDOWS_PROGRAMS their folder (with its deliverables.tsv), and
for RealMeals FORKBENCH_REAL_MEALS the programs to run with their real
meals (comma-separated), and FORKBENCH_SMALL_MEALS_COVERING ON where the
build made only each kind's covering three. FORKBENCH_OBJDUMP, when set, is the cross
objdump that reads the programs' imports."""

import concurrent.futures
import csv
import os
import re
import subprocess
import unittest

WINE = os.environ.get("FORKBENCH_WINE", "")
PROGRAMS = os.environ.get("FORKBENCH_WINDOWS_PROGRAMS", "")
REAL = tuple(p for p in os.environ.get("FORKBENCH_REAL_MEALS", "").split(",") if p)
OBJDUMP = os.environ.get("FORKBENCH_OBJDUMP", "")
# Whether the build made only each kind's covering three small-meal programs.
COVERING = os.environ.get("FORKBENCH_SMALL_MEALS_COVERING", "") == "ON"
PE_KIND = os.environ.get("FORKBENCH_PE_KIND", "")  # PE32 for 32-bit Windows, PE32+ for 64-bit
TIME_LINE = re.compile(r" time = -?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?")
PHILOSOPHER_LINE = re.compile(r"Thread ([1-9][0-9]*) (starting|ending)")
# What a program may import: libraries every Windows installation has.
SYSTEM_LIBRARIES = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}


def manifest(folder):
    with open(os.path.join(folder, "deliverables.tsv"), encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def run(path, timeout):
    return subprocess.run([WINE, path], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def problems(proc, philosophers):
    """What is wrong with a run, or an empty list."""
    found = []
    if proc.returncode != 0:
        found.append(f"exit status {proc.returncode}")
    if proc.stderr:
        found.append(f"standard error: {proc.stderr[:200]!r}")
    # The C runtime writes a text stream: each newline goes out as CR LF.
    text = proc.stdout.decode("ascii", "replace").replace("\r\n", "\n")
    if not text.endswith("\n"):
        found.append("the last line is cut")
    lines = text.splitlines()
    if len(lines) != 2 * philosophers + 1:
        return found + [f"{len(lines)} lines, expected {2 * philosophers + 1}"]
    if not TIME_LINE.fullmatch(lines[-1]):
        found.append(f"not a time line: {lines[-1]!r}")
    started, ended = {}, {}
    for i, line in enumerate(lines[:-1]):
        m = PHILOSOPHER_LINE.fullmatch(line)
        if not m or not 1 <= int(m.group(1)) <= philosophers:
            found.append(f"line {i + 1} is not a philosopher's: {line!r}")
            continue
        seen = started if m.group(2) == "starting" else ended
        if m.group(1) in seen:
            found.append(f"{line!r} twice")
        seen[m.group(1)] = i
    for n in map(str, range(1, philosophers + 1)):
        if n not in started or n not in ended:
            found.append(f"philosopher {n} is missing a line")
        elif started[n] > ended[n]:
            found.append(f"philosopher {n} ended before it started")
    return found


def imports(path):
    """The DLLs a program imports, lower-case."""
    text = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, check=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", text)}


def pe_kind(path):
    """'PE32' or 'PE32+', from the program's optional header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    offset = int.from_bytes(data[0x3C:0x40], "little")
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    magic = int.from_bytes(data[offset + 24:offset + 26], "little")
    subsystem = int.from_bytes(data[offset + 24 + 68:offset + 24 + 70], "little")
    return {0x10B: "PE32", 0x20B: "PE32+"}.get(magic), subsystem


@unittest.skipUnless(WINE and PROGRAMS, "FORKBENCH_WINE and FORKBENCH_WINDOWS_PROGRAMS name no build")
class SmallMeals(unittest.TestCase):
    def test_every_program_runs_whole_under_wine(self):
        rows = manifest(PROGRAMS)
        kinds = {}
        for r in rows:
            kinds.setdefault(r["lock_kind"], []).append(r)
        self.assertGreaterEqual(set(kinds), {"count", "bts", "cs", "std", "ticket", "mcs", "ttas", "futex"})
        if COVERING:
            # The covering three of every kind (tests/deliverables_test.cpp checks what they cover).
            self.assertEqual({k: len(built) for k, built in kinds.items()}, {k: 3 for k in kinds})
        else:
            self.assertEqual(sum(r["lock_role"] == "program" for r in rows), 35)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            outcomes = pool.map(lambda r: (r, run(os.path.join(PROGRAMS, r["name"] + ".exe"), 120)), rows)
            for row, proc in outcomes:
                with self.subTest(program=row["name"]):
                    self.assertEqual(problems(proc, int(row["philosopher_count"])), [])

    def test_every_program_is_one_console_program_of_its_word_size(self):
        rows = manifest(PROGRAMS)
        kinds = set()
        for row in rows:
            with self.subTest(program=row["name"]):
                path = os.path.join(PROGRAMS, row["name"] + ".exe")
                kind, subsystem = pe_kind(path)
                self.assertEqual(subsystem, 3, "a console program (IMAGE_SUBSYSTEM_WINDOWS_CUI)")
                kinds.add(kind)
                if OBJDUMP:
                    self.assertLessEqual(imports(path), SYSTEM_LIBRARIES, "only Windows's own libraries")
        self.assertEqual(kinds, {PE_KIND} if PE_KIND else {kinds and next(iter(kinds))})


@unittest.skipUnless(WINE and PROGRAMS and REAL, "FORKBENCH_REAL_MEALS names no program")
class RealMeals(unittest.TestCase):
    def test_real_dinners_run_whole_under_wine(self):
        rows = {r["name"]: r for r in manifest(PROGRAMS)}
        for name in REAL:
            with self.subTest(program=name):
                self.assertEqual(rows[name]["meal_count"], "9999999")
                proc = run(os.path.join(PROGRAMS, name + ".exe"), 600)
                self.assertEqual(problems(proc, int(rows[name]["philosopher_count"])), [])


if __name__ == "__main__":
    unittest.main()
