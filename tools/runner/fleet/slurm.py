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


class Unanswered(RunnerError):
    """Slurm did not answer (its controller slow, stopped or gone): which says
    nothing of its jobs, and is never taken for an answer that lacks them."""


def run_slurm(argv, what, script=None):
    """Runs a Slurm command (given a batch script on its standard input);
    (exit status, output). A missing one is named; one that did not answer
    in time raises Unanswered."""
    if shutil.which(argv[0]) is None:
        raise RunnerError(f"Slurm's {argv[0]} is not on the PATH: run this on the cluster's login node, install "
                          f"Slurm's commands (Debian: sudo apt-get install -y slurm-client), {TRY_LOCALLY}")
    env, _ = local_cluster.environment()
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=SLURM_TIMEOUT, env=env,
                              **({"stdin": subprocess.DEVNULL} if script is None else {"input": script}))
    except subprocess.TimeoutExpired:
        raise Unanswered(f"Slurm did not answer within {SLURM_TIMEOUT} s ({argv[0]}, {what}); is the cluster's "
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


# squeue's fields of a job, under the names scontrol gives them; the command
# last, for it is a path and may hold the separator.
QUEUE_FIELDS = (("JobID", "JobId"), ("Name", "JobName"), ("State", "JobState"), ("Reason", "Reason"),
                ("StartTime", "StartTime"), ("SubmitTime", "SubmitTime"), ("RestartCnt", "Restarts"),
                ("NodeList", "NodeList"), ("Command", "Command"))
# What squeue says where the jobs asked for are none it holds: an answer.
NO_SUCH_JOB = "Invalid job id specified"


def cluster_name():
    """The name of the cluster Slurm's commands reach, or None where it does not say."""
    code, text = run_slurm(["scontrol", "show", "config"], "reading the cluster's name")
    found = re.search(r"^ClusterName\s*=\s*(\S+)\s*$", text, re.M) if code == 0 else None
    return found.group(1) if found and CLUSTER_NAME.match(found.group(1)) else None


def jobs_fields(jobs):
    """Slurm's fields of each of these jobs it still holds, by job id, asked
    of this fleet's jobs only and in one call however many they are. A job
    missing from Slurm's answer is one it has forgotten; where Slurm did not
    answer (a failed or timed-out call), Unanswered is raised instead."""
    if not jobs:
        return {}
    names = [name for _, name in QUEUE_FIELDS]
    code, text = run_slurm(["squeue", "-h", "--states=all", f"--jobs={','.join(jobs)}",
                            "-O", ",".join(f"{f}:|" for f, _ in QUEUE_FIELDS[:-1]) + f",{QUEUE_FIELDS[-1][0]}:4096"],
                           "reading the fleet's jobs")
    if code != 0 and NO_SUCH_JOB not in text:
        raise Unanswered(f"Slurm did not answer ({slurm_reason(text)})")
    found = {}
    for line in text.splitlines() if code == 0 else ():
        parts = line.split("|", len(names) - 1)
        if len(parts) == len(names):
            fields = {name: value.strip() for name, value in zip(names, parts)}
            if fields["JobId"] in jobs:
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


SIMPLE_CONSTRAINT = re.compile(r"^[A-Za-z0-9_.:=-]+([&,|][A-Za-z0-9_.:=-]+)*$")


def has_features(features, constraint):
    """Whether a node of these features meets a constraint of features joined
    by & (or ,) and |, as Slurm reads it: & binds tighter than |."""
    return any(all(f in features for f in re.split(r"[&,]", alternative)) for alternative in constraint.split("|"))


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


def accounted_ends(jobs):
    """How each of these jobs that Slurm no longer holds ended, from its
    accounting (sacct), asked once for them all: {job: state} of those it
    accounts for; {} where the cluster keeps no accounting. Raises
    Unanswered where the accounting did not answer."""
    if not jobs or shutil.which("sacct") is None:
        return {}
    code, text = run_slurm(["sacct", "-n", "-X", "-P", "-j", ",".join(jobs), "-o", "JobID,State"],
                           "reading the jobs' accounting")
    if code != 0:
        if "accounting storage is disabled" in text:
            return {}
        raise Unanswered(f"Slurm's accounting did not answer ({slurm_reason(text)})")
    ends = {}
    for line in text.splitlines():
        job, _, state = line.strip().partition("|")
        words = state.split()
        # A requeued job is accounted once for each time it ran: its last line is how it ended.
        if job in jobs and words and re.match(r"^[A-Z_]{3,32}$", words[0]):
            ends[job] = words[0]
    return ends
