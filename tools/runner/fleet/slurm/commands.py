"""Slurm's commands, run with a bound on their time, and what they say:
a job submitted, checked or cancelled; the fleet's jobs as Slurm holds
them, or as its accounting says they ended; the cluster's name; a node's
features; a node list expanded."""

import re
import shutil
import subprocess

from ... import RunnerError
from ...terminal import visible
from ..record import CLUSTER_NAME, JOB_NAME
from . import local_cluster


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


def job_id(text):
    """The job id that sbatch --parsable printed ("42", or "42;cluster"), or ""."""
    return text.strip().split(";")[0].splitlines()[-1] if text.strip() else ""


def submit_job(script, node, what):
    """Submits this batch script (its text, given on sbatch's standard input:
    never a file that someone could have changed) to run on this node; the
    new job's id."""
    code, text = run_slurm(["sbatch", "--parsable", f"--nodelist={node}"], what, script=script)
    job = job_id(text) if code == 0 else ""
    if not job.isdigit():
        raise RunnerError(f"Slurm refuses the fleet's job: {slurm_reason(text)}")
    return job


def check_job(options, partition=None, nodelist=None, count=None):
    """A stand-in job of the fleet's options (job_options), placed in this
    partition, on these nodes (a list as Slurm writes one) or this many,
    held so that it never runs, which Slurm takes or refuses as it would the
    nodes' jobs, then cancelled. (sbatch --test-only refuses a job that would
    wait for a drained node, which sbatch queues.)"""
    where = ([f"--partition={partition}"] if partition is not None else []) + (
        [f"--nodelist={nodelist}"] if nodelist else []) + ([f"--nodes={count}"] if count else [])
    code, text = run_slurm(["sbatch", "--hold", "--parsable", *options, f"--job-name={JOB_NAME}-check", *where,
                            "--output=/dev/null", "--wrap=true"], "checking the job")
    if code != 0:
        raise RunnerError(f"Slurm refuses the fleet's job: {slurm_reason(text)}")
    held = job_id(text)
    if held.isdigit():
        run_slurm(["scancel", held], "cancelling the check's stand-in")


def cancel_job(job):
    """Cancels the job; a job Slurm does not cancel is said in its words."""
    code, text = run_slurm(["scancel", job], "cancelling the job")
    if code != 0:
        raise RunnerError(f"Slurm did not cancel job {job}: {slurm_reason(text)}")


def node_features(node):
    """The features Slurm knows the node by, sorted and joined by commas
    ("" where it names none)."""
    code, text = run_slurm(["scontrol", "show", "node", "-o", node], "reading the node's features")
    found = re.search(r"\bAvailableFeatures=(\S*)", text) if code == 0 else None
    return ",".join(sorted(found.group(1).split(","))) if found and found.group(1) != "(null)" else ""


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
