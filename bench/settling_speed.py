"""How many passes an effect needs to settle, by how large it truly is over
its pairs and by how noisy the machine's runs are.

Each replicate draws the 35 programs and their runs from the tests' model
(tools/simulation/model.py) with the lock kinds' effects as this project's
machine measured them (cs vs count 1.05x, bts vs count 0.90x, so cs vs bts
about 1.17x), and feeds the first passes to the runner's own effects and
settling, as --until effects does after each pass. An effect's true size
is its effect over the replicate's own pairs, which the pairs' spread moves
from replicate to replicate, so each row pools the effects of every
replicate whose truth falls in its band. A second table sets the runs
--until effects makes, leaving out of later passes each program whose
effects are all answered, against every program run every pass: the pass
by which every effect is answered and the runs made to it. Seeded;
in-process, no run made.
A benchmark, run by hand, not a test:

    /usr/bin/python3 bench/settling_speed.py --replicates 150

docs/reading-a-comparison.md quotes its table."""

import argparse
import math
import os
import random
import statistics
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

from tools.simulation.model import NULL, Model, first_settled, over_pairs, prefix, scheduled  # noqa: E402
from tools.runner.options import MARGIN  # noqa: E402

# (what the row is, the model's run noise (sd in log, each program's drawn within), a pass's shift of a
# setting, the share of runs spoiled, each 1.3-2x slow)
MACHINES = (
    ("this machine's noise, a pass's shifts as in one fixed order", (0.03, 0.10), 0.025, 0.0),
    ("this machine's noise, those shifts, 3% of runs spoiled", (0.03, 0.10), 0.025, 0.03),
    ("this machine's noise, no shift shared in a pass", (0.03, 0.10), 0.0, 0.0),
    ("half its noise, no shift shared", (0.015, 0.05), 0.0, 0.0),
    ("twice its noise, no shift shared", (0.06, 0.20), 0.0, 0.0),
)
KIND_EFFECTS = {"cs vs count": math.log(1.05), "bts vs count": math.log(0.90)}
# Bands of an effect's true size over its pairs, as a ratio either way of 1.
BANDS = ((1.5, math.inf), (1.2, 1.5), (1.1, 1.2), (1.07, 1.1))


def settled_at(model, replicates, passes, seed):
    """[(the pass an effect settled after or None, its true log ratio over its pairs)]."""
    found = []
    for r in range(replicates):
        rng = random.Random(seed + r)
        times, noise = model.truth(rng)
        settled, last = first_settled(model.runs(rng, times, noise, passes), passes)
        found += [(settled.get(e.name, (None,))[0], over_pairs(e, times)) for e in last if e.name != NULL and e.pairs]
    return found


def left_out(model, replicates, last, seed):
    """[((the pass every effect was answered by, the runs made to it) with every program each pass,
    the same leaving programs out)], past the last pass counted as the last."""
    found = []
    for r in range(replicates):
        rng = random.Random(seed + r)
        times, noise = model.truth(rng)
        timed = model.runs(rng, times, noise, last)
        every, final = first_settled(timed, last)
        full = max(at for at, _ in every.values()) if len(every) == len(final) else last
        kept, answered = scheduled(timed, last)
        mine = answered or last
        found.append(((full, len(timed) * full), (mine, sum(len(v) for v in prefix(kept, mine).values()))))
    return found


def band_name(low, high):
    if high == math.inf:
        return f"{100 * (low - 1):.0f}% or more"
    return f"{100 * (low - 1):.0f}% to {100 * (high - 1):.0f}%"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--replicates", type=int, default=150)
    p.add_argument("--passes", type=int, default=8, help="the passes each replicate makes (default 8)")
    p.add_argument("--seed", type=int, default=7000)
    p.add_argument("--last", type=int, default=20, help="the passes the schedule's table goes to (default 20)")
    args = p.parse_args()
    if args.replicates < 1 or args.passes < 4:
        raise SystemExit("settling_speed: --replicates must be at least 1 and --passes at least 4")
    print(f"{args.replicates} replicates a row, {args.passes} passes each, seed {args.seed}, margin "
          f"±{100 * MARGIN:g}%: the share of effects settled within 3, 4 and {args.passes} passes")
    print(f"{'machine':<62} {'true size':<12} {'effects':>7} {'<=3':>5} {'<=4':>5} {'<=' + str(args.passes):>5}")
    for i, (what, noise, shared, spoiled) in enumerate(MACHINES):
        print(f"{what}: row {i + 1} of {len(MACHINES)}", file=sys.stderr, flush=True)
        found = settled_at(Model(noise=noise, shared=shared, spoiled=spoiled, effects=KIND_EFFECTS),
                           args.replicates, args.passes, args.seed)
        for low, high in BANDS:
            within = [at for at, truth in found if math.log(low) <= abs(truth) < math.log(high)]
            if not within:
                continue
            shares = [statistics.fmean(at is not None and at <= k for at in within) for k in (3, 4, args.passes)]
            print(f"{what:<62} {band_name(low, high):<12} {len(within):>7} " + " ".join(f"{s:>5.2f}" for s in shares))
    print()
    print(f"every effect answered (median pass, median runs to it; by pass {args.last} at the latest): every program "
          "each pass against programs left out once their effects are answered")
    print(f"{'machine':<62} {'every pass':>16} {'left out':>16} {'runs saved':>10}")
    for i, (what, noise, shared, spoiled) in enumerate(MACHINES):
        print(f"{what}: schedule, row {i + 1} of {len(MACHINES)}", file=sys.stderr, flush=True)
        found = left_out(Model(noise=noise, shared=shared, spoiled=spoiled, effects=KIND_EFFECTS),
                         args.replicates, args.last, args.seed)
        cells = [f"{statistics.median(x[k][0] for x in found):g}, {statistics.median(x[k][1] for x in found):g}"
                 for k in (0, 1)]
        saved = statistics.fmean(1 - mine[1] / full[1] for full, mine in found)
        print(f"{what:<62} {cells[0]:>16} {cells[1]:>16} {100 * saved:>9.0f}%")


if __name__ == "__main__":
    main()
