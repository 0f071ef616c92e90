"""What the compiler made of the meal loop, read from a built program's
disassembly: the uncontended path of a meal must not call anything, and the
bit-test-and-set kind must take its lock with one locked `bts`.

Run as: python3 -m unittest tests.codegen.check_meal_path, with
FORKBENCH_CODEGEN_BIN naming the folder of optimised programs and
FORKBENCH_CODEGEN_PROGRAMS the programs to read (comma-separated; the build
names some of every kind of its table's programs). For a cross build,
FORKBENCH_OBJDUMP names the target's objdump and FORKBENCH_CODEGEN_SUFFIX the
programs' suffix (.exe)."""

import os
import re
import subprocess
import unittest

BIN = os.environ.get("FORKBENCH_CODEGEN_BIN", "")
PROGRAMS = tuple(p for p in os.environ.get("FORKBENCH_CODEGEN_PROGRAMS", "").split(",") if p)
OBJDUMP = os.environ.get("FORKBENCH_OBJDUMP") or "objdump"
SUFFIX = os.environ.get("FORKBENCH_CODEGEN_SUFFIX", "")

_FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
_TRANSFER = re.compile(r"^(call|jmp)\w*\s+[0-9a-f]+ <(.+?)(\+0x[0-9a-f]+)?>$")
_INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(.*)$")

# Anything a meal does when nobody contends: these must all be inlined.
_HOT = re.compile(r"lock_pair|owning_lock|scoped_guard|bit_test_and_set|compare_and_swap|fetch_and_add|"
                  r"::seed\(|::(try_lock|timed_lock|lock|unlock)\(")
# The out-of-line halves of the lock operations, which only contention reaches.
_SLOW = re.compile(r"_slow\(|throw_lock_error|assertion_failed")


def disassemble(path):
    """function name (demangled, clone suffixes kept) -> list of instruction texts."""
    text = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", "-C", path + SUFFIX], check=True,
                          capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in text.splitlines():
        m = _FUNCTION.match(line)
        if m:
            current = functions.setdefault(m.group(1), [])
            continue
        m = _INSTRUCTION.match(line)
        if m and current is not None:
            current.append(m.group(1).strip())
    return functions


def calls_from(functions, root):
    """The direct call targets reachable from root, following calls (and tail
    calls, or jumps into split-off cold parts) into our own code but not into
    slow paths or libraries. -> {caller: {callee}}"""
    seen, edges, todo = set(), {}, [root]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for ins in functions.get(name, []):
            m = _TRANSFER.match(ins)
            if not m or m.group(2) == name:
                continue
            callee = m.group(2)
            if m.group(1) == "call":
                edges.setdefault(name, set()).add(callee)
            if callee.startswith(("forkbench::", "unsigned int forkbench::")) and not _SLOW.search(callee):
                todo.append(callee)
    return edges


def philosopher_of(functions):
    roots = [n for n in functions if n.startswith("forkbench::philosopher(")]
    if len(roots) != 1:
        raise AssertionError(f"expected one philosopher function, found {roots}")
    return roots[0]


@unittest.skipUnless(BIN and PROGRAMS, "FORKBENCH_CODEGEN_BIN and _PROGRAMS name no build")
class MealPath(unittest.TestCase):
    def test_no_fast_path_operation_is_called(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                functions = disassemble(os.path.join(BIN, program))
                root = philosopher_of(functions)
                edges = calls_from(functions, root)
                hot = sorted({f"{caller} -> {callee}" for caller, callees in edges.items() for callee in callees
                              if _HOT.search(callee) and not _SLOW.search(callee)})
                self.assertEqual(hot, [], "not inlined into the meal loop")
                # A kind with an out-of-line contended path (a lock word's
                # timed_lock_slow) must reach it by a call, not have it inlined.
                if any("timed_lock_slow" in name for name in functions):
                    slow = {callee for callees in edges.values() for callee in callees if _SLOW.search(callee)}
                    self.assertTrue(any("timed_lock_slow" in s for s in slow),
                                    f"the contended path should be an out-of-line call; calls: {edges}")

    def test_bts_takes_bit_31_with_one_locked_bts(self):
        program = "forkbench_bts_nopad"
        self.assertIn(program, PROGRAMS, "the build names the programs it makes for this check")
        functions = disassemble(os.path.join(BIN, program))
        root = philosopher_of(functions)
        body = [ins for name in calls_from(functions, root).keys() | {root} for ins in functions[name]]
        bit31 = [ins for ins in body if re.match(r"lock btsl? +\$0x1f,", ins)]
        self.assertGreaterEqual(len(bit31), 3, "lock_pair's lock and try_lock, and the console lock")
        everywhere = [ins for instructions in functions.values() for ins in instructions]
        self.assertTrue(any(re.match(r"lock btsl? +\$0x1e,", ins) for ins in everywhere),
                        "unlock claims the right to signal with a locked bts of bit 30")


if __name__ == "__main__":
    unittest.main()
