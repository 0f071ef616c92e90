"""The documentation's command lines are the runner's: every ./forkbench,
cmake and ctest line of a shell block in the README and docs/ parses with the
runner's own argument parser and names presets that exist, and every link
between the pages leads somewhere."""

import ast
import glob
import json
import os
import re
import shlex
import unittest

from tools.runner import RunnerError
from tools.runner.args import parse
from tests.runner.fakes import REPO

PAGES = [os.path.join(REPO, "README.md")] + sorted(glob.glob(os.path.join(REPO, "docs", "*.md")))
# Commands that ./forkbench answers itself, taking no arguments.
PLAIN = ("build", "test", "help", "--help", "-h")
WRAPPERS = {"taskset": 2, "sudo": 0, "time": 0, "env": 0, "exec": 0, "do": 0, "then": 0}
with open(os.path.join(REPO, "CMakePresets.json"), encoding="utf-8") as f:
    _presets = json.load(f)
PRESETS = {kind: {p["name"] for p in _presets.get(kind, [])}
           for kind in ("configurePresets", "buildPresets", "testPresets")}


def shell_lines(text):
    """The logical lines of the ```sh blocks of a page (a line ending in a
    backslash goes on in the next), with their line numbers."""
    out, inside, pending = [], False, None
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not inside:
            inside = stripped == "```sh"
            continue
        if stripped == "```":
            inside = False
            continue
        if pending:
            number, line = pending[0], pending[1] + " " + stripped
        if line.endswith("\\"):
            pending = (number, line[:-1])
            continue
        pending = None
        out.append((number, line))
    return out


def commands(line):
    """Each simple command of a shell line, as its words: split at ;, &&, ||
    and |, a comment dropped."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words, out = [], []
    for token in lexer:
        if token in (";", "&&", "||", "|", "&"):
            out.append(words)
            words = []
        else:
            words.append(token)
    out.append(words)
    return [w for w in out if w]


def unwrapped(words):
    """The command without variable settings and wrappers (taskset -c 0-4 ./forkbench ...)."""
    while words:
        if re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
            words = words[1:]
        elif words[0] in WRAPPERS:
            words = words[1 + WRAPPERS[words[0]]:]
        else:
            break
    return words


def problem(words):
    """Why a command as the documentation gives it would not run, or None."""
    words = unwrapped(words)
    if not words:
        return None
    program, argv = words[0], words[1:]
    if any(w.startswith("[") for w in argv):
        return "a usage line, not a command: write the options as they are typed"
    if program == "./forkbench":
        if not argv or argv[0] in PLAIN:
            return None if len(argv) <= 1 else f"'{argv[0]}' takes no arguments"
        try:
            parse(argv)
        except RunnerError as e:
            return str(e)
        except SystemExit as e:  # --help
            return None if e.code == 0 else f"exit {e.code}"
        return None
    if program in ("cmake", "ctest"):
        for i, word in enumerate(argv):
            if word == "--preset" and i + 1 < len(argv):
                kind = ("testPresets" if program == "ctest" else
                        "buildPresets" if "--build" in argv else "configurePresets")
                if argv[i + 1] not in PRESETS[kind]:
                    return f"no {kind[:-7]} preset {argv[i + 1]!r}"
    return None


class DocumentedCommands(unittest.TestCase):
    def test_every_documented_command_parses(self):
        checked = 0
        for page in PAGES:
            with open(page, encoding="utf-8") as f:
                text = f.read()
            for number, line in shell_lines(text):
                for words in commands(line):
                    with self.subTest(page=os.path.relpath(page, REPO), line=number, command=" ".join(words)):
                        self.assertIsNone(problem(words))
                    checked += unwrapped(words)[:1] == ["./forkbench"]
        self.assertGreater(checked, 0, "the pages show ./forkbench commands")

    def test_the_check_refuses_what_would_not_run(self):
        cases = [
            ("./forkbench compare --no-such-option", "unrecognized"),
            ("./forkbench compare --runs none", "--runs"),
            ("taskset -c 0-4 ./forkbench scale --cpus-steps 1,2 --bugdet 5m", "unrecognized"),
            ("./forkbench across a b [--out DIR]", "usage line"),
            ("./forkbench test --fast", "takes no arguments"),
            ("cmake --preset nightly && cmake --build --preset nightly", "no configure preset"),
            ("ctest --preset release", "no test preset"),
        ]
        for line, why in cases:
            with self.subTest(line=line):
                found = [problem(words) for words in commands(line)]
                self.assertTrue(any(p and why in p for p in found), found)

    def test_a_comment_or_a_pipe_does_not_hide_a_command(self):
        self.assertEqual(commands("./forkbench compare --list | head -3   # the first three"),
                         [["./forkbench", "compare", "--list"], ["head", "-3"]])
        self.assertEqual(commands("./forkbench microbench --filter '/(spin|bts)'"),
                         [["./forkbench", "microbench", "--filter", "/(spin|bts)"]])


class Links(unittest.TestCase):
    def test_every_link_between_the_pages_leads_to_a_page_and_a_heading_there(self):
        def anchors(path):
            with open(path, encoding="utf-8") as f:
                headings = [l.lstrip("#").strip() for l in f if l.startswith("#") and " " in l]
            return {re.sub(r"[^a-z0-9 -]", "", h.lower()).replace(" ", "-") for h in headings}

        for page in PAGES:
            with open(page, encoding="utf-8") as f:
                text = f.read()
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                with self.subTest(page=os.path.relpath(page, REPO), link=target):
                    self.assertTrue(os.path.exists(resolved), f"{target}: no such file")
                    if anchor and resolved.endswith(".md"):
                        self.assertIn(anchor, anchors(resolved))


class RunnerMap(unittest.TestCase):
    """docs/developers.md names every module of the runner, and nothing that is not one."""

    def test_the_map_names_every_module_and_only_modules(self):
        with open(os.path.join(REPO, "docs", "developers.md"), encoding="utf-8") as f:
            text = f.read()
        section = text[text.index("## The runner, floor by floor"):]
        section = section[:section.find("\n## ", 1) if "\n## " in section[1:] else len(section)]
        named = set(re.findall(r"^\| `([a-z_/]+\.py)` \|", section, re.M))
        runner = os.path.join(REPO, "tools", "runner")

        def only_a_docstring(path):
            with open(path, encoding="utf-8") as f:
                body = ast.parse(f.read()).body
            return all(isinstance(n, ast.Expr) and isinstance(n.value, ast.Constant) for n in body)

        # A package's __init__.py that holds only its docstring is the package's, not a module.
        modules = {os.path.relpath(os.path.join(d, f), runner) for d, _, files in os.walk(runner) for f in files
                   if f.endswith(".py") and not (f == "__init__.py" and only_a_docstring(os.path.join(d, f)))}
        self.assertEqual(sorted(modules - named), [], "modules the map leaves out")
        self.assertEqual(sorted(named - modules), [], "rows of the map that are no module")


class OptionDefaults(unittest.TestCase):
    """The option table of compare says the defaults the runner holds."""

    def test_each_documented_default_is_the_runners(self):
        from tools.runner.options import DEFAULTS
        from tools.runner.measuring.passes import MIN_PASSES
        with open(os.path.join(REPO, "docs", "reading-a-comparison.md"), encoding="utf-8") as f:
            rows = {m.group(1): m.group(2) for m in re.finditer(r"^\| `(--[a-z-]+)[^`]*` \| (.*) \|$", f.read(), re.M)}
        expected = {"--budget": f"(default {DEFAULTS.budget / 60:g}m)", "--warmup": f"(default {DEFAULTS.warmup})",
                    "--timeout": f"(default {DEFAULTS.timeout:g})",
                    "--quiet-below": f"(default {100 * DEFAULTS.quiet_below:g};",
                    "--wait-limit": f"(default {DEFAULTS.wait_limit:g})",
                    "--runs": f"at least {MIN_PASSES})", "--arch": f"`{DEFAULTS.arch}` (default)",
                    "--until": f"(`{DEFAULTS.until}`, the default)"}
        for option, text in expected.items():
            with self.subTest(option=option):
                self.assertIn(option, rows, "the option has a row")
                self.assertIn(text, rows[option])


if __name__ == "__main__":
    unittest.main()
