"""Checks one configuration of a Promela model with spin, exhaustively.

    check_model.py MODEL.pml [-D NAME[=VALUE]]... [--liveness] [--expect pass | --expect TEXT]

spin generates the verifier, the C compiler builds it, and pan searches every
state (no bit-state hashing). The check fails on a search that did not end
(depth or memory limit), and:
  --expect pass   on any error, or on a statement of the model that no state
                  reached (unless its line says `unreached-unless: NAME` or
                  `unreached-unless: NAME=VALUE` and that is not defined, or
                  `unreached:` with a reason);
  --expect TEXT   unless pan finds an error whose report contains TEXT, and
                  writes its trail (which is printed).
--liveness searches for non-progress cycles under weak fairness instead of
safety violations.
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPTH = 100000
MEMORY_MB = 4096  # a 2-processor machine has 24 GiB; suites run side by side


def fail(message):
    print(f"check_model: {message}")
    sys.exit(1)


def run(argv, cwd, **kw):
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True, **kw)


def unreached_lines(report, model_dir, defined):
    """Statements pan never reached whose lines carry no marker that allows it."""
    bad = []
    sources = {}
    for m in re.finditer(r"^\s+(\S+\.pml):(\d+), state \d+, \"(.*)\"$", report, re.M):
        name, line, text = m.group(1), int(m.group(2)), m.group(3)
        if text == "-end-":
            continue
        if name not in sources:
            with open(os.path.join(model_dir, name), encoding="utf-8") as f:
                sources[name] = f.read().splitlines()
        source = sources[name][line - 1] if line <= len(sources[name]) else ""
        if "unreached:" in source:
            continue
        allowed = re.search(r"unreached-unless: ([A-Z_]+(?:=\w+)?)", source)
        if allowed and allowed.group(1) not in defined:
            continue
        bad.append(f"{name}:{line}: {text}")
    return bad


def main():
    p = argparse.ArgumentParser()
    p.add_argument("model")
    p.add_argument("-D", dest="defines", action="append", default=[])
    p.add_argument("--liveness", action="store_true")
    p.add_argument("--expect", required=True)
    p.add_argument("--depth", type=int, default=DEPTH, help="pan's depth limit (default %(default)s)")
    args = p.parse_args()

    spin, cc = shutil.which("spin"), shutil.which("cc") or shutil.which("gcc")
    if not spin:
        fail("spin is not installed; install it with: sudo apt-get install -y spin")
    work = tempfile.mkdtemp(prefix="forkbench-model-")
    try:
        for name in os.listdir(HERE):
            if name.endswith(".pml"):
                shutil.copy(os.path.join(HERE, name), work)
        model = os.path.basename(args.model)
        defines = ["-D" + d for d in args.defines]
        defined = {d.split("=")[0] for d in args.defines} | set(args.defines)
        where = f"{model} {' '.join(defines)}{' (liveness)' if args.liveness else ''}"

        generated = run([spin, "-a", "-o3"] + defines + [model], work)  # unmerged: every statement listed
        if generated.returncode != 0:
            fail(f"spin could not read {where}:\n{generated.stdout}{generated.stderr}")
        mode = ["-DNP"] if args.liveness else ["-DSAFETY"]
        built = run([cc, "-w", "-O2", f"-DMEMLIM={MEMORY_MB}", "-o", "pan", "pan.c"] + mode, work)
        if built.returncode != 0:
            fail(f"the verifier of {where} does not compile:\n{built.stderr[-2000:]}")

        search = ["./pan", f"-m{args.depth}"] + (["-l", "-f"] if args.liveness else [])
        start = time.monotonic()
        searched = run(search, work)
        seconds = time.monotonic() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
        report = searched.stdout + searched.stderr

        stats = {k: re.search(pattern, report) for k, pattern in (
            ("states", r"(\d+) states, stored"), ("depth", r"depth reached (\d+)"),
            ("errors", r"errors: (\d+)"), ("memory", r"([\d.]+)\s+total actual memory usage"))}
        summary = ", ".join(f"{k} {m.group(1)}" for k, m in stats.items() if m and k != "memory")
        print(f"{where}: {summary}, memory {stats['memory'].group(1) if stats['memory'] else '?'} MB, "
              f"{seconds:.1f} s, peak {peak} MB")

        if "max search depth too small" in report:
            fail(f"{where}: the search reached its depth limit {args.depth}: not every state was visited")
        if "out of memory" in report or "memory limit" in report.lower():
            fail(f"{where}: the search ran out of memory ({MEMORY_MB} MB): not every state was visited")
        if stats["errors"] is None:
            fail(f"{where}: pan gave no verdict:\n{report[-3000:]}")
        errors = int(stats["errors"].group(1))

        if args.expect == "pass":
            if errors:
                trail = run([spin, "-t", "-p", "-g"] + defines + [model], work)
                fail(f"{where}: {errors} error(s):\n{report}\n{trail.stdout[-6000:]}")
            if "Search not completed" in report:
                fail(f"{where}: the search did not complete:\n{report}")
            # pan -d lists every state, but names the including file for the
            # lines of an included one, so states are matched by line alone.
            # An inline is expanded at every call: a line counts as reached
            # when any state on it was.
            listing = run(["./pan", "-d"], work).stdout
            all_states = {}
            for m in re.finditer(r"state\s+(\d+) -\(tr\s+\d+\)-> .*?\] \S+\.pml:(\d+) =>", listing):
                all_states.setdefault(m.group(2), set()).add(m.group(1))
            unreached = {}
            for m in re.finditer(r"^\s+\S+\.pml:(\d+), state (\d+), ", report, re.M):
                unreached.setdefault(m.group(1), set()).add(m.group(2))
            partly = {line for line, states in unreached.items() if all_states.get(line, set()) - states}
            bad = [b for b in unreached_lines(report, work, defined)
                   if b.split(": ", 1)[0].split(":")[1] not in partly]
            if bad:
                fail(f"{where}: statements no state reached:\n  " + "\n  ".join(bad))
            print(f"{where}: no violation; every statement reached")
            return
        if not errors:
            fail(f"{where}: the planted fault was not caught (expected: {args.expect})")
        if args.expect not in report:
            fail(f"{where}: an error, but not the one expected ({args.expect}):\n{report}")
        trails = [n for n in os.listdir(work) if n.endswith(".trail")]
        if not trails:
            fail(f"{where}: the error left no trail")
        trail = run([spin, "-t", "-p", "-g"] + defines + [model], work)
        steps = [l for l in trail.stdout.splitlines() if re.match(r"^\s*\d+:\s+proc", l)]
        print(f"{where}: caught as expected ({args.expect}); the trail, {len(steps)} steps, ends:")
        print("\n".join(steps[-25:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
