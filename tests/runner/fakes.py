"""Small fake deliverables, written by the tests into a folder of their own."""

import os
import stat
import sys
import tempfile

PYTHON = sys.executable

GOOD = """
n = {count}
for i in range(1, n + 1):
    print("Thread", i, "starting")
for i in range(1, n + 1):
    print("Thread", i, "ending")
print(" time = {seconds}")
"""

SCRIPTS = {
    "good": GOOD,
    "missing_line": """
n = {count}
for i in range(1, n + 1):
    print("Thread", i, "starting")
for i in range(1, n):
    print("Thread", i, "ending")
print(" time = {seconds}")
""",
    "stderr": GOOD + "\nimport sys\nprint('oops', file=sys.stderr)\n",
    "crash": "import os, signal\nprint('Thread 1 starting', flush=True)\nos.kill(os.getpid(), signal.SIGSEGV)\n",
    "hang": "import time\nprint('Thread 1 starting', flush=True)\ntime.sleep(600)\n",
    "busy": GOOD + "\nx = 0\nfor i in range(300000):\n    x += i\n",
}


def make_bin(entries):
    """entries: (name, script key, lock_kind, yield, count, padding, seconds).
    Returns the folder, with a manifest like the build's."""
    folder = tempfile.mkdtemp(prefix="forkbench-fake-")
    lines = ["name\tlock_kind\tyield_between_attempts\tphilosopher_count\tchopstick_padding\tmeal_count"]
    for name, key, kind, yields, count, padding, seconds in entries:
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!{PYTHON}\n" + SCRIPTS[key].format(count=count, seconds=seconds))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        lines.append(f"{name}\t{kind}\t{'on' if yields else 'off'}\t{count}\t{padding}\t100")
    with open(os.path.join(folder, "deliverables.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return folder
