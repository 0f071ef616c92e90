"""./forkbench compare --until effects, end to end, on fake programs of known
truth: what its effects' intervals cover, what it calls a null, how often a
settled verdict is the truth's, and how many passes it makes.

Each replicate draws the 35 programs' true times and each pass's runs from
the model the tests' simulation uses (tools/simulation/model.py: this
machine's noise, the passes' shifts that a setting's programs share, the
effects of the real sizes), writes each program as a fake that prints its
drawn time of the pass, and runs the real runner on them, the journal, the
report and results.json included. Seeded: the same seed draws the same
programs and runs. A benchmark, run by hand, not a test:

    /usr/bin/python3 bench/effects_known_truth.py --replicates 20

Its figures are printed as a table; docs/reading-a-comparison.md quotes them."""

import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

from tools.simulation.programs import LINES, MANIFEST_HEAD  # noqa: E402
from tools.simulation.model import Model  # noqa: E402

MEALS = 100          # meals a philosopher, as the fakes' manifest says
MOST_PASSES = 60     # runs drawn for each program; a comparison that makes more reuses the last
SLEEP = 0.005        # each fake's own time, so that runs take some

FAKE = """import json, os, time
here = os.path.abspath(__file__)
with open(here + ".runs", "a") as f:
    f.write("x")
k = os.path.getsize(here + ".runs")
with open(here + ".times") as f:
    times = json.load(f)
t = times[min(k, len(times)) - 1]
time.sleep({sleep})
""" + LINES + 'print(" time = %.12f" % t)\n'


def name_of(kind, yields, count, pad):
    return ("forkbench" + ("" if kind == "count" else "_" + kind) + ("_yield" if yields else "")
            + ("" if count == 5 else str(count)) + ("" if pad else "_nopad"))


def write_programs(folder, times, timed, launcher):
    """The fakes of one replicate, their manifest and the launcher; name -> settings."""
    names, lines = {}, [MANIFEST_HEAD]
    for settings in times:
        kind, yields, count, pad, _ = settings
        name = name_of(kind, yields, count, pad)
        names[name] = settings
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!{sys.executable}\n" + FAKE.format(sleep=SLEEP, count=count))
        os.chmod(path, 0o755)
        # The printed seconds of each pass, from the drawn ns per meal.
        with open(path + ".times", "w", encoding="utf-8") as f:
            json.dump([timed[settings][p] * MEALS * count / 1e9 for p in sorted(timed[settings])], f)
        lines.append(f"{name}\t{kind}\t{'on' if yields else 'off'}\t{count}\t{pad}\t{MEALS}\tprogram\t{kind} label\t1.0")
    with open(os.path.join(folder, "deliverables.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    shutil.copy(launcher, os.path.join(folder, os.path.basename(launcher)))
    return names


def replicate(seed, budget, launcher, work):
    """(each effect's record from results.json with its truth, passes made, seconds)."""
    rng = random.Random(seed)
    model = Model()
    times, noise = model.truth(rng)
    timed = model.runs(rng, times, noise, MOST_PASSES)
    bin_dir = tempfile.mkdtemp(dir=work)
    names = write_programs(bin_dir, times, timed, launcher)
    out = os.path.join(work, f"comparison-{seed}")
    env = dict(os.environ, FORKBENCH_LOCK_DIR=tempfile.mkdtemp(dir=work))
    started = time.monotonic()
    proc = subprocess.run([os.path.join(REPO, "forkbench"), "compare", "--bin", bin_dir, "--no-build", "--until",
                           "effects", "--budget", budget, "--no-fairness", "--as-it-comes", "--out", out],
                          capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=3600)
    took = time.monotonic() - started
    if proc.returncode not in (0, 1):
        raise SystemExit(f"replicate {seed}: compare ended with {proc.returncode}: {proc.stderr.strip()[-300:]}")
    with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
        doc = json.load(f)
    passes = max(r["pass"] for r in doc["runs"])
    found = []
    for e in doc["effects"]:
        pairs = [(names[p["program"]], names[p["against"]]) for p in e["each_pair"]
                 if p["program"] in names and p["against"] in names]
        if pairs:
            truth = sum(times[a] - times[b] for a, b in pairs) / len(pairs)
            found.append((e, truth))
    shutil.rmtree(bin_dir, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)
    return found, passes, took


def truthful(effect, truth, margin):
    """Whether a settled effect's verdict says what the truth is."""
    if effect["verdict_kind"] == "same":
        return abs(truth) <= math.log(1 + margin)
    if effect["verdict_side"] == "faster":
        return truth < 0
    if effect["verdict_side"] == "slower":
        return truth > 0
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--replicates", type=int, default=20)
    p.add_argument("--seed", type=int, default=9000)
    p.add_argument("--budget", default="1m", help="each comparison's --budget (default 1m: about 13 passes of these "
                                                  "fakes, as 15 minutes are of the real programs)")
    args = p.parse_args()
    launcher = os.path.join(REPO, "build", "release", "bin", "run_measured")
    if not os.path.exists(launcher):
        raise SystemExit(f"no launcher at {launcher}: run ./forkbench compare once first, which builds it")
    work = tempfile.mkdtemp(prefix="forkbench-known-truth-")
    rows, passes, seconds = {}, [], []
    try:
        for r in range(args.replicates):
            found, made, took = replicate(args.seed + r, args.budget, launcher, work)
            passes.append(made)
            seconds.append(took)
            for e, truth in found:
                rows.setdefault(e["name"], []).append((e, truth))
            print(f"replicate {r + 1}/{args.replicates}: {made} passes, {took:.0f} s", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.replicates} comparisons (--until effects --budget {args.budget}), seed {args.seed}: passes "
          f"median {statistics.median(passes)}, {min(passes)}-{max(passes)}; {statistics.median(seconds):.0f} s each")
    print(f"{'effect':<22} {'true':>7} {'covered':>8} {'called':>7} {'settled':>8} {'at pass':>8} {'truthful':>9}")
    for name, seen in rows.items():
        covered = statistics.fmean(e["ci_low"] <= math.exp(t) <= e["ci_high"] for e, t in seen if e["ci_low"])
        called = statistics.fmean(e["verdict_side"] is not None for e, _ in seen)
        settled = [(e, t) for e, t in seen if e["settled_after_pass"]]
        at = statistics.median(e["settled_after_pass"] for e, _ in settled) if settled else None
        right = statistics.fmean(truthful(e, t, e["margin"] or 0) for e, t in settled) if settled else None
        truth = math.exp(statistics.fmean(t for _, t in seen))
        print(f"{name:<22} {truth:>6.3f}x {covered:>8.2f} {called:>7.2f} {len(settled) / len(seen):>8.2f} "
              f"{at if at is not None else '-':>8} {right if right is not None else '-':>9}")


if __name__ == "__main__":
    main()
