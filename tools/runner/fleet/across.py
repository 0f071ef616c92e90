"""fleet across: the across report of a fleet's comparisons that finished,
the nodes of one kind pooled; made by the last node to end, one at a time."""

import argparse
import os
import time

from .. import RunnerError
from ..args import caller_path
from ..files.writing import place, remove, write_text
from ..measuring.filelocks import Unsupported, try_lock
from ..measuring.result_folder import is_complete
from ..terminal import say, visible
from .actions import ACTIONS, folder_parser
from .record import ACROSS, ACROSS_LOCK, NODES, comparison_folders, known_nodes, latest_job, node_note, read_record
from .slurm import Jobs, constraint_features


# In NODES: why the last making of the across report failed, while it stands.
ACROSS_FAILED = "across.failed"
# How long the last node to end waits for another making the across report.
ACROSS_WAIT = 600


def fleet_across(argv, context):
    args = folder_parser("across", ACTIONS["across"],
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
    return constraint_features(record["constraint"]) if isinstance(record.get("constraint"), str) else set()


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
