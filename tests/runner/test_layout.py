"""The runner's shape where it shows to a user: its modules import one
another without a circle (each can be loaded, and tested, alone), neither it
nor bench/ imports the tests, and help and the checks before set-up load none
of the libraries that set-up installs; and every test module of it is one that
CTest runs."""

import ast
import os
import subprocess
import sys
import tempfile
import unittest

from tests.runner.fakes import REPO, WATCHDOG

RUNNER = os.path.join(REPO, "tools", "runner")
TESTS = os.path.join(REPO, "tests", "runner")
HEAVY = ("matplotlib", "numpy", "scipy", "statsmodels")

# The runner's floors, lowest first: a module imports from its own floor or
# from one below, never from one above. A floor is a list of modules and
# packages, named from tools.runner ("" is the package's own __init__).
FLOORS = (
    ("what every floor shares", ("", "terminal", "read_back", "units", "stop", "files", "install")),
    ("the programs", ("programs",)),
    ("the settings", ("options", "option_values", "args", "context")),
    ("the figures", ("analysis",)),
    ("the runs", ("measuring",)),
    ("the answer", ("reporting",)),
    ("the commands", ("commands", "fleet")),
    ("the entry", ("cli", "preflight", "__main__")),
)


def modules():
    """Every module of the runner: dotted name below tools.runner -> its file."""
    found = {}
    for folder, _, files in os.walk(RUNNER):
        package = os.path.relpath(folder, RUNNER).replace(os.sep, ".").strip(".")
        for f in files:
            if f.endswith(".py"):
                leaf = "" if f == "__init__.py" else f[:-3]
                found[".".join(p for p in (package, leaf) if p)] = os.path.join(folder, f)
    return found


def imports(found=None):
    """module -> the runner's modules it imports, anywhere in it."""
    found = found or modules()
    graph = {}
    for name, path in found.items():
        package = name.split(".") if path.endswith("__init__.py") else name.split(".")[:-1]
        package = [p for p in package if p]
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        edges = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level:
                base = package[:len(package) - (node.level - 1)]
                target = ".".join(base + (node.module.split(".") if node.module else []))
                for a in node.names:
                    sub = ".".join(p for p in (target, a.name) if p)
                    edges.add(sub if sub in found else target)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                named = [node.module] if isinstance(node, ast.ImportFrom) else [a.name for a in node.names]
                for n in named:
                    if n and n.startswith("tools.runner"):
                        edges.add(n[len("tools.runner."):] if n != "tools.runner" else "")
        graph[name] = (edges & set(found)) - {name}
    return graph


def absolute_imports(path):
    """The modules a file imports by their full name."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    named = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            named.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and not node.level and node.module:
            named.add(node.module)
    return named


def floor_of(module):
    """The floor's number of a module, by its longest named prefix."""
    best = None
    for number, (_, members) in enumerate(FLOORS):
        for m in members:
            if module == m or (m and module.startswith(m + ".")):
                if best is None or len(m) > best[1]:
                    best = (number, len(m))
    return None if best is None else best[0]


def upward(graph):
    """Every import from a floor to one above it, as (module, module)."""
    return sorted((a, b) for a, targets in graph.items() for b in targets if floor_of(b) > floor_of(a))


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

    def test_every_module_stands_on_a_floor(self):
        self.assertEqual([m for m in modules() if floor_of(m) is None], [])

    def test_no_import_runs_up_a_floor(self):
        self.assertEqual(upward(imports()), [])

    def test_a_view_knows_no_file_or_format_and_the_page_no_other_format(self):
        # A view is what a command computed (its charts drawn on demand); a format reads views, not another format.
        may = {"reporting.views": ("reporting.views", "reporting.advice", "reporting.words", "reporting.chart",
                                   "reporting.forest"),
               "reporting.page": ("reporting.views", "reporting.words", "reporting.chart")}
        graph = imports()
        for prefix, allowed in may.items():
            for module in sorted(m for m in graph if m == prefix or m.startswith(prefix + ".")):
                with self.subTest(module):
                    self.assertEqual(sorted(t for t in graph[module] if t.split(".")[0] == "reporting"
                                            and not any(t == a or t.startswith(a + ".") for a in allowed)), [])

    def test_the_walk_finds_an_import_up_a_floor_and_one_through_a_package(self):
        found = {"": os.path.join(RUNNER, "__init__.py"), "terminal": os.path.join(RUNNER, "terminal.py"),
                 "measuring.check": os.path.join(RUNNER, "measuring", "check.py"),
                 "measuring.journal": os.path.join(RUNNER, "measuring", "journal.py")}
        # from .. import RunnerError; from ..terminal import visible; from .check import plausible_time
        self.assertEqual(imports(found)["measuring.journal"], {"", "terminal", "measuring.check"})
        self.assertEqual(upward({"measuring.x": {"reporting.report"}, "reporting.report": {"measuring.x"}}),
                         [("measuring.x", "reporting.report")])

    def test_the_circle_finder_finds_one(self):
        self.assertEqual(circle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertIsNone(circle({"a": {"b"}, "b": set(), "c": {"b"}}))

    def test_the_runner_and_the_benchmarks_import_nothing_of_the_tests(self):
        # The simulation stands on the runner, for the tests and bench/ alike: the runner never imports it.
        bench = os.path.join(REPO, "bench")
        found = {f"runner:{name}": path for name, path in modules().items()}
        found.update({f"bench:{f}": os.path.join(bench, f) for f in os.listdir(bench) if f.endswith(".py")})
        wrong = []
        for name, path in sorted(found.items()):
            banned = ("tests", "tools.simulation") if name.startswith("runner:") else ("tests",)
            wrong += [(name, target) for target in absolute_imports(path)
                      if any(target == b or target.startswith(b + ".") for b in banned)]
        self.assertEqual(wrong, [])

    def test_help_and_the_checks_before_set_up_load_no_library_set_up_installs(self):
        script = ("import contextlib, io, sys; from tools.runner.cli import main\n"
                  "for argv in (['preflight', 'compare', '--help'], ['preflight', 'compare', '--runs', '2'],\n"
                  "             ['packages', 'compare', '--arch', 'both'], ['preflight', 'diff', '--help'],\n"
                  "             ['entry', 'compare', '--help'], ['entry', 'compare', '--runs', 'x'],\n"
                  "             ['entry', 'test', '-h']):\n"
                  "    with contextlib.redirect_stdout(io.StringIO()):\n"
                  "        main(argv)\n"
                  f"print(sorted({{m.split('.')[0] for m in sys.modules}} & {set(HEAVY)!r}))\n")
        proc = subprocess.run([sys.executable, "-c", script], cwd=REPO, capture_output=True, text=True,
                              timeout=WATCHDOG)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.strip().splitlines()[-1], "[]")


def unrun(root=TESTS):
    """The test modules below root that CTest would never run: it makes an
    entry of root/test_*.py and root/<package>/test_*.py alone
    (tests/CMakeLists.txt), and unittest imports the second only from a
    package (a folder with its __init__.py)."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        depth = 0 if folder == root else os.path.relpath(folder, root).count(os.sep) + 1
        package = os.path.isfile(os.path.join(folder, "__init__.py"))
        found += [os.path.relpath(os.path.join(folder, f), root) for f in files
                  if f.startswith("test_") and f.endswith(".py") and (depth > 1 or not package)]
    return sorted(found)


class TestModules(unittest.TestCase):
    def test_every_test_module_is_one_ctest_runs(self):
        self.assertEqual(unrun(), [])

    def test_a_module_too_deep_or_outside_a_package_is_found(self):
        root = tempfile.mkdtemp()
        for path in ("__init__.py", "test_top.py", "fleet/__init__.py", "fleet/test_kept.py", "loose/test_lost.py",
                     "fleet/deep/__init__.py", "fleet/deep/test_deep.py", "fleet/helpers.py"):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            open(os.path.join(root, path), "w").close()
        self.assertEqual(unrun(root), [os.path.join("fleet", "deep", "test_deep.py"),
                                       os.path.join("loose", "test_lost.py")])


if __name__ == "__main__":
    unittest.main()
