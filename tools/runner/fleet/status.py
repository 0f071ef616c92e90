"""Reading a fleet from the login node: fleet status, fleet cancel and
fleet across."""

import argparse
import collections
import csv
import os
import time

from .. import RunnerError
from ..analysis.summary import PRECISION_TARGET
from ..args import _Parser, caller_path
from ..measuring.filelocks import Unsupported, try_lock
from ..measuring.journal import read_plan
from ..measuring.result_folder import PLAN, RUNS, is_complete
from ..options import Options
from ..ownfiles import lexists, read_json, read_text
from ..terminal import say, visible
from .record import (ACROSS, ACROSS_LOCK, JOB_ID, MAX_NODES, NODES, comparison_folders, hold_own, known_nodes,
                     latest_job, node_note, not_this_fleets, read_record)
from .slurm import ENDED, ENDED_EARLY, accounted_end, cluster_name, jobs_fields, run_slurm, slurm_reason
from .submit import submit_nodes


def _folder_parser(action, text):
    p = _Parser(prog=f"forkbench fleet {action}", description=text)
    p.add_argument("folder", metavar="DIR", help="the fleet's folder")
    return p


ACTIONS = {
    "status": "each node's state from Slurm, its progress from its journal, and the across report once it is there",
    "cancel": "cancel the fleet's jobs still pending or running: every node stops, keeping the runs it finished",
    "resubmit": "submit again the nodes whose comparisons did not all finish: each goes on from its journal",
    "across": "make the across report of the comparisons that finished, into DIR/across",
}


# A line of the status at most, and the comparisons it shows a line each (the
# rest counted): a node's files hold what anyone may have written there.
LINE_LIMIT = 500
SHOWN = 1000


def _bounded(line):
    return line if len(line) <= LINE_LIMIT else line[:LINE_LIMIT - 3] + "..."


def _progress(out):
    """What a node's journal says: runs made, of how many planned, and how many medians are precise."""
    if not lexists(os.path.join(out, PLAN)):
        return "no comparison yet (building, or waiting for quiet)"
    try:
        # Read and checked as a resume reads it: the options a comparison runs with.
        plan = read_plan(out)
        fixed = Options.from_plan(plan.get("options"), os.path.join(out, PLAN)).runs
    except (OSError, RunnerError) as e:
        return f"its plan cannot be read ({visible(str(e), one_line=True)[:200]})"
    try:
        # A run made again (spoiled) is not counted.
        rows = [r for r in csv.DictReader(read_text(os.path.join(out, RUNS)).splitlines()) if not r.get("made_again")]
    except (OSError, RunnerError, csv.Error):
        rows = []
    selection = plan.get("selection")
    programs = len(selection) if isinstance(selection, list) else len(plan["programs"])
    made = f"{len(rows)} of {fixed * programs} runs" if fixed and programs else \
        f"{len(rows)} run{'' if len(rows) == 1 else 's'}"
    try:
        summary = read_json(os.path.join(out, "results.json")).get("summary") or []
        # half_width is already a share of the median
        precise = sum(1 for r in summary if isinstance(r, dict) and isinstance(r.get("half_width"), (int, float))
                      and not isinstance(r.get("half_width"), bool) and 0 <= r["half_width"] <= PRECISION_TARGET)
        made += f", {precise}/{len(summary)} medians within +-5%"
    except (OSError, RunnerError, AttributeError):
        pass
    return made


def _forgotten(folder, job):
    """How a job that Slurm no longer holds, nor accounts for, ended: from
    the end its script wrote, or said to be unknown."""
    try:
        status = read_text(os.path.join(folder, NODES, f"job-{job}.end"), 64).strip()
    except (OSError, RunnerError):
        status = None
    if status is not None and status.isdigit():
        return f"ended: its script ran to its end (its node's step exited {status})"
    return ("no longer known to Slurm, which keeps no accounting here: it ended before its script's end "
            "(cancelled, out of time, or failed)")


class Jobs:
    """What Slurm says of a fleet's jobs, read once: (state, said) of each.
    A job Slurm holds by one of the fleet's ids that is not the fleet's (of
    another fleet, or of a cluster restarted since) is not read as the
    fleet's; nor is anything Slurm says, where it is another cluster."""

    def __init__(self, folder, record):
        self.folder = folder
        self.cluster = cluster_name()
        self.elsewhere = not_this_fleets(record, {}, self.cluster) if self.cluster and record.get("cluster") \
            and self.cluster != record["cluster"] else None
        fields = {} if self.elsewhere else jobs_fields(record["jobs"])
        self.others = {job: why for job, why in ((j, not_this_fleets(record, f, self.cluster))
                                                 for j, f in fields.items()) if why}
        self.fields = {j: f for j, f in fields.items() if j not in self.others}

    def state(self, job):
        """Slurm's state of the job, from its accounting once it forgot it; None where nothing tells."""
        if job not in self.fields:
            # The accounting of a job by that id on another cluster, or of another's job now, is not the fleet's.
            accounted = None if self.elsewhere or job in self.others else accounted_end(job)
            self.fields[job] = {"JobState": accounted, "accounted": True} if accounted else {}
        return self.fields[job].get("JobState")

    def said(self, job):
        """The job and its state in words: 'job 12 RUNNING', 'job 12 PENDING (Resources)'."""
        state = self.state(job)
        fields = self.fields.get(job) or {}
        if state is None:
            return f"job {job} {_forgotten(self.folder, job)}" + (
                f" ({self.others[job]}: not the fleet's)" if job in self.others else "")
        how = f"job {job} {state}" + (" (from Slurm's accounting)" if fields.get("accounted") else "")
        if state == "PENDING" and fields.get("Reason") not in (None, "None"):
            how += f" ({fields['Reason']}" + (f", not before {fields['StartTime']}" if fields.get("Reason") ==
                                              "BeginTime" and fields.get("StartTime") else "") + ")"
        if fields.get("Restarts") not in (None, "0"):
            how += f", requeued {fields['Restarts']} time{'s' if fields['Restarts'] != '1' else ''}"
        return visible(how)

    def ended(self, job):
        """Whether Slurm says the job has ended (not where it cannot tell)."""
        return job is not None and self.state(job) in ENDED

    def live(self, job):
        """Whether the job may still run: Slurm holds it, and it has not ended."""
        return self.state(job) is not None and not self.ended(job) and not self.fields[job].get("accounted")


def _node_lines(folder, record, name, jobs, counts, detail=True):
    """A node's lines of the status: each comparison, its state, its runs
    (read only with detail), and the node's job."""
    job = latest_job(record, name)
    job_said = f" [{jobs.said(job)}]" if job else ""
    state = jobs.state(job) if job else None
    node_state = node_note(folder, name)
    if not node_state:
        if state in ("RUNNING", "CONFIGURING"):
            kind, said = "starting", ""
        elif state in ("PENDING", "REQUEUED", "REQUEUE_HOLD", "SUSPENDED"):
            kind, said = "waiting", ""
        elif state in ENDED_EARLY:
            kind, said = "never started", f": its job ended first ({state.lower()})"
        else:
            words = os.path.join(folder, f"slurm-{job}.out")
            kind, said = "never wrote", (f" into {folder}: does the node see it? " + (
                f"(its words are in {words})" if job and os.path.isfile(words) else
                "(nor could Slurm write the job's words there)"))
        counts[kind] += 1
        return [f"  {name:<16} {kind}{said}{job_said}"]
    kind, said = node_state.get("state", "?"), ""
    if kind == "running" and job and state not in ("RUNNING", "COMPLETING"):
        kind, said = "stopped", f" ({state.lower()})" if state else " (its job has ended)"
    said += f": {node_state['why']}" if node_state.get("why") else ""
    noted = node_state.get("job")  # the job that wrote the note, a hand-submitted one too
    words = os.path.join(folder, f"slurm-{noted if isinstance(noted, str) and JOB_ID.match(noted) else job}.out")
    if kind in ("failed", "stopped") and os.path.isfile(words):
        said += f" (its words: {words})"
    lines = []
    for out in comparison_folders(folder, name, record["repeats"]):
        this = ("done", "") if is_complete(out) else (kind, said)  # a repeat that ended is done
        progress = _progress(out) if detail else ""
        lines.append(f"  {os.path.basename(out):<16} {this[0]}{this[1]}; {progress}{job_said}")
        counts[this[0]] += 1
    return lines


def status(argv, context):
    args = _folder_parser("status", ACTIONS["status"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    jobs = Jobs(folder, record)
    names = known_nodes(folder, record)
    lines = [f"fleet {folder}: {len(names)} node{'s' if len(names) != 1 else ''}, a job each"
             + (f"; {len(record['jobs'])} jobs in all, resubmits included" if len(record["jobs"]) > len(names)
                else "")]
    if jobs.elsewhere:
        lines.append(f"  {jobs.elsewhere}: nothing it says of jobs by these ids is the fleet's")
    if not names:
        lines.append("  no job was submitted" if not record["jobs"] else f"  no node wrote into {folder}")
    counts = collections.Counter()
    shown = 0
    for name in names[:MAX_NODES]:
        # Past the lines a status shows, the comparisons are counted, not read.
        node_lines = _node_lines(folder, record, name, jobs, counts, detail=shown < SHOWN)
        lines += node_lines[:max(0, SHOWN - shown)]
        shown += len(node_lines)
    if shown > SHOWN:
        lines.append(f"  ... and {shown - SHOWN} comparisons more")
    if len(names) > MAX_NODES:
        lines.append(f"  ... and {len(names) - MAX_NODES} nodes more than a fleet has, not read")
    if len(counts) > 1 or sum(counts.values()) > 4:
        # A long list ends with what it comes to.
        lines.append("  comparisons: " + ", ".join(f"{n} {what}" for what, n in counts.most_common()))
    across_md = os.path.join(folder, ACROSS, "across.md")
    lines.append(f"  across: {across_md}" if os.path.isfile(across_md) else "  across: not yet made")
    say(context.out, "\n".join(_bounded(line) for line in lines))
    return 0


def cancel(argv, context):
    args = _folder_parser("cancel", ACTIONS["cancel"]).parse_args(argv)
    folder = caller_path(args.folder)
    hold_own(folder, "cancel")
    record = read_record(folder)
    if not record.get("jobs"):
        raise RunnerError(f"{folder} names no job to cancel")
    jobs = Jobs(folder, record)
    if jobs.elsewhere:
        raise RunnerError(f"nothing of {folder} is cancelled: {jobs.elsewhere}")
    # Only the fleet's own: a job by one of its ids that is another's is left alone.
    live = [j for j in record["jobs"] if j in jobs.fields and jobs.fields[j].get("JobState") not in ENDED]
    others = sorted(jobs.others, key=int)
    left_alone = (f" (Slurm's job{'s' if len(others) > 1 else ''} {', '.join(others)} by the fleet's ids "
                  f"{'are' if len(others) > 1 else 'is'} another's, left alone: {jobs.others[others[0]]})"
                  if others else "")
    if not live:
        raise RunnerError(f"no job of {folder} is pending or running: each has ended" + left_alone)
    for job in live:
        code, text = run_slurm(["scancel", job], "cancelling the job")
        if code != 0:
            raise RunnerError(f"Slurm did not cancel job {job}: {slurm_reason(text)}")
    say(context.out, f"fleet: job{'s' if len(live) > 1 else ''} {', '.join(live)} cancelled; each node keeps the runs "
                     f"it finished (./forkbench fleet status {folder})" + left_alone)
    return 0


def resubmit(argv, context):
    """fleet resubmit DIR: a job again for each node whose comparisons did not
    all end whole and whose job has ended, recorded beside its earlier ones."""
    args = _folder_parser("resubmit", ACTIONS["resubmit"]).parse_args(argv)
    folder = caller_path(args.folder)
    hold_own(folder, "resubmit")
    record = read_record(folder)
    jobs = Jobs(folder, record)
    if jobs.elsewhere:
        raise RunnerError(f"nothing of {folder} is submitted again: {jobs.elsewhere}; submit a new fleet on this one")
    left, still = [], []
    for name in known_nodes(folder, record):
        if all(is_complete(out) for out in comparison_folders(folder, name, record["repeats"])):
            continue
        job = latest_job(record, name)
        (still if job and jobs.live(job) else left).append(name)
    if not left:
        raise RunnerError(f"nothing of {folder} to submit again: " + (
            f"the jobs of {', '.join(still)} are still pending or running (follow them with './forkbench fleet "
            f"status {folder}', or cancel them first)" if still else
            f"every node has finished ('./forkbench fleet across {folder}' makes the report)"))
    submit_nodes(folder, record, left, "submitting the node's job again")
    new = [record["node_jobs"][n][-1] for n in left]
    say(context.out, f"fleet: {', '.join(f'job {j} on {n}' for j, n in zip(new, left))}, each going on from its "
                     "journal" + (f"; {', '.join(still)} still run{'s' if len(still) == 1 else ''}" if still else "")
                     + f"\nfollow it with: ./forkbench fleet status {folder}")
    return 0


# How long the last node to end waits for another making the across report.
ACROSS_WAIT = 600


def fleet_across(argv, context):
    p = _folder_parser("across", ACTIONS["across"])
    p.add_argument("--last", action="store_true",
                   help="as a node's job runs it: made only once no node's comparison runs or waits")
    args = p.parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    names = known_nodes(folder, record)
    if args.last:
        # A node is waited for while its comparison may still run: its note says nothing or running, and
        # Slurm does not say its job has ended (a job cancelled while pending, or whose node died, has).
        jobs = Jobs(folder, record)
        waiting = [n for n in names if node_note(folder, n).get("state") in (None, "running")
                   and not jobs.ended(latest_job(record, n))]
        if waiting:
            say(context.out, f"across waits for {', '.join(waiting)}: the last node to end makes it")
            return 0
    finished, left_out, out_of_time, kinds = [], [], [], {}
    for name in names:
        node_state = node_note(folder, name)
        for out in comparison_folders(folder, name, record["repeats"]):
            if os.path.islink(out):
                left_out.append(f"{os.path.basename(out)} (a link, not a node's folder)")
            elif is_complete(out) and os.path.isfile(os.path.join(out, "results.json")):
                finished.append(out)
                kinds[out] = node_kind(node_state)
            else:
                left_out.append(f"{os.path.basename(out)} ({node_state.get('state', 'not started')}"
                                + (f": {node_state['why']}" if node_state.get("why") else "") + ")")
                if node_state.get("time_limit") is True:
                    out_of_time.append(os.path.basename(out))
    if len(finished) < 2 and out_of_time and len(out_of_time) == len(left_out):
        # Nothing went wrong: the time limit cut the comparisons, and a resubmit goes on with them.
        say(context.out, f"across waits: {', '.join(out_of_time)} stopped at the time limit's warning; "
                         f"'./forkbench fleet resubmit {folder}' goes on from their runs")
        return 0
    if len(finished) < 2:
        if args.last:
            say(context.out, f"across: not made, {len(finished)} of the fleet's comparisons finished"
                             + (f" (left out: {', '.join(left_out)})" if left_out else ""))
            return 0
        raise RunnerError(f"across needs two finished comparisons; {len(finished)} of the fleet's finished"
                          + (f" (left out: {', '.join(left_out)})" if left_out else ""))
    from ..commands import across
    across_args = argparse.Namespace(folders=finished, out=os.path.join(folder, ACROSS), programs=False,
                                     left_out=left_out, kinds=kinds)
    # Two nodes ending at once would both make it: one at a time, each of what had finished by then.
    held = _across_lock(folder)
    try:
        return across.run(across_args, context)
    finally:
        if held:
            held.release()


def _across_lock(folder):
    deadline = time.monotonic() + ACROSS_WAIT
    while True:
        try:
            held = try_lock(os.path.join(folder, NODES, ACROSS_LOCK))
        except (Unsupported, OSError):
            return None  # a filesystem without locks: made without one
        if held or time.monotonic() > deadline:
            return held
        time.sleep(1)


def node_kind(note):
    """What a node is, as its note says: its processor and the Slurm features
    it has (nodes of one kind pool in across, whatever their machine ids)."""
    kind = note.get("kind") if isinstance(note.get("kind"), dict) else {}
    cpu = kind.get("cpu_model") if isinstance(kind.get("cpu_model"), str) else None
    features = kind.get("features") if isinstance(kind.get("features"), str) else ""
    if not cpu:
        return None
    return visible(cpu[:100]) + (f" [{visible(features[:100])}]" if features else "")
