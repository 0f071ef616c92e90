"""diff's test and correction against others, on comparisons of known truth:
the family-wise false alarms with nothing changed, and the power to flag one
program of 35 changed by 5% or 10%, seeded.

Each comparison's 35 programs have run noise of 0.03-0.10 (sd of the log),
normal or with t5's tails; each side may move each program by a drift
between the two comparisons (sd in log), as the host's state does. A
program counts as flagged as diff flags it: significant after the
correction, and its ratio of medians off 1 by more than diff's 2%. A
benchmark, run by hand, not a test:

    /usr/bin/python3 bench/diff_power.py --replicates 400"""

import argparse
import math
import os
import random
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tools.runner.analysis.stats import _scipy_stats, holm, mann_whitney_p  # noqa: E402
from tools.runner.commands.diff import NOISE_THRESHOLD, SIGNIFICANCE  # noqa: E402

PROGRAMS = 35


def hochberg(p_values, alpha):
    """Hochberg's step-up: every p up to the largest rank k with p <= alpha / (m - k + 1)."""
    order = sorted(range(len(p_values)), key=lambda i: p_values[i])
    m, significant = len(p_values), [False] * len(p_values)
    for rank in range(m - 1, -1, -1):
        if p_values[order[rank]] <= alpha / (m - rank):
            for r in range(rank + 1):
                significant[order[r]] = True
            break
    return significant


def welch_log(a, b):
    return float(_scipy_stats().ttest_ind([math.log(x) for x in a], [math.log(x) for x in b], equal_var=False).pvalue)


METHODS = (("Mann-Whitney + Holm (diff's)", mann_whitney_p, holm), ("Mann-Whitney + Hochberg", mann_whitney_p, hochberg),
           ("Welch on logs + Holm", welch_log, holm))


def draw(rng, n, sd, tails, shift):
    out = []
    for _ in range(n):
        z = rng.gauss(0, 1)
        if tails:
            z = z / math.sqrt(rng.gammavariate(tails / 2, 2 / tails)) * math.sqrt((tails - 2) / tails)
        out.append(math.exp(shift + sd * z))
    return out


def trial(rng, n, tails, drift, change):
    """Per method: (a false alarm among the unchanged, the changed program flagged)."""
    sds = [rng.uniform(0.03, 0.10) for _ in range(PROGRAMS)]
    old = [draw(rng, n, sds[i], tails, rng.gauss(0, drift)) for i in range(PROGRAMS)]
    new = [draw(rng, n, sds[i], tails, rng.gauss(0, drift) + (change if i == 0 else 0.0)) for i in range(PROGRAMS)]
    ratios = [statistics.median(b) / statistics.median(a) for a, b in zip(old, new)]
    seen = {}
    for name, test, correct in METHODS:
        significant = correct([test(a, b) for a, b in zip(old, new)], SIGNIFICANCE)
        flagged = [s and abs(r - 1) > NOISE_THRESHOLD for s, r in zip(significant, ratios)]
        seen[name] = (any(flagged[1:] if change else flagged), flagged[0])
    return seen


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--replicates", type=int, default=400)
    p.add_argument("--seed", type=int, default=7)
    args = p.parse_args()
    if args.replicates < 2:
        # half of them draw each change: one would leave the powers no trial
        p.error("--replicates must be at least 2")
    print(f"{'runs a side':>11} {'tails':>6} {'drift':>6}  {'method':<30} {'false alarms':>12} {'power 5%':>9} "
          f"{'power 10%':>9}")
    for n in (6, 10, 20):
        for tails, drift in ((None, 0.0), (5, 0.0), (None, 0.01)):
            rng = random.Random(args.seed * 100003 + n * 1009 + (tails or 0) * 101 + int(drift * 1000))
            null = [trial(rng, n, tails, drift, 0.0) for _ in range(args.replicates)]
            five = [trial(rng, n, tails, drift, math.log(1.05)) for _ in range(args.replicates // 2)]
            ten = [trial(rng, n, tails, drift, math.log(1.10)) for _ in range(args.replicates // 2)]
            for name, _, _ in METHODS:
                print(f"{n:>11} {tails or 'none':>6} {drift:>6}  {name:<30} "
                      f"{statistics.fmean(r[name][0] for r in null):>12.3f} "
                      f"{statistics.fmean(r[name][1] for r in five):>9.2f} "
                      f"{statistics.fmean(r[name][1] for r in ten):>9.2f}", flush=True)


if __name__ == "__main__":
    main()
