"""Slurm's commands, run with a bound on their time, and what they say of a job."""

import re
import shutil
import subprocess

from .. import RunnerError
from ..terminal import visible
from . import local_cluster
from .record import CLUSTER_NAME, NODE_NAME


SLURM_TIMEOUT = 60
# Where no Slurm answers: the one a fleet can be tried on here.
TRY_LOCALLY = "or try a fleet on this machine's own Slurm: './forkbench fleet local start'"


def run_slurm(argv, what, script=None):
    """Runs a Slurm command (given a batch script on its standard input);
    (exit status, output). A missing one is named."""
    if shutil.which(argv[0]) is None:
        raise RunnerError(f"Slurm's {argv[0]} is not on the PATH: run this on the cluster's login node, install "
                          f"Slurm's commands (Debian: sudo apt-get install -y slurm-client), {TRY_LOCALLY}")
    env, _ = local_cluster.environment()
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=SLURM_TIMEOUT, env=env,
                              **({"stdin": subprocess.DEVNULL} if script is None else {"input": script}))
    except subprocess.TimeoutExpired:
        raise RunnerError(f"{argv[0]} did not answer within {SLURM_TIMEOUT} s while {what}; is the cluster's "
                          "controller up?") from None
    return proc.returncode, (proc.stdout + proc.stderr).strip()


def slurm_reason(text):
    """Slurm's own words, on one line."""
    if "Could not establish a configuration source" in text:
        return ("Slurm has no configuration here (no /etc/slurm/slurm.conf, and SLURM_CONF names none): run this "
                f"on the cluster's login node, {TRY_LOCALLY}")
    if "Unable to contact slurm controller" in text:
        return f"no Slurm controller answers here: run this on the cluster's login node, {TRY_LOCALLY}"
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return visible(" ".join(lines))[:300] or "no reason given"


# Slurm's states of a job that has ended.
ENDED = ("COMPLETED", "CANCELLED", "TIMEOUT", "FAILED", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE",
         "OUT_OF_MEMORY")
# Of those, the ends that come from outside the job (a cancel, a limit, a
# preemption), before its node may have begun; a job that FAILED ran.
ENDED_EARLY = ("CANCELLED", "TIMEOUT", "PREEMPTED", "DEADLINE", "NODE_FAIL", "BOOT_FAIL")


def job_id(text):
    """The job id that sbatch --parsable printed ("42", or "42;cluster"), or ""."""
    return text.strip().split(";")[0].splitlines()[-1] if text.strip() else ""


def sbatch(argv, script, what):
    """Submits this batch script (its text, given on sbatch's standard input:
    never a file that someone could have changed) with these options; the
    new job's id."""
    code, text = run_slurm(["sbatch", "--parsable", *argv], what, script=script)
    job = job_id(text) if code == 0 else ""
    if not job.isdigit():
        raise RunnerError(f"Slurm refuses the fleet's job: {slurm_reason(text)}")
    return job


def cluster_name():
    """The name of the cluster Slurm's commands reach, or None where it does not say."""
    code, text = run_slurm(["scontrol", "show", "config"], "reading the cluster's name")
    found = re.search(r"^ClusterName\s*=\s*(\S+)\s*$", text, re.M) if code == 0 else None
    return found.group(1) if found and CLUSTER_NAME.match(found.group(1)) else None


def jobs_fields(jobs):
    """Slurm's fields of each of these jobs it still holds, by job id, read
    in one call however many nodes the fleet has."""
    if not jobs:
        return {}
    code, text = run_slurm(["scontrol", "show", "job", "-o"], "reading the fleet's jobs")
    found = {}
    for line in text.splitlines() if code == 0 else ():
        fields = dict(re.findall(r"(\w+)=(\S*)", line))
        if fields.get("JobId") in jobs:
            found[fields["JobId"]] = fields
    return found


def hostnames(nodelist):
    """The node names of a list as Slurm writes one (n[1-3],gpu7), expanded by Slurm."""
    code, text = run_slurm(["scontrol", "show", "hostnames", nodelist], "reading the node list")
    names = text.split() if code == 0 else []
    if not names:
        raise RunnerError(f"Slurm does not expand the node list {visible(nodelist)!r}: {slurm_reason(text)}")
    return names


# Node states in which a node takes no new job, as sinfo writes them (with
# a flag such as '*' or '~' after some).
UNUSABLE = ("down", "drain", "fail", "maint", "reboot", "unknown", "power", "inval", "future", "planned")
# Those a job is placed on first: free now, then in use by others.
READY_FIRST = ("idle", "mix", "alloc", "completing")


def offered_nodes(partition):
    """The nodes of the partition (the default one where None) that can take
    a job, each with its features and state: [(name, {features}, state)]."""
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
        if (partition is None and not default) or (partition is not None and part.rstrip("*") != partition):
            continue
        state = state.rstrip("*~#!%$@^-")
        if name in seen or not NODE_NAME.match(name) or any(state.startswith(u) for u in UNUSABLE):
            continue
        seen.add(name)
        nodes.append((name, set(f for f in features.split(",") if f and f != "(null)"), state))
    return nodes


SIMPLE_CONSTRAINT = re.compile(r"^[A-Za-z0-9_.:=-]+([&,|][A-Za-z0-9_.:=-]+)*$")


def has_features(features, constraint):
    """Whether a node of these features meets a constraint of features joined
    by & (or ,) and |, as Slurm reads it: & binds tighter than |."""
    return any(all(f in features for f in re.split(r"[&,]", alternative)) for alternative in constraint.split("|"))


def choose_nodes(count, partition, constraint):
    """count distinct nodes for a fleet: the free ones first, then those in use."""
    if constraint and not SIMPLE_CONSTRAINT.match(constraint):
        raise RunnerError(f"--constraint {visible(constraint)!r}: the fleet picks its nodes by features joined with "
                          "& and | only; for another constraint, pick them with --nodelist")
    nodes = [n for n in offered_nodes(partition) if not constraint or has_features(n[1], constraint)]
    nodes.sort(key=lambda n: (READY_FIRST.index(n[2]) if n[2] in READY_FIRST else len(READY_FIRST), n[0]))
    if len(nodes) < count:
        where = f"partition {partition}" if partition else "the default partition"
        raise RunnerError(f"--nodes {count}: Slurm offers {len(nodes)} node{'s' if len(nodes) != 1 else ''} that "
                          f"can take a job in {where}" + (f" with the features {constraint}" if constraint else "")
                          + "; ask for fewer, or name them with --nodelist")
    return [n[0] for n in nodes[:count]]


def accounted_end(job):
    """How a job that Slurm no longer holds ended, from its accounting
    (sacct), or None where the cluster keeps none."""
    if shutil.which("sacct") is None:
        return None
    code, text = run_slurm(["sacct", "-n", "-X", "-P", "-j", job, "-o", "State"], "reading the job's accounting")
    words = text.split() if code == 0 else []
    return words[0] if words and re.match(r"^[A-Z_]{3,32}$", words[0]) else None
