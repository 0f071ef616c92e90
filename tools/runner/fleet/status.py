"""fleet status: each node's state from Slurm, its progress from its
journal, and the across report once it is there; as text or JSON, once or
until every job has ended."""

import collections
import csv
import json
import os
import time

from .. import RunnerError
from ..analysis.summary import PRECISION_TARGET
from ..args import caller_path
from ..files.reading import lexists, read_json, read_text
from ..measuring.journal import read_plan
from ..measuring.result_folder import PLAN, RUNS, is_complete
from ..options import Options
from ..terminal import say, visible
from .across import ACROSS_FAILED
from .actions import ACTIONS, folder_parser
from .record import (ACROSS, JOB_ID, MAX_NODES, NODES, comparison_folders, known_nodes, latest_job, node_note,
                     read_record)
from .slurm import Jobs, cancelled_mark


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
        elif jobs.running(job):
            kind, said = "starting", ""
        elif jobs.waiting(job):
            kind, said = "waiting", ""
        elif jobs.ended_early(job):
            kind, said = "never started", f": its job ended first ({state.lower()})"
        elif jobs.ended(job):
            words = os.path.join(folder, f"slurm-{job}.out")
            kind, said = "never wrote", (f" into {folder}: does the node see it? " + (
                f"(its words are in {words})" if os.path.isfile(words) else
                "(nor could Slurm write the job's words there)"))
        elif job and os.path.isfile(os.path.join(folder, NODES, cancelled_mark(job))):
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
    elif kind == "running" and job and not jobs.running(job):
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
        going = going or any(e["state"] in GOING or jobs.running(e["job"]) or jobs.waiting(e["job"]) for e in these)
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
    args = folder_parser("status", ACTIONS["status"], json="the state as JSON, for a script",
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
