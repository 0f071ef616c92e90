"""The actions on a fleet's folder: their parser; fleet cancel, and fleet
resubmit of the nodes whose comparisons did not all finish."""

import os

from .. import RunnerError
from ..args import _Parser, caller_path
from ..files.writing import place, write_text
from ..measuring.result_folder import is_complete
from ..terminal import say
from .record import NODES, comparison_folders, hold_own, known_nodes, latest_job, read_record
from .slurm import Jobs, cancel_job, cancelled_mark, check_slurm_name, slurm_time
from .submitting import submit_nodes


def folder_parser(action, text, **flags):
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


def cancel(argv, context):
    args = folder_parser("cancel", ACTIONS["cancel"]).parse_args(argv)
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
        cancel_job(job)
        try:
            # For the status once Slurm has forgotten it: a job cancelled before its node began.
            place(os.path.join(folder, NODES), cancelled_mark(job), lambda path: write_text(path, ""))
        except OSError:
            pass
    say(context.out, f"fleet: job{'s' if len(live) > 1 else ''} {', '.join(live)} cancelled; each node keeps the runs "
                     f"it finished (./forkbench fleet status {folder})" + left_alone)
    return 0


def resubmit(argv, context):
    """fleet resubmit DIR: a job again for each node whose comparisons did not
    all end whole and whose job has ended, recorded beside its earlier ones."""
    p = folder_parser("resubmit", ACTIONS["resubmit"])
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
