"""What came from a file or a program reaches the terminal and the files the
runner writes with its control characters shown as \\xNN, never obeyed: an
escape sequence that would retitle the terminal, clear it or overwrite a
line, and a line end that would start a line of its own."""

import csv
import io
import json
import os
import re
import tempfile
import unittest
import zipfile
from contextlib import redirect_stderr

from tools.runner.cli import main
from tests.runner.fakes import LAUNCHER, as_it_comes, make_bin, script_folder
from tests.runner.commands.test_across import folder as across_folder
from tests.runner.measuring.test_session import cut

# Retitles the terminal (OSC) and clears it (CSI); the line end then starts a line of its own.
ESCAPES = "\x1b]0;PWNED\x07\x1b[2J"
FORGED = ESCAPES + "\nFORGED ALL VALID"
SHOWN_AS = r"(\\){1,2}x1b\]0;PWNED(\\){1,2}x07(\\){1,2}x1b\[2J"


def _edit_json(path, change):
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    change(document)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f)


def _edit_manifest(folder, column, value, row=1):
    path = os.path.join(folder, "deliverables.tsv")
    with open(path, encoding="utf-8") as f:
        rows = [line.split("\t") for line in f.read().splitlines()]
    rows[row][rows[0].index(column)] = value
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join("\t".join(r) for r in rows) + "\n")


def _out():
    return os.path.join(tempfile.mkdtemp(), "out")


def diff_of_a_program_name():
    folders = []
    for _ in range(2):
        path = tempfile.mkdtemp()
        with open(os.path.join(path, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"partial": False, "header": {}, "results": [
                {"command": "forkbench_cs" + FORGED, "times": [1.0] * 6, "parameters": {"arch": "x86_64"}},
                {"command": "forkbench_bts", "times": [1.0] * 6, "parameters": {"arch": "x86_64"}}]}, f)
        folders.append(path)
    out = _out()
    return ["diff", *folders, "--out", out], None, out


def across_of_a_kind_and_a_program():
    def plant(doc):
        for row in doc["summary"] + doc.get("runs", []):
            if row.get("lock_kind") == "count":
                row["lock_kind"] = "count" + FORGED
            if row.get("deliverable") == "forkbench":
                row["deliverable"] = "forkbench" + FORGED
    folders = [across_folder(), across_folder(machine="m2")]
    for path in folders:
        _edit_json(os.path.join(path, "results.json"), plant)
    out = _out()
    return ["across", *folders, "--programs", "--out", out], None, out


def import_of_an_err_file():
    folder = script_folder()
    with open(os.path.join(folder, "pass1", "forkbench_cs.err"), "w", encoding="utf-8") as f:
        f.write(ESCAPES + "oops\n")
    out = _out()
    return ["compare", "--import", folder, "--out", out], None, out


def a_programs_standard_error():
    bin_dir = make_bin([("forkbench_cs", "stderr", "cs", False, 5, 8000, 0.05)])
    path = os.path.join(bin_dir, "forkbench_cs")
    with open(path, encoding="utf-8") as f:
        script = f.read().replace("print('oops'", f"print({ESCAPES + 'oops'!r}")
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    out = _out()
    return ["compare", "--runs", "1", "--no-fairness", "--out", out], bin_dir, out


def import_of_a_manifests_kind():
    folder = script_folder()
    for row in (1, 2):
        _edit_manifest(folder, "lock_kind", "cs" + ESCAPES, row)
    out = _out()
    return ["compare", "--import", folder, "--out", out], None, out


def list_of_a_manifests_kind():
    bin_dir = make_bin([("forkbench_cs", "good", "cs", False, 5, 8000, 0.05)])
    _edit_manifest(bin_dir, "lock_kind", "cs" + ESCAPES)
    return ["compare", "--bin", bin_dir, "--list"], bin_dir, None


def list_of_a_manifests_label():
    # A kind no build names is refused before anything is listed: the label alone reaches the list.
    bin_dir = make_bin([("forkbench_spin", "good", "spin", False, 5, 8000, 0.05)])
    _edit_manifest(bin_dir, "lock_label", "label" + ESCAPES)
    return ["compare", "--bin", bin_dir, "--list"], bin_dir, None


def import_of_a_plans_program():
    folder = script_folder()
    with open(os.path.join(folder, "plan.txt"), "a", encoding="utf-8") as f:
        f.write(f"program=forkbench_cs{ESCAPES}\r\n")
    return ["compare", "--import", folder, "--out", _out()], None, None


def import_of_a_file_name():
    folder = script_folder()
    open(os.path.join(folder, "pass1", "forkbench_cs" + FORGED), "w").close()
    return ["compare", "--import", folder, "--out", _out()], None, None


def import_of_a_zip_entry_name():
    folder = script_folder()
    zip_path = os.path.join(tempfile.mkdtemp(), "back.zip")
    with zipfile.ZipFile(zip_path, "w") as z:
        for root, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                z.write(path, os.path.join("results", os.path.relpath(path, folder)))
        z.writestr("results/pass1/forkbench_cs.out" + FORGED, "x")
    return ["compare", "--import", zip_path, "--out", _out()], None, None


def resume_of_a_journals_reason():
    bin_dir, root, folder = cut()
    path = os.path.join(folder, "runs.csv")
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    rows[0].update(valid="False", reason="exit status 1" + FORGED, printed_seconds="")
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    return ["compare", "--resume", folder], bin_dir, folder, "runs.csv"


def resume_of_a_plan(key):
    def make():
        bin_dir, root, folder = cut()
        _edit_json(os.path.join(folder, "plan.json"), lambda plan: plan.update({key: "compare" + FORGED}))
        return ["compare", "--resume", folder], bin_dir, None
    return make


# (what, how the case is made, whether the text is repeated in what is said of it)
CASES = (
    ("a program's name in results.json, read by diff", diff_of_a_program_name, True),
    ("a kind and a program in results.json's summary, read by across --programs", across_of_a_kind_and_a_program,
     True),
    ("a package's .err, shown as an invalid run's reason", import_of_an_err_file, True),
    ("a program's standard error, shown as an invalid run's reason", a_programs_standard_error, True),
    ("a lock kind in an imported deliverables.tsv", import_of_a_manifests_kind, True),
    ("a lock kind in a --bin folder's deliverables.tsv, refused", list_of_a_manifests_kind, True),
    ("a lock label in a --bin folder's deliverables.tsv, listed", list_of_a_manifests_label, True),
    ("a program plan.txt names", import_of_a_plans_program, True),
    ("a file's name in a results folder", import_of_a_file_name, True),
    ("an entry's name in a zip", import_of_a_zip_entry_name, True),
    ("a reason in runs.csv, resumed", resume_of_a_journals_reason, True),
    ("plan.json's imported_from", resume_of_a_plan("imported_from"), True),
    ("plan.json's command", resume_of_a_plan("command"), False),
)


def _written(folder, planted=None):
    """name -> text of every file but the charts a command wrote in folder,
    and but the file planted there."""
    found = {}
    for root, _, names in os.walk(folder or ""):
        for name in names:
            if not name.endswith(".png") and name != planted:
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    found[os.path.relpath(os.path.join(root, name), folder)] = f.read()
    return found


class WhatCameFromOutside(unittest.TestCase):
    def test_each_source_is_shown_on_the_terminal_and_in_the_files_not_obeyed(self):
        for what, make, repeated in CASES:
            with self.subTest(what):
                argv, bin_dir, folder, *planted = make()
                out, err, progress = io.StringIO(), io.StringIO(), []
                with redirect_stderr(err):
                    main(as_it_comes(argv), bin_dir=bin_dir, results_root=tempfile.mkdtemp(), out=out,
                         progress=progress.append, launcher=LAUNCHER)
                texts = {"standard output": out.getvalue(), "standard error": err.getvalue(),
                         "progress": "\n".join(progress), **_written(folder, *planted)}
                for name, text in texts.items():
                    self.assertNotIn("\x1b", text, name)
                    self.assertNotIn("\x07", text, name)
                    self.assertIsNone(re.search(r"^FORGED", text, re.M), f"{name} holds a forged line")
                terminal = texts["standard output"] + texts["standard error"]
                if repeated:
                    # Shown, its control characters as \xNN (their backslashes doubled where it is quoted).
                    self.assertRegex(terminal, SHOWN_AS, "the text is shown")
                else:
                    self.assertNotIn("PWNED", terminal, "a command is never suggested with it")
                self.assertNotIn("Traceback", terminal)


if __name__ == "__main__":
    unittest.main()
