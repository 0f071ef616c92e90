"""A fleet's folder: what it holds, its record (fleet.json), and what the
nodes wrote of themselves into it."""

import os
import re

from .. import RunnerError, values
from ..ownfiles import read_json
from ..reporting.export import write_json
from ..writing import place


FLEET = "fleet.json"
SCRIPT = "fleet.sbatch"
NODES = "nodes"
BUILDS = "builds"
ACROSS = "across"
ACROSS_LOCK = "across.lock"  # in NODES
NODE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
JOB_ID = re.compile(r"^[0-9]{1,20}$")
MAX_REPEATS = 1000  # comparisons one after another on a node
MAX_NODES = 4096  # a job each


def write_record(folder, record):
    place(folder, FLEET, lambda path: write_json(path, record))


def read_record(folder):
    path = os.path.join(folder, FLEET)
    try:
        record = read_json(path, 1024 * 1024)
    except FileNotFoundError:
        if not os.path.lexists(folder):
            raise RunnerError(f"{folder} does not exist; give a fleet's folder, as 'fleet submit --out DIR' "
                              "made it") from None
        raise RunnerError(f"{folder} is not a fleet's folder (no {FLEET}); submit one with "
                          "'./forkbench fleet submit --out DIR'") from None
    if not isinstance(record, dict) or not isinstance(record.get("compare"), list) \
            or not all(isinstance(a, str) for a in record["compare"]):
        raise RunnerError(f"{path} is damaged: it is no fleet's record")
    jobs = record.get("jobs") or []
    # A job id reaches Slurm's commands: digits only, never an option.
    if not isinstance(jobs, list) or not all(isinstance(j, str) and JOB_ID.match(j) for j in jobs):
        raise RunnerError(f"{path} is damaged: its jobs are not Slurm job ids")
    # Each node's jobs, the latest last; a node's name reaches Slurm as a --nodelist.
    node_jobs = record.get("node_jobs") or {}
    if not isinstance(node_jobs, dict) or not all(
            isinstance(n, str) and NODE_NAME.match(n) and isinstance(js, list) and js
            and all(isinstance(j, str) and j in jobs for j in js) for n, js in node_jobs.items()):
        raise RunnerError(f"{path} is damaged: its nodes' jobs are not node names with the fleet's jobs")
    record["jobs"], record["node_jobs"] = list(jobs), {n: list(js) for n, js in node_jobs.items()}
    # The nodes picked at submit, a job each, whether or not Slurm took it.
    planned = record.get("planned") or []
    if not isinstance(planned, list) or not all(isinstance(n, str) and NODE_NAME.match(n) for n in planned):
        raise RunnerError(f"{path} is damaged: its planned nodes are not node names")
    record["planned"] = list(planned)
    try:
        record["repeats"] = values.count(record.get("repeats") or 1, "repeats", low=1, high=MAX_REPEATS)
        # The job's time limit, in seconds (Slurm's own bound is a year); None where not recorded.
        record["time_limit"] = values.number(record.get("time_limit"), "time_limit", low=1.0, high=366 * 86400.0)
    except values.Bad as e:
        raise RunnerError(f"{path} is damaged: {e}") from None
    return record


def comparison_folders(folder, node, repeats):
    return [os.path.join(folder, node if repeats == 1 else f"{node}-{k}") for k in range(1, repeats + 1)]


def latest_job(record, node):
    """The node's last job (its first, or one resubmitted), or None where it was given none."""
    return (record["node_jobs"].get(node) or [None])[-1]


def known_nodes(folder, record):
    """The nodes picked for the fleet, those its jobs were given, and those
    that wrote a note (a job submitted by hand, say)."""
    names = set(record.get("node_jobs") or ()) | set(record.get("planned") or ())
    try:
        names.update(entry[:-5] for entry in os.listdir(os.path.join(folder, NODES))
                     if entry.endswith(".json") and NODE_NAME.match(entry[:-5]))
    except OSError:
        pass
    return sorted(names)


def node_note(folder, name):
    try:
        record = read_json(os.path.join(folder, NODES, name + ".json"), 64 * 1024)
    except (OSError, RunnerError):
        return {}
    return values.header(record) if isinstance(record, dict) else {}
