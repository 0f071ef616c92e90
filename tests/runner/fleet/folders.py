"""What the fleet's tests share of a fleet's folder: fake programs to
measure, a fleet's record and its nodes' notes written by hand, and the runs
a node's journal holds."""

import csv
import json
import os
import shutil
import tempfile

from tools.runner.programs.builds import LAUNCHER as LAUNCHER_NAME
from tests.runner.fakes import LAUNCHER, REPO, make_bin

# The id of the fleets the tests make by hand, in their jobs' names.
FLEET_ID = "00c0ffee0123"


def fake_bin():
    """Fake programs, as a build's bin folder with its launcher."""
    bin_dir = make_bin([("forkbench_cs", "noisy", "cs", False, 5, 8000, 0.05),
                        ("forkbench_cs_nopad", "noisy", "cs", False, 5, 0, 0.08),
                        ("forkbench", "noisy", "count", False, 5, 8000, 0.06),
                        ("forkbench_nopad", "noisy", "count", False, 5, 0, 0.09)], spread=0.05)
    shutil.copy(LAUNCHER, os.path.join(bin_dir, LAUNCHER_NAME))
    return bin_dir


def counted_runs(folder):
    with open(os.path.join(folder, "runs.csv"), newline="", encoding="utf-8") as f:
        return [(r["label"], r["pass"]) for r in csv.DictReader(f) if not r["made_again"]]


def fleet_folder(node_jobs, compare_args=("--budget", "1m"), jobs=None, **more):
    """A fleet's folder as submit leaves it: its record, naming these nodes'
    jobs ({node: job}), and no node's note yet."""
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "nodes"))
    with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
        json.dump({"compare": list(compare_args), "jobs": list(node_jobs.values()) if jobs is None else jobs,
                   "node_jobs": {n: [j] for n, j in node_jobs.items()}, "repeats": 1, "id": FLEET_ID,
                   "repo": REPO, "time_limit": 600, **more}, f)
    return folder


def node_wrote(folder, node, state, complete=None, **more):
    """A node's note in a fleet's folder, as the node writes it; with
    complete not None, its comparison's folder too, ended whole or not."""
    if complete is not None:
        os.makedirs(os.path.join(folder, node))
        if complete:
            open(os.path.join(folder, node, "COMPLETE"), "w").close()
    with open(os.path.join(folder, "nodes", node + ".json"), "w", encoding="utf-8") as f:
        json.dump({"node": node, "state": state, **more}, f)
