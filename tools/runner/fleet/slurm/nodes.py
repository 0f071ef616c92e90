"""The cluster's nodes as Slurm lists them, and the fleet's picked from
them: those that can take a job, the idle ones first, then those with the
fewest jobs running on them or waiting for them."""

import re

from ... import RunnerError
from ...terminal import visible
from ..record import NODE_NAME
from .commands import hostnames, run_slurm, slurm_reason


# Node states in which a node takes no new job, as sinfo writes them (with
# a flag such as '*' or '~' after some).
UNUSABLE = ("down", "drain", "fail", "maint", "reboot", "unknown", "power", "inval", "future", "planned")
# Those a job is placed on first: free now, then in use by others.
READY_FIRST = ("idle", "mix", "alloc", "completing")


def offered_nodes(partitions):
    """The nodes of these partitions (a list; the default one where None)
    that can take a job, each with its features, state and the partition it
    was found in: [(name, {features}, state, partition)]."""
    code, text = run_slurm(["sinfo", "-h", "-N", "-o", "%N|%P|%t|%f"], "reading the cluster's nodes")
    if code != 0:
        raise RunnerError(f"Slurm does not list its nodes: {slurm_reason(text)}")
    nodes, seen = [], set()
    for line in text.splitlines():
        parts = line.strip().split("|")
        if len(parts) != 4:
            continue
        name, part, state, features = parts
        default = part.endswith("*")
        if (partitions is None and not default) or (partitions is not None and part.rstrip("*") not in partitions):
            continue
        state = state.rstrip("*~#!%$@^-")
        if name in seen or not NODE_NAME.match(name) or any(state.startswith(u) for u in UNUSABLE):
            continue
        seen.add(name)
        nodes.append((name, set(f for f in features.split(",") if f and f != "(null)"), state, part.rstrip("*")))
    return nodes


# What a list of node names as Slurm writes one (n[1-4],gpu7) is made of.
NODE_LIST = re.compile(r"^[A-Za-z0-9,\[\]\-._]+$")
SIMPLE_CONSTRAINT = re.compile(r"^[A-Za-z0-9_.:=-]+([&,|][A-Za-z0-9_.:=-]+)*$")


def has_features(features, constraint):
    """Whether a node of these features meets a constraint of features joined
    by & (or ,) and |, as Slurm reads it: & binds tighter than |."""
    return any(all(f in features for f in re.split(r"[&,]", alternative)) for alternative in constraint.split("|"))


def constraint_features(constraint):
    """The features a constraint names: 'fast|slow&ib' -> {fast, slow, ib}."""
    return set(re.split(r"[&,|]", constraint)) - {""}


def expand_nodelist(nodelist):
    """The node names of a list as Slurm writes one (n[1-3,7],gpu[01-02]x),
    expanded here (a queue names many lists: one call to Slurm for each would
    load its controller); [] for a list of another shape."""
    names, depth, word = [], 0, ""
    for c in nodelist + ",":
        depth += (c == "[") - (c == "]")
        if c == "," and depth == 0:
            m = re.match(r"^([^\[\]]*)\[([0-9,\-]+)\](.*)$", word)
            if not m:
                names += [word] if word and "[" not in word and "]" not in word else []
            else:
                for part in m.group(2).split(","):
                    low, _, high = part.partition("-")
                    if not low.isdigit() or (high and not high.isdigit()):
                        return []
                    for n in range(int(low), int(high or low) + 1):
                        names += [m.group(1) + str(n).zfill(len(low)) + rest for rest in
                                  (expand_nodelist(m.group(3)) if m.group(3) else [""])]
            word = ""
        else:
            word += c
    return names


def queued(nodes):
    """How many jobs run on each of these nodes or wait for it by name, from one
    call to squeue: {node: jobs}."""
    code, text = run_slurm(["squeue", "-h", "-t", "PENDING,RUNNING,CONFIGURING,COMPLETING,SUSPENDED",
                            "-o", "%T|%N|%n"], "reading the cluster's queue")
    if code != 0:
        raise RunnerError(f"Slurm does not list its queue: {slurm_reason(text)}")
    counts = dict.fromkeys(nodes, 0)
    for line in text.splitlines():
        state, _, rest = line.strip().partition("|")
        running, _, asked = rest.partition("|")
        for name in set(expand_nodelist(running if state != "PENDING" else asked)):
            if name in counts:
                counts[name] += 1
    return counts


def choose_nodes(count, partitions, constraint, exclude=()):
    """count distinct nodes for a fleet, as the job's options allow them (its
    partitions, its features, the nodes it excludes): the idle ones first,
    then those with the fewest jobs running on them or waiting for them.
    [(node, its partition, why it was picked)]."""
    if constraint and not SIMPLE_CONSTRAINT.match(constraint):
        raise RunnerError(f"--constraint {visible(constraint)!r}: the fleet picks its nodes by features joined with "
                          "& and | only; for another constraint, pick them with --nodelist")
    nodes = [n for n in offered_nodes(partitions) if (not constraint or has_features(n[1], constraint))
             and n[0] not in exclude]
    if len(nodes) < count:
        where = f"partition{'s' if len(partitions) > 1 else ''} {','.join(partitions)}" if partitions else \
            "the default partition"
        raise RunnerError(f"--nodes {count}: Slurm offers {len(nodes)} node{'s' if len(nodes) != 1 else ''} that "
                          f"can take a job in {where}" + (f" with the features {constraint}" if constraint else "")
                          + (" and not excluded" if exclude else "") + "; ask for fewer, or name them with --nodelist")
    queue = queued([n[0] for n in nodes])
    nodes.sort(key=lambda n: (n[2] != "idle" or queue[n[0]] > 0, queue[n[0]],
                              READY_FIRST.index(n[2]) if n[2] in READY_FIRST else len(READY_FIRST), n[0]))
    return [(n[0], n[3], "idle" if n[2] == "idle" and not queue[n[0]] else
             f"{n[2]}, {queue[n[0]]} job{'s' if queue[n[0]] != 1 else ''} on it or waiting for it")
            for n in nodes[:count]]


def excluded(sbatch_options):
    """The nodes the site's --exclude options leave out, as Slurm expands them."""
    names = set()
    for option in sbatch_options:
        if option.startswith("--exclude="):
            names.update(hostnames(option.split("=", 1)[1]))
    return names
