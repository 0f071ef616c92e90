"""What Slurm says of a fleet's jobs: each job's state, read once for them
all, told in words, and which jobs by the fleet's ids are not the fleet's."""

import os

from ... import RunnerError
from ...files.reading import read_text
from ...terminal import visible
from ..record import NODES, SUBMIT_TIME, job_name
from .commands import Unanswered, accounted_ends, cluster_name, jobs_fields


# Slurm's states of a job that has ended.
ENDED = ("COMPLETED", "CANCELLED", "TIMEOUT", "FAILED", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE",
         "OUT_OF_MEMORY")
# Of those, the ends that come from outside the job (a cancel, a limit, a
# preemption), before its node may have begun; a job that FAILED ran.
ENDED_EARLY = ("CANCELLED", "TIMEOUT", "PREEMPTED", "DEADLINE", "NODE_FAIL", "BOOT_FAIL")
# Slurm's states of a job that waits to start, or that runs.
WAITING = ("PENDING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "SUSPENDED")
RUNNING = ("RUNNING", "CONFIGURING", "COMPLETING")


def end_note(job):
    """In the fleet's NODES: the exit status the job's script wrote at its end."""
    return f"job-{job}.end"


def cancelled_mark(job):
    """In the fleet's NODES: the mark of a job that fleet cancel cancelled."""
    return f"job-{job}.cancelled"


def _forgotten(folder, job):
    """How a job that Slurm no longer holds, nor accounts for, ended: from
    the end its script wrote, or a cancel's mark, or said to be unknown."""
    try:
        status = read_text(os.path.join(folder, NODES, end_note(job)), 64).strip()
    except (OSError, RunnerError):
        status = None
    if status is not None and status.isdigit():
        return f"ended: its script ran to its end (its node's step exited {status})"
    if os.path.isfile(os.path.join(folder, NODES, cancelled_mark(job))):
        return "ended: cancelled by './forkbench fleet cancel'"
    return ("no longer known to Slurm, which keeps no accounting here: it ended before its script's end "
            "(cancelled, out of time, or failed)")


class Jobs:
    """What Slurm says of a fleet's jobs, read once (one squeue for the jobs
    it holds, one sacct for those it forgot): each job's state, and whether
    Slurm answered at all. A job Slurm holds by one of the fleet's ids that
    is not the fleet's (of another fleet, or of a cluster restarted since) is
    not read as the fleet's; nor is anything Slurm says, where it is another
    cluster. A job Slurm did not answer of is not known, never another's."""

    def __init__(self, folder, record, accounting=True):
        self.folder, self.silent, self.elsewhere, self.others = folder, None, None, {}
        try:
            # Asked only of a fleet that recorded its cluster: there is nothing to tell it from otherwise.
            self.cluster = cluster_name() if record.get("cluster") else None
        except Unanswered as e:
            self.fields, self.silent = {}, str(e)
            return
        if self.cluster and record.get("cluster") and self.cluster != record["cluster"]:
            self.elsewhere = not_this_fleets(record, {}, self.cluster)
            self.fields = {j: {} for j in record["jobs"]}
            return
        try:
            fields = jobs_fields(record["jobs"])
        except Unanswered as e:
            self.fields, self.silent = {}, str(e)
            return
        for job, these in fields.items():
            why = not_this_fleets(record, these, self.cluster)
            if why:
                self.others[job] = why
        self.fields = {j: f for j, f in fields.items() if j not in self.others}
        # The accounting of another's job by that id is not the fleet's either.
        forgotten = [j for j in record["jobs"] if j not in self.fields and j not in self.others]
        self.fields.update({j: {} for j in self.others})
        try:
            accounted = accounted_ends(forgotten) if accounting else {}
        except Unanswered as e:
            # Slurm forgot them, and its accounting does not say how they ended: not known, not ended.
            self.fields.update({j: {"silent": str(e)} for j in forgotten})
            return
        for job in forgotten:
            self.fields[job] = {"JobState": accounted[job], "accounted": True} if job in accounted else {}

    def answered(self, job):
        """Whether Slurm answered of the job (held it, or forgot it)."""
        return self.silent is None and not self.fields[job].get("silent")

    def state(self, job):
        """Slurm's state of the job, from its accounting once it forgot it; None where nothing tells."""
        return self.fields[job].get("JobState") if self.answered(job) else None

    def said(self, job):
        """The job and its state in words: 'job 12 RUNNING', 'job 12 PENDING (Resources)'."""
        if not self.answered(job):
            return f"job {job}: {self.silent or self.fields[job]['silent']}, so its state is not known"
        state = self.state(job)
        fields = self.fields.get(job) or {}
        if state is None:
            return f"job {job} {_forgotten(self.folder, job)}" + (
                f" ({self.others[job]}: not the fleet's)" if job in self.others else "")
        how = f"job {job} {state}" + (" (from Slurm's accounting)" if fields.get("accounted") else "")
        reason = fields.get("Reason")
        if state == "PENDING" and reason not in (None, "", "None"):
            # Slurm writes a reason's spaces as underscores.
            how += f" ({reason.replace('_', ' ')}" + (f", not before {fields['StartTime']}" if reason ==
                                                      "BeginTime" and fields.get("StartTime") else "") + ")"
        if fields.get("Restarts") not in (None, "", "0"):
            how += f", requeued {fields['Restarts']} time{'s' if fields['Restarts'] != '1' else ''}"
        return visible(how)

    def _in(self, job, states):
        return job is not None and self.state(job) in states

    def ended(self, job):
        """Whether Slurm says the job has ended (not where it cannot tell)."""
        return self._in(job, ENDED)

    def ended_early(self, job):
        """Whether the job ended from outside (a cancel, a limit, a
        preemption), before its node may have begun."""
        return self._in(job, ENDED_EARLY)

    def running(self, job):
        """Whether Slurm says the job runs (or is starting, or ending)."""
        return self._in(job, RUNNING)

    def waiting(self, job):
        """Whether Slurm says the job waits to start (or is suspended)."""
        return self._in(job, WAITING)

    def live(self, job):
        """Whether the job may still run: Slurm holds it, and it has not ended."""
        return self.state(job) is not None and not self.ended(job) and not self.fields[job].get("accounted")

    def requeued(self, job):
        """Whether the job waits to start again (requeued, or preempted and requeued)."""
        return self.state(job) in WAITING and self.fields[job].get("Restarts") not in (None, "", "0")


def not_this_fleets(record, fields, cluster):
    """Why the job Slurm describes by these fields (scontrol's, on the cluster
    of this name, None where Slurm did not say it) is not one of this fleet's,
    or None: its name must hold the fleet's id, and its cluster and its
    submit time be those recorded."""
    job = fields.get("JobId", "?")
    if cluster and record.get("cluster") and cluster != record["cluster"]:
        return f"the fleet's jobs are of cluster {record['cluster']}, and Slurm here is cluster {cluster}"
    if fields.get("JobName") != job_name(record):
        return (f"Slurm's job {job} is named {visible(str(fields.get('JobName'))[:80], one_line=True)!r}, not "
                f"{job_name(record)!r}")
    recorded, now = record["submit_times"].get(job), fields.get("SubmitTime")
    # A requeue gives the job a new submit time, after its first.
    requeued = fields.get("Restarts") not in (None, "", "0") and isinstance(now, str) and SUBMIT_TIME.match(now) \
        and recorded and now > recorded
    if recorded and now != recorded and not requeued:
        return (f"Slurm's job {job} was submitted at {visible(str(now)[:40], one_line=True)}, and the fleet's at "
                f"{recorded}")
    return None
