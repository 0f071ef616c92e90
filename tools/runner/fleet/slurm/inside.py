"""What a node's step learns from the Slurm job it runs in: whether it
runs in one, the job's id and restarts, and the processors Slurm gives it.
(./forkbench, which runs before Python, asks the first of these itself.)"""

import os


def in_a_job():
    """Whether this runs inside a Slurm job, on a node of a cluster."""
    return bool(os.environ.get("SLURM_JOB_ID"))


def this_job():
    """The id of the job this runs in, or None."""
    return os.environ.get("SLURM_JOB_ID")


def restarts():
    """How many times Slurm has started this job again (a requeue, a preemption)."""
    return os.environ.get("SLURM_RESTART_COUNT", "0")


def processors_given():
    """The processors Slurm gives the job on this node, or None where it does not say."""
    given = os.environ.get("SLURM_CPUS_ON_NODE", "")
    return int(given) if given.isdigit() and int(given) > 0 else None
