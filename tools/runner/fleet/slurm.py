"""Slurm's commands, run with a bound on their time, and what they say of a job."""

import os
import re
import shutil
import subprocess

from .. import RunnerError
from ..terminal import visible
from . import local_cluster
from .record import SCRIPT


JOB_NAME = "forkbench-fleet"
SLURM_TIMEOUT = 60


def run_slurm(argv, what):
    """Runs a Slurm command; (exit status, output). A missing one is named."""
    if shutil.which(argv[0]) is None:
        raise RunnerError(f"Slurm's {argv[0]} is not on the PATH: run this on the cluster's login node, or install "
                          "Slurm's commands (Debian: sudo apt-get install -y slurm-client)")
    env, _ = local_cluster.environment()
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=SLURM_TIMEOUT, stdin=subprocess.DEVNULL,
                              env=env)
    except subprocess.TimeoutExpired:
        raise RunnerError(f"{argv[0]} did not answer within {SLURM_TIMEOUT} s while {what}; is the cluster's "
                          "controller up?") from None
    return proc.returncode, (proc.stdout + proc.stderr).strip()


def slurm_reason(text):
    """Slurm's own words, on one line."""
    if "Could not establish a configuration source" in text:
        return ("Slurm has no configuration here (no /etc/slurm/slurm.conf, and SLURM_CONF names none): run this "
                "on the cluster's login node")
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return visible(" ".join(lines))[:300] or "no reason given"


# Slurm's states of a job that has ended, and of one that ended before a
# node may have begun.
ENDED = ("COMPLETED", "CANCELLED", "TIMEOUT", "FAILED", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE",
         "OUT_OF_MEMORY")
ENDED_EARLY = tuple(s for s in ENDED if s != "COMPLETED")


def job_id(text):
    """The job id that sbatch --parsable printed ("42", or "42;cluster"), or ""."""
    return text.strip().split(";")[0].splitlines()[-1] if text.strip() else ""


def sbatch(argv, folder, what):
    """Submits the fleet's script with these options; the new job's id."""
    code, text = run_slurm(["sbatch", "--parsable", *argv, os.path.join(folder, SCRIPT)], what)
    job = job_id(text) if code == 0 else ""
    if not job.isdigit():
        raise RunnerError(f"Slurm refuses the fleet's job: {slurm_reason(text)}; its script is "
                          f"{os.path.join(folder, SCRIPT)}")
    return job


def job_fields(job):
    """Slurm's fields of a job (JobName, Command, JobState, ...), or None once it forgot the job."""
    code, text = run_slurm(["scontrol", "show", "job", "-o", job], "reading the job")
    return dict(re.findall(r"(\w+)=(\S*)", text)) if code == 0 else None


def accounted_end(job):
    """How a job that Slurm no longer holds ended, from its accounting
    (sacct), or None where the cluster keeps none."""
    if shutil.which("sacct") is None:
        return None
    code, text = run_slurm(["sacct", "-n", "-X", "-P", "-j", job, "-o", "State"], "reading the job's accounting")
    words = text.split() if code == 0 else []
    return words[0] if words and re.match(r"^[A-Z_]{3,32}$", words[0]) else None


def job_state(job):
    """(state, reason, restarts) of a job, as long as Slurm remembers it."""
    fields = job_fields(job) or {}
    return fields.get("JobState"), fields.get("Reason"), fields.get("Restarts")


def not_ours(fields, folder):
    """Why the job of these fields (job_fields) is not this fleet's (its name
    and its script), or None."""
    if fields is None:
        return "Slurm no longer knows it"
    script = os.path.join(folder, SCRIPT)
    if fields.get("JobName") != JOB_NAME or os.path.realpath(fields.get("Command", "")) != os.path.realpath(script):
        return f"it is not this fleet's (its name is {visible(fields.get('JobName', '?'))!r}, not {JOB_NAME!r} " \
               f"running {script})"
    return None
