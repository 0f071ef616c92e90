"""The fleet's nodes, picked at submit so that they are distinct: those
named, or any that Slurm offers, the idle ones first; said in a line."""

from .. import RunnerError
from ..terminal import visible
from .record import MAX_NODES, NODE_NAME
from .slurm import check_job, choose_nodes, excluded, hostnames, job_options


def pick(args, record):
    """The fleet's nodes, [(node, its partition or None, why it was picked)].
    A job a node: each starts when its node is free, ends (and is freed) when
    its comparison does, and is requeued alone. The nodes are picked here, so
    that they are distinct: a job of --nodes=1 without a node of its own could
    land where another of the fleet ran."""
    excluded_nodes = excluded(record["sbatch"])
    if args.nodelist:
        nodes = hostnames(args.nodelist)
        left_out = [n for n in nodes if n in excluded_nodes]
        if left_out:
            raise RunnerError(f"--nodelist {visible(args.nodelist)!r} names {', '.join(left_out)}, which the site's "
                              "--exclude leaves out")
        return [(n, None, "named") for n in nodes]
    picked = choose_nodes(args.nodes, args.partition.split(",") if args.partition else None, args.constraint,
                          excluded_nodes)
    # Slurm judges the job again on the very nodes picked, a partition at a time (a job lies in one): what
    # it refuses there (memory they lack, a node the site's options leave out) is refused before anything
    # is written.
    by_partition = {}
    for node, partition, _ in picked:
        by_partition.setdefault(partition, []).append(node)
    for partition, names in by_partition.items():
        check_job(job_options(record, partition=False), partition=partition, nodelist=",".join(names),
                  count=len(names))
    return picked


def picked_said(picked):
    """'c2, c7 idle; c5 mix, 1 job on it or waiting for it': the nodes picked and why."""
    groups = {}
    for node, _, why in picked:
        groups.setdefault(why, []).append(node)
    return "; ".join(f"{', '.join(names)}" + ("" if why == "named" else f" {why}") for why, names in groups.items())


def badly_named(nodes):
    """What is wrong with the node names Slurm gave for a list, or None."""
    bad = [n for n in nodes if not NODE_NAME.match(n)]
    if bad:
        return f"{visible(bad[0])!r}, which is no node name"
    if len(set(nodes)) != len(nodes):
        return "a node twice"
    return f"more than {MAX_NODES} nodes" if len(nodes) > MAX_NODES else None


def jobs_said(jobs):
    """'job 7', 'jobs 7-10' where their ids run on, else 'jobs 7, 9'."""
    if len(jobs) == 1:
        return f"job {jobs[0]}"
    ids = [int(j) for j in jobs]   # job ids are digits (sbatch's are checked so)
    return f"jobs {jobs[0]}-{jobs[-1]}" if ids == list(range(ids[0], ids[0] + len(ids))) else "jobs " + ", ".join(jobs)
