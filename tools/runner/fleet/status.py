"""Reading a fleet from the login node: fleet status, fleet cancel and
fleet across."""

import argparse
import collections
import csv
import json
import os
import re
import time

from .. import RunnerError
from ..analysis.summary import PRECISION_TARGET
from ..args import _Parser, caller_path
from ..option_values import slurm_time
from ..measuring.filelocks import Unsupported, try_lock
from ..measuring.journal import read_plan
from ..measuring.result_folder import PLAN, RUNS, is_complete
from ..options import Options
from ..ownfiles import lexists, read_json, read_text
from ..reporting.export import write_text
from ..terminal import say, visible
from ..writing import place, remove
from .record import (ACROSS, ACROSS_LOCK, JOB_ID, MAX_NODES, NODES, comparison_folders, hold_own, known_nodes,
                     latest_job, node_note, not_this_fleets, read_record)
from .slurm import (ENDED, ENDED_EARLY, Unanswered, accounted_ends, cluster_name, jobs_fields, run_slurm,
                    slurm_reason)
from .submit import check_slurm_name, submit_nodes


def _folder_parser(action, text, **flags):
    """The action's parser: the fleet's folder, and these flags (name: help)."""
    p = _Parser(prog=f"forkbench fleet {action}", description=text)
    p.add_argument("folder", metavar="DIR", help="the fleet's folder")
    for name, help_text in flags.items():
        p.add_argument(f"--{name}", action="store_true", help=help_text)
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


def _progress(out, state):
    """What a node's journal says: runs made, of how many planned, and how many medians are precise."""
    if not lexists(os.path.join(out, PLAN)):
        return "no comparison yet (building, or waiting for quiet)" if state == "running" else "no comparison made"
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
    the end its script wrote, or a cancel's mark, or said to be unknown."""
    try:
        status = read_text(os.path.join(folder, NODES, f"job-{job}.end"), 64).strip()
    except (OSError, RunnerError):
        status = None
    if status is not None and status.isdigit():
        return f"ended: its script ran to its end (its node's step exited {status})"
    if os.path.isfile(os.path.join(folder, NODES, f"job-{job}.cancelled")):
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

    def ended(self, job):
        """Whether Slurm says the job has ended (not where it cannot tell)."""
        return job is not None and self.state(job) in ENDED

    def live(self, job):
        """Whether the job may still run: Slurm holds it, and it has not ended."""
        return self.state(job) is not None and not self.ended(job) and not self.fields[job].get("accounted")

    def requeued(self, job):
        """Whether the job waits to start again (requeued, or preempted and requeued)."""
        return self.state(job) in WAITING and self.fields[job].get("Restarts") not in (None, "", "0")


# Slurm's states of a job that waits to start, or that runs.
WAITING = ("PENDING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "SUSPENDED")
RUNNING = ("RUNNING", "CONFIGURING", "COMPLETING")
# The states a comparison is told in, by what they come to: still going
# (running, waiting), ended well (done), or ended otherwise.
GOING = ("running", "starting", "waiting", "not known")
DONE = ("done",)


def _node_entries(folder, record, name, jobs, detail=True):
    """A node's entries of the status: each comparison, its state, what is
    said of it, its runs (read only with detail), and the node's job."""
    job = latest_job(record, name)
    base = {"node": name, "job": job, "job_state": jobs.state(job) if job else None,
            "job_said": jobs.said(job) if job else None}
    state = base["job_state"]
    node_state = node_note(folder, name)
    if not node_state:
        if not job:
            kind, said = "not submitted", f": Slurm took no job for it ('./forkbench fleet resubmit {folder}' submits one)"
        elif not jobs.answered(job):
            kind, said = "not known", ": it wrote nothing yet, and Slurm did not answer"
        elif state in RUNNING:
            kind, said = "starting", ""
        elif state in WAITING:
            kind, said = "waiting", ""
        elif state in ENDED_EARLY:
            kind, said = "never started", f": its job ended first ({state.lower()})"
        elif state in ENDED:
            words = os.path.join(folder, f"slurm-{job}.out")
            kind, said = "never wrote", (f" into {folder}: does the node see it? " + (
                f"(its words are in {words})" if os.path.isfile(words) else
                "(nor could Slurm write the job's words there)"))
        elif job and os.path.isfile(os.path.join(folder, NODES, f"job-{job}.cancelled")):
            kind, said = "never started", ": its job was cancelled first"
        else:
            # Slurm forgot the job and keeps no accounting: how it ended is not known.
            kind, said = "never wrote", (f" into {folder}, and Slurm no longer says how its job ended: cancelled "
                                         "while it waited, or its node does not see the folder")
        return [dict(base, comparison=name, state=kind, said=said, progress=None)]
    kind, said = node_state.get("state", "?"), ""
    if kind == "running" and job and not jobs.answered(job):
        said = " (as its note says; Slurm did not answer)"
    elif kind in ("running", "stopped", "failed") and job and jobs.requeued(job):
        kind, said = "waiting", " to go on from its journal (its job was requeued)"
    elif kind == "running" and job and state not in RUNNING:
        kind, said = "stopped", f" ({state.lower()})" if state else " (its job has ended)"
    said += f": {node_state['why']}" if node_state.get("why") else ""
    noted = node_state.get("job")  # the job that wrote the note, a hand-submitted one too
    words = os.path.join(folder, f"slurm-{noted if isinstance(noted, str) and JOB_ID.match(noted) else job}.out")
    if kind in ("failed", "stopped") and os.path.isfile(words):
        said += f" (its words: {words})"
    entries = []
    for out in comparison_folders(folder, name, record["repeats"]):
        this = ("done", "") if is_complete(out) else (kind, said)  # a repeat that ended is done
        entries.append(dict(base, comparison=os.path.basename(out), state=this[0], said=this[1],
                            progress=_progress(out, this[0]) if detail else ""))
    return entries


# In NODES: why the last making of the across report failed, while it stands.
ACROSS_FAILED = "across.failed"


def _across_state(folder):
    """(the across report's path or None, why its last making failed or None)."""
    across_md = os.path.join(folder, ACROSS, "across.md")
    try:
        failed = visible(read_text(os.path.join(folder, NODES, ACROSS_FAILED), 4096).strip()) or None
    except (OSError, RunnerError):
        failed = None
    return across_md if os.path.isfile(across_md) else None, failed


def fleet_view(folder, record):
    """The fleet's state as values: its comparisons' entries, what they come
    to, the across report, and the exit status that says it (0 every
    comparison done and every job ended, 3 some still going, 1 some ended
    otherwise)."""
    jobs = Jobs(folder, record)
    names = known_nodes(folder, record)
    entries, counts, going, more = [], collections.Counter(), False, 0
    for name in names[:MAX_NODES]:
        # Past the comparisons a status shows, they are counted, not read.
        these = _node_entries(folder, record, name, jobs, detail=len(entries) < SHOWN)
        counts.update(e["state"] for e in these)
        # A node's job that still runs (the last one makes the across report after its comparisons) is going too.
        going = going or any(e["state"] in GOING or e["job_state"] in RUNNING + WAITING for e in these)
        kept = these[:max(0, SHOWN - len(entries))]
        entries += kept
        more += len(these) - len(kept)
    across, across_failed = _across_state(folder)
    code = 3 if going else 0 if counts and all(s in DONE for s in counts) else 1
    return {"folder": folder, "nodes": len(names), "jobs": len(record["jobs"]),
            "comparisons": entries, "comparisons_not_shown": more,
            "nodes_not_read": max(0, len(names) - MAX_NODES), "counts": dict(counts), "across": across,
            "across_failed": across_failed, "slurm_answered": jobs.silent is None, "elsewhere": jobs.elsewhere,
            "state": STATE_WORDS[code], "exit": code}

STATE_WORDS = {0: "done", 1: "failed", 3: "running"}


def _status_text(view, record):
    folder, names = view["folder"], view["nodes"]
    lines = [f"fleet {folder}: {names} node{'s' if names != 1 else ''}, a job each"
             + (f"; {view['jobs']} jobs in all, resubmits included" if view["jobs"] > names else "")]
    if view["elsewhere"]:
        lines.append(f"  {view['elsewhere']}: nothing it says of jobs by these ids is the fleet's")
    if not view["comparisons"]:
        lines.append("  no job was submitted" if not record["jobs"] else f"  no node wrote into {folder}")
    for e in view["comparisons"]:
        lines.append(f"  {e['comparison']:<16} {e['state']}{e['said']}" + (f"; {e['progress']}" if e["progress"]
                                                                            else "")
                     + (f" [{e['job_said']}]" if e["job_said"] else ""))
    if view["comparisons_not_shown"]:
        lines.append(f"  ... and {view['comparisons_not_shown']} comparisons more")
    if view["nodes_not_read"]:
        lines.append(f"  ... and {view['nodes_not_read']} nodes more than a fleet has, not read")
    counts = collections.Counter(view["counts"])
    if len(counts) > 1 or sum(counts.values()) > 4:
        # A long list ends with what it comes to.
        lines.append("  comparisons: " + ", ".join(f"{n} {what}" for what, n in counts.most_common()))
    if view["across"]:
        lines.append(f"  across: {view['across']}" + (f" (made again, it failed: {view['across_failed']})"
                                                     if view["across_failed"] else ""))
    elif view["across_failed"]:
        lines.append(f"  across: failed: {view['across_failed']}")
    else:
        lines.append("  across: not yet made")
    return "\n".join(_bounded(line) for line in lines)


# How often status --wait asks Slurm again.
WAIT_EVERY = 10


def status(argv, context):
    args = _folder_parser("status", ACTIONS["status"], json="the state as JSON, for a script",
                          wait="return once every job has ended (not while Slurm is silent)").parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    view = fleet_view(folder, record)
    said = None
    while args.wait and view["exit"] == 3:
        # While it waits, what the comparisons come to, each time that changes.
        now = ", ".join(f"{n} {what}" for what, n in collections.Counter(view["counts"]).most_common())
        if now != said:
            context.progress(f"forkbench: fleet {folder}: {now or 'no comparison yet'}; waiting")
            said = now
        time.sleep(WAIT_EVERY)
        view = fleet_view(folder, read_record(folder))
    if args.json:
        # What is said of each comparison, without the punctuation that joins it to its state in a line.
        said = [dict(e, said=e["said"].lstrip(" :") or None) for e in view["comparisons"]]
        say(context.out, json.dumps(dict(view, comparisons=said), indent=1))
    else:
        say(context.out, _status_text(view, record))
    return view["exit"]


def cancel(argv, context):
    args = _folder_parser("cancel", ACTIONS["cancel"]).parse_args(argv)
    folder = caller_path(args.folder)
    hold_own(folder, "cancel")
    record = read_record(folder)
    if not record.get("jobs"):
        raise RunnerError(f"{folder} names no job to cancel")
    # Only what squeue says: a job it no longer holds is not cancelled, whatever its accounting says.
    jobs = Jobs(folder, record, accounting=False)
    if jobs.silent:
        raise RunnerError(f"{jobs.silent}: nothing was cancelled; cancel again once Slurm answers")
    if jobs.elsewhere:
        raise RunnerError(f"nothing of {folder} is cancelled: {jobs.elsewhere}")
    # Only the fleet's own: a job by one of its ids that is another's is left alone.
    live = [j for j in record["jobs"] if jobs.live(j)]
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
        try:
            # For the status once Slurm has forgotten it: a job cancelled before its node began.
            place(os.path.join(folder, NODES), f"job-{job}.cancelled", lambda path: write_text(path, ""))
        except OSError:
            pass
    say(context.out, f"fleet: job{'s' if len(live) > 1 else ''} {', '.join(live)} cancelled; each node keeps the runs "
                     f"it finished (./forkbench fleet status {folder})" + left_alone)
    return 0


def resubmit(argv, context):
    """fleet resubmit DIR: a job again for each node whose comparisons did not
    all end whole and whose job has ended, recorded beside its earlier ones."""
    p = _folder_parser("resubmit", ACTIONS["resubmit"])
    p.add_argument("--time", type=slurm_time, metavar="LIMIT",
                   help="a new time limit for the jobs submitted again (a fleet cut by its limit goes on in a longer)")
    p.add_argument("--partition", metavar="P", help="the partition the jobs submitted again go to")
    args = p.parse_args(argv)
    check_slurm_name("partition", args.partition)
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
        if job and not jobs.answered(job):
            # A job whose state is not known may still run: submitted again, it would run twice.
            raise RunnerError(f"job {job} of {name}: {jobs.silent or jobs.fields[job]['silent']}: nothing was "
                              "submitted; resubmit once Slurm answers")
        (still if job and jobs.live(job) else left).append(name)
    if not left:
        raise RunnerError(f"nothing of {folder} to submit again: " + (
            f"the jobs of {', '.join(still)} are still pending or running (follow them with './forkbench fleet "
            f"status {folder}', or cancel them first)" if still else
            f"every node has finished ('./forkbench fleet across {folder}' makes the report)"))
    if args.time and args.time != record["time_limit"]:
        # The fleet's limit from here on, in its record and so in the script made from it; each job
        # submitted before keeps its own, by which its node judges a stop.
        limits = record.setdefault("job_time_limits", {})
        for job in record["jobs"] if record["time_limit"] else ():
            limits.setdefault(job, record["time_limit"])
        record["time_limit"] = args.time
    if args.partition:
        record["partition"] = args.partition
    submit_nodes(folder, record, left, "submitting the node's job again")
    new = [record["node_jobs"][n][-1] for n in left]
    say(context.out, f"fleet: {', '.join(f'job {j} on {n}' for j, n in zip(new, left))}, each going on from its "
                     "journal" + (f"; {', '.join(still)} still run{'s' if len(still) == 1 else ''}" if still else "")
                     + f"\nfollow it with: ./forkbench fleet status {folder}")
    return 0


# How long the last node to end waits for another making the across report.
ACROSS_WAIT = 600


def fleet_across(argv, context):
    args = _folder_parser("across", ACTIONS["across"],
                          last="as a node's job runs it: made only once no node's comparison runs or waits",
                          programs="with a table of every program's time on each kind of node").parse_args(argv)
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
                kinds[out] = node_kind(node_state, kind_features(record))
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
    across_args = argparse.Namespace(folders=finished, out=os.path.join(folder, ACROSS), programs=args.programs,
                                     left_out=left_out, kinds=kinds)
    # Two nodes ending at once would both make it: one at a time, each of what had finished by then.
    held = _across_lock(folder)
    try:
        made = across.run(across_args, context)
        remove(os.path.join(folder, NODES, ACROSS_FAILED))
        return made
    except RunnerError as e:
        # Said by the status, which would otherwise read 'not yet made' for ever.
        try:
            place(os.path.join(folder, NODES), ACROSS_FAILED, lambda path: write_text(path, str(e)[:2000] + "\n"))
        except OSError:
            pass
        raise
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


def kind_features(record):
    """The Slurm features that tell the fleet's kinds of node apart: those
    given with --kind-features, else those its --constraint names."""
    given = record.get("kind_features")
    if isinstance(given, list):
        return {f for f in given if isinstance(f, str)}
    return set(re.split(r"[&,|]", record["constraint"])) - {""} if isinstance(record.get("constraint"), str) else set()


def node_kind(note, telling):
    """What a node is, as its note says: its processor and, of the Slurm
    features it has, those that tell kinds apart (nodes of one kind pool in
    across, whatever their machine ids or their racks)."""
    kind = note.get("kind") if isinstance(note.get("kind"), dict) else {}
    cpu = kind.get("cpu_model") if isinstance(kind.get("cpu_model"), str) else None
    features = kind.get("features") if isinstance(kind.get("features"), str) else ""
    if not cpu:
        return None
    features = ",".join(sorted(f for f in features.split(",") if f in telling))
    return visible(cpu[:100]) + (f" [{visible(features[:100])}]" if features else "")
