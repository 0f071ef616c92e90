"""The runner's shape where it shows to a user: its modules import one
another without a circle (each can be loaded, and tested, alone), and help
and the checks before set-up load none of the libraries that set-up installs."""

import ast
import os
import subprocess
import sys
import unittest

from tests.runner.fakes import REPO

RUNNER = os.path.join(REPO, "tools", "runner")
HEAVY = ("matplotlib", "numpy", "scipy", "statsmodels")


def imports():
    """module -> the runner's modules it imports, anywhere in it."""
    names = {f[:-3] for f in os.listdir(RUNNER) if f.endswith(".py")}
    graph = {}
    for name in names:
        with open(os.path.join(RUNNER, name + ".py"), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                found |= {node.module.split(".")[0]} if node.module else {a.name for a in node.names}
        graph[name] = found & (names - {"__init__", "__main__"})
    return graph


def circle(graph):
    """One import circle as a list of modules, or None."""
    state, path = {}, []

    def visit(n):
        state[n] = "open"
        path.append(n)
        for m in sorted(graph[n]):
            if state.get(m) == "open":
                return path[path.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        state[n] = "done"
        path.pop()
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


class Layout(unittest.TestCase):
    def test_no_import_circle(self):
        self.assertIsNone(circle(imports()))

    def test_the_circle_finder_finds_one(self):
        self.assertEqual(circle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertIsNone(circle({"a": {"b"}, "b": set(), "c": {"b"}}))

    def test_help_and_the_checks_before_set_up_load_no_library_set_up_installs(self):
        script = ("import contextlib, io, sys; from tools.runner.cli import main\n"
                  "for argv in (['preflight', 'compare', '--help'], ['preflight', 'compare', '--runs', '2'],\n"
                  "             ['packages', 'compare', '--arch', 'both'], ['preflight', 'diff', '--help']):\n"
                  "    with contextlib.redirect_stdout(io.StringIO()):\n"
                  "        main(argv)\n"
                  f"print(sorted({{m.split('.')[0] for m in sys.modules}} & {set(HEAVY)!r}))\n")
        proc = subprocess.run([sys.executable, "-c", script], cwd=REPO, capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.strip().splitlines()[-1], "[]")


if __name__ == "__main__":
    unittest.main()
