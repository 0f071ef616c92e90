"""Reading a fleet from the login node: fleet status, fleet cancel and
fleet across."""

import argparse
import collections
import csv
import os

from .. import RunnerError
from ..analysis.summary import PRECISION_TARGET
from ..args import _Parser, caller_path
from ..measuring.result_folder import PLAN, RUNS, is_complete
from ..ownfiles import read_json, read_text
from ..terminal import say, visible
from .record import ACROSS, NODES, comparison_folders, known_nodes, node_note, read_record, write_record
from .slurm import (ENDED, ENDED_EARLY, accounted_end, job_fields, job_state, not_ours, run_slurm, sbatch,
                    slurm_reason)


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


def _progress(out):
    """What a node's journal says: runs made, of how many planned, and how many medians are precise."""
    try:
        plan = read_json(os.path.join(out, PLAN))
    except (OSError, RunnerError):
        return "no comparison yet (building, or waiting for quiet)"
    try:
        # A run made again (spoiled) is not counted.
        rows = [r for r in csv.DictReader(read_text(os.path.join(out, RUNS)).splitlines()) if not r.get("made_again")]
    except (OSError, RunnerError, csv.Error):
        rows = []
    programs = len(plan.get("selection") or []) if isinstance(plan, dict) else 0
    fixed = (plan.get("options") or {}).get("runs") if isinstance(plan, dict) else None
    made = f"{len(rows)} of {fixed * programs} runs" if fixed and programs else f"{len(rows)} runs"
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
        return f"ended: its script ran to its end (across's exit status {status})"
    return ("no longer known to Slurm, which keeps no accounting here: it ended before its script's end "
            "(cancelled, out of time, or failed); each node's note below says how it ended")


def status(argv, context):
    args = _folder_parser("status", ACTIONS["status"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    job = record["jobs"][-1] if record.get("jobs") else None
    state, reason, restarts = job_state(job) if job else (None, None, None)
    if job and state is None:
        # Slurm no longer holds the job: its accounting, where there is any, says how it ended.
        state = accounted_end(job)
        how = f"{state} (from Slurm's accounting)" if state else _forgotten(folder, job)
    else:
        how = state or "no job"
    if state == "PENDING" and reason not in (None, "None"):
        how += f" ({reason})"
    if restarts not in (None, "0"):
        how += f", requeued {restarts} time{'s' if restarts != '1' else ''}"
    earlier = record["jobs"][:-1]
    lines = [f"fleet {folder}: job {job}, {visible(how)}"
             + (f" (submitted again; before it: job {', '.join(earlier)})" if earlier else "")]
    names = known_nodes(folder)
    if not names:
        lines.append("  no node has started yet" if state in ("PENDING", None) else
                     f"  no node wrote into {folder}: is it on a filesystem the nodes share?")
    counts = collections.Counter()
    for name in names:
        node_state = node_note(folder, name)
        if not node_state:
            # (what it comes to, what is said of it)
            if state in ("RUNNING", "CONFIGURING"):
                kind, said = "starting", ""
            elif state in ENDED_EARLY:
                kind, said = "never started", f": the job ended first ({state.lower()})"
            else:
                kind, said = "never wrote", (f" into {folder}: does the node see it? (its words are in "
                                             f"{folder}/slurm-{job}-{name}.out)")
            lines.append(f"  {name:<16} {kind}{said}")
            counts[kind] += 1
            continue
        kind, said = node_state.get("state", "?"), ""
        if kind == "running" and job and state not in ("RUNNING", "COMPLETING"):
            kind, said = "stopped", f" ({state.lower()})" if state else " (the job has ended)"
        said += f": {node_state['why']}" if node_state.get("why") else ""
        for out in comparison_folders(folder, name, record["repeats"]):
            this = ("done", "") if is_complete(out) else (kind, said)  # a repeat that ended is done
            lines.append(f"  {os.path.basename(out):<16} {this[0]}{this[1]}; {_progress(out)}")
            counts[this[0]] += 1
    if len(counts) > 1 or sum(counts.values()) > 4:
        # A long list ends with what it comes to.
        lines.append("  comparisons: " + ", ".join(f"{n} {what}" for what, n in counts.most_common()))
    across_md = os.path.join(folder, ACROSS, "across.md")
    lines.append(f"  across: {across_md}" if os.path.isfile(across_md) else "  across: not yet made")
    say(context.out, "\n".join(lines))
    return 0


def cancel(argv, context):
    args = _folder_parser("cancel", ACTIONS["cancel"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    if not record.get("jobs"):
        raise RunnerError(f"{folder} names no job to cancel")
    cancelled = []
    for job in reversed(record["jobs"]):
        fields = job_fields(job)
        if fields is None or fields.get("JobState") in ENDED:
            continue  # ended: forgotten by Slurm, or remembered as ended
        why = not_ours(fields, folder)
        if why:
            raise RunnerError(f"job {job} is not cancelled: {why}")
        code, text = run_slurm(["scancel", job], "cancelling the job")
        if code != 0:
            raise RunnerError(f"Slurm did not cancel job {job}: {slurm_reason(text)}")
        cancelled.append(job)
    if not cancelled:
        job = record["jobs"][-1]
        raise RunnerError(f"job {job} is not cancelled: {not_ours(job_fields(job), folder) or 'it has ended'}")
    say(context.out, f"fleet: job {', '.join(reversed(cancelled))} cancelled; each node keeps the runs it finished "
                     f"(./forkbench fleet status {folder})")
    return 0


def resubmit(argv, context):
    """fleet resubmit DIR: one job of the fleet's script on the nodes whose
    comparisons did not all end whole (the whole fleet again where no node
    is known), recorded beside the fleet's earlier jobs."""
    args = _folder_parser("resubmit", ACTIONS["resubmit"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    for job in record["jobs"]:
        state = job_state(job)[0]
        if state is not None and state not in ENDED:
            raise RunnerError(f"job {job} of this fleet is still {visible(state).lower()}: follow it with "
                              f"'./forkbench fleet status {folder}', or cancel it first")
    known = known_nodes(folder)
    left = [n for n in known
            if not all(is_complete(out) for out in comparison_folders(folder, n, record["repeats"]))]
    if known and not left:
        raise RunnerError(f"every node of {folder} has finished; nothing to submit again "
                          f"('./forkbench fleet across {folder}' makes the report)")
    # The names come from the fleet's folder, checked as node names: never an option.
    job = sbatch([f"--nodes={len(left)}", f"--nodelist={','.join(left)}"] if left else [], folder,
                 "submitting the job again")
    record["jobs"].append(job)
    write_record(folder, record)
    say(context.out, f"fleet: job {job} on {', '.join(left) if left else 'the nodes the fleet asked for'}, each "
                     f"going on from its journal\nfollow it with: ./forkbench fleet status {folder}")
    return 0


def fleet_across(argv, context):
    args = _folder_parser("across", ACTIONS["across"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    finished, left_out, out_of_time = [], [], []
    for name in known_nodes(folder):
        node_state = node_note(folder, name)
        for out in comparison_folders(folder, name, record["repeats"]):
            if os.path.islink(out):
                left_out.append(f"{os.path.basename(out)} (a link, not a node's folder)")
            elif is_complete(out) and os.path.isfile(os.path.join(out, "results.json")):
                finished.append(out)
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
        raise RunnerError(f"across needs two finished comparisons; {len(finished)} of the fleet's finished"
                          + (f" (left out: {', '.join(left_out)})" if left_out else ""))
    from ..commands import across
    across_args = argparse.Namespace(folders=finished, out=os.path.join(folder, ACROSS), programs=False,
                                     left_out=left_out)
    return across.run(across_args, context)
