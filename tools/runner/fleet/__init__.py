"""./forkbench fleet: a comparison on each of several nodes of a Slurm
cluster, each node to itself while it measures, brought together by across.

Slurm places and runs it all: one job holds the nodes (--exclusive, so no
other job shares them), and its batch script, written into the fleet's
folder first and kept, starts one step on each node. A node builds the
programs for its own processor in a build folder of its own, measures them
into DIR/<node>, and notes how it ended in DIR/nodes/<node>.json; once every
node has ended, well or not, across reads the comparisons that finished.
A requeued or preempted job (Slurm sends SIGTERM, then SIGKILL) starts its
script again, and each node goes on from its journal.

The folder must lie on a filesystem the nodes share, as a cluster's home or
project filesystem is: the nodes write there, and the submitter reads it."""

import argparse
import csv
import datetime
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

from .. import RunnerError, plain, values
from ..analysis.summary import PRECISION_TARGET
from ..args import _Parser, caller_path, parse, positive_int, slurm_time
from ..measuring.journal import PLAN, RUNS, is_complete
from ..options import Options
from ..output import say, visible
from ..ownfiles import check_output_folder, make_folders, make_output_folder, place, read_json, read_text
from ..programs.builds import REPO, CMake, parse_arches
from ..programs.selection import build_selection
from ..reporting.export import write_json, write_text
from ..units import h_mm_ss
from . import local_cluster

FLEET = "fleet.json"
SCRIPT = "fleet.sbatch"
NODES = "nodes"
ALLOCATED = "allocated.txt"  # in NODES: the nodes of the job's allocation, a name a line
BUILDS = "builds"
ACROSS = "across"
# What a fleet folder holds besides the nodes' comparisons.
OWN = (FLEET, SCRIPT, NODES, BUILDS, ACROSS)
# Compare options that make no sense on a node of a fleet.
REFUSED = {"resume": "--resume (a requeued node goes on by itself)",
           "import_source": "--import (it reads a Windows comparison; there is nothing to run)",
           "beside_others": "--beside-others (each node is the fleet's alone)",
           "out": "--out among the compare options (the fleet's --out names its folder)",
           "list": "--list"}
# Minutes added to the budget for the time limit: building on the node, the
# first pass (which runs every program once whatever it costs), the report
# and across.
BUILD_MINUTES = 20
SLACK_SHARE = 0.25
NODE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
JOB_ID = re.compile(r"^[0-9]{1,20}$")
JOB_NAME = "forkbench-fleet"
# What a path that the batch script names may not hold: a control character
# would end its line (a newline there starts a command), a quote its directive.
UNSCRIPTABLE = re.compile(r'[\x00-\x1f\x7f"]')
SLURM_TIMEOUT = 60


def _submit_parser():
    p = _Parser(prog="forkbench fleet submit",
                description="A comparison on each of N nodes of a Slurm cluster, each node to itself, then "
                            "across over them; the compare options follow the fleet's.")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--nodes", type=positive_int, metavar="N", help="this many distinct nodes")
    where.add_argument("--nodelist", metavar="LIST", help="these nodes, as Slurm names them (e.g. n[1-4])")
    p.add_argument("--constraint", metavar="FEATURES", help="node features, as sbatch --constraint takes them")
    p.add_argument("--partition", metavar="P")
    p.add_argument("--account", metavar="A")
    p.add_argument("--time", type=slurm_time, metavar="LIMIT",
                   help="the job's time limit: 90m, 2h, or as Slurm takes it (90, 1:30:00, 1-00:00:00); default: "
                        "the budget, the build and a margin, for each repeat")
    p.add_argument("--repeats", type=positive_int, default=1, metavar="K",
                   help="comparisons one after another on each node (default 1)")
    p.add_argument("--out", required=True, metavar="DIR", help="the fleet's folder, on a filesystem the nodes share")
    return p


def _folder_parser(action, text):
    p = _Parser(prog=f"forkbench fleet {action}", description=text)
    p.add_argument("folder", metavar="DIR", help="the fleet's folder")
    return p


ACTIONS = {
    "status": "each node's state from Slurm, its progress from its journal, and the across report once it is there",
    "cancel": "cancel the fleet's job: every node stops, keeping the runs it finished",
    "across": "make the across report of the comparisons that finished, into DIR/across",
}


def _slurm(argv, what):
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


def _slurm_reason(text):
    """Slurm's own words, on one line."""
    if "Could not establish a configuration source" in text:
        return ("Slurm has no configuration here (no /etc/slurm/slurm.conf, and SLURM_CONF names none): run this "
                "on the cluster's login node")
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return visible(" ".join(lines))[:300] or "no reason given"


def time_limit(options, repeats, given=None):
    """The job's time limit in seconds: given, or the budget with a margin,
    the build and the report, for each repeat."""
    if given:
        return given
    if options.runs:
        raise RunnerError("with --runs, give the fleet a --time: how long the runs take cannot be told before "
                          "they run (the budget, without --runs, sets it)")
    return repeats * options.budget * (1 + SLACK_SHARE) + BUILD_MINUTES * 60


def _job_options(record):
    """What the job asks of Slurm, as sbatch options (the output aside)."""
    options = [f"--job-name={JOB_NAME}", "--exclusive", "--requeue", f"--time={h_mm_ss(record['time_limit'])}"]
    for key in ("nodelist", "nodes", "constraint", "partition", "account"):
        if record.get(key):
            options.append(f"--{key}={record[key]}")
    return options


def batch_script(folder, record):
    """The batch script: readable, and runnable by hand with sbatch."""
    q = shlex.quote
    directives = _job_options(record) + ["--open-mode=append", f'--output="{os.path.join(folder, "slurm-%j.out")}"']
    lines = ["#!/bin/bash",
             "# A forkbench fleet, written by './forkbench fleet submit'. It can be submitted again by hand:",
             f"#     sbatch {q(os.path.join(folder, SCRIPT))}",
             "# Each node of the job runs one step: its build, its comparison (going on from its journal when",
             "# the job was requeued), and a note of how it ended; then across reads those that finished."]
    lines += [f"#SBATCH {d}" for d in directives]
    lines += ["set -u",
              f"repo={q(record['repo'])}",
              f"fleet={q(folder)}",
              '# The nodes Slurm gave, for the status to name any that never writes here.',
              f'scontrol show hostnames "$SLURM_JOB_NODELIST" > "$fleet/{NODES}/{ALLOCATED}"',
              'for node in $(scontrol show hostnames "$SLURM_JOB_NODELIST"); do',
              '    srun --whole --nodes=1 --ntasks=1 --nodelist="$node" --job-name="forkbench-$node" \\',
              '        "$repo/forkbench" fleet node "$fleet" "$node" &',
              "done",
              "wait",
              '"$repo/forkbench" fleet across "$fleet"',
              ""]
    return "\n".join(lines)


def _write_record(folder, record):
    place(folder, FLEET, lambda path: write_json(path, record))


def read_record(folder):
    path = os.path.join(folder, FLEET)
    try:
        record = read_json(path, 1024 * 1024)
    except FileNotFoundError:
        raise RunnerError(f"{folder} is not a fleet's folder (no {FLEET}); submit one with "
                          "'./forkbench fleet submit --out DIR'") from None
    if not isinstance(record, dict) or not isinstance(record.get("compare"), list) \
            or not all(isinstance(a, str) for a in record["compare"]):
        raise RunnerError(f"{path} is damaged: it is no fleet's record")
    jobs = record.get("jobs") or []
    # A job id reaches Slurm's commands: digits only, never an option.
    if not isinstance(jobs, list) or not all(isinstance(j, str) and JOB_ID.match(j) for j in jobs):
        raise RunnerError(f"{path} is damaged: its jobs are not Slurm job ids")
    return record


def _check_compare(argv):
    """The compare options, checked as compare checks them, and refused where
    they make no sense on a node."""
    options = Options.of(parse(["compare", *argv]))
    for name, what in REFUSED.items():
        if getattr(options, name, None):
            raise RunnerError(f"a fleet takes no {what}")
    if len(parse_arches(options.arch)) > 1 and not options.bin:
        raise RunnerError("a fleet measures one build a node; give one --arch, or make a fleet for each")
    return options


def submit(argv, context):
    parser = _submit_parser()
    own, rest = _split(parser, argv)
    args = parser.parse_args(own)
    folder = caller_path(args.out)
    for what, path in (("--out", folder), ("the checkout's folder", REPO)):
        if UNSCRIPTABLE.search(path):
            raise RunnerError(f"{what} {visible(path)!r} holds a control character or a quote, which a batch script "
                              "cannot name safely; choose a folder without")
    options = _check_compare(rest)
    rest = _absolute_bin(rest)
    if not (args.nodes or args.nodelist):
        raise RunnerError("give the nodes: --nodes N (any N distinct nodes) or --nodelist LIST")
    if args.nodes and args.nodes * args.repeats < 2:
        raise RunnerError("a fleet brings two or more comparisons together: give --nodes 2 or more, or --repeats 2; "
                          "for one comparison on one node, run './forkbench compare' there")
    if args.nodelist and not re.match(r"^[A-Za-z0-9,\[\]\-._]+$", args.nodelist):
        raise RunnerError(f"--nodelist {visible(args.nodelist)!r} is no list of node names, as Slurm writes one "
                          "(e.g. n[1-4],gpu7)")
    for key in ("constraint", "partition", "account"):
        value = getattr(args, key)
        if value and not re.match(r"^[A-Za-z0-9_.,&|()\[\]*:=-]+$", value):
            raise RunnerError(f"--{key} {visible(value)!r} holds characters Slurm's names do not")
    if os.path.lexists(os.path.join(folder, FLEET)):
        raise RunnerError(f"{folder} holds a fleet already; follow it with './forkbench fleet status {folder}', or "
                          "give another --out")
    check_output_folder(folder)
    limit = time_limit(options, args.repeats, args.time)
    record = {"version": 1, "repo": REPO, "compare": rest, "nodes": args.nodes, "nodelist": args.nodelist,
              "constraint": args.constraint, "partition": args.partition, "account": args.account,
              "repeats": args.repeats, "time_limit": limit, "jobs": [],
              "submitted": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")}
    # A stand-in job of the same options, which Slurm checks and does not run.
    code, text = _slurm(["sbatch", "--test-only", *_job_options(record), "--wrap=true"], "checking the job")
    if code != 0:
        raise RunnerError(f"Slurm refuses the fleet's job: {_slurm_reason(text)}")
    try:
        make_output_folder(folder)
        make_folders(os.path.join(folder, NODES))
        script = batch_script(folder, record)
        place(folder, SCRIPT, lambda path: write_text(path, script), mode=0o755)
        _write_record(folder, record)
    except OSError as e:
        raise RunnerError(f"cannot write the fleet into {folder}: {plain(e)}; give another --out") from None
    code, text = _slurm(["sbatch", "--parsable", os.path.join(folder, SCRIPT)], "submitting the job")
    job = text.strip().split(";")[0].splitlines()[-1] if code == 0 and text.strip() else ""
    if code != 0 or not job.isdigit():
        raise RunnerError(f"Slurm refuses the fleet's job: {_slurm_reason(text)}; its script is "
                          f"{os.path.join(folder, SCRIPT)}")
    record["jobs"].append(job)
    _write_record(folder, record)
    how = f"{args.nodes} node{'s' if args.nodes != 1 else ''}" if args.nodes else f"the nodes {args.nodelist}"
    if local_cluster.environment()[1] is not None:
        how += " of the local cluster ('./forkbench fleet local stop' ends it)"
    say(context.out, f"fleet: job {job} on {how}, at most {h_mm_ss(limit)} (h:mm:ss) once it starts; "
                     f"each node's comparison in {folder}/<node>, then across in {folder}/{ACROSS}\n"
                     f"follow it with: ./forkbench fleet status {folder}")
    return 0


def _absolute_bin(argv):
    """The compare options with --bin's folder made absolute: the nodes run
    from the checkout, not from where the fleet was submitted."""
    out, i = [], 0
    while i < len(argv):
        word = argv[i]
        if word == "--bin" and i + 1 < len(argv):
            out += [word, caller_path(argv[i + 1])]
            i += 2
            continue
        out.append(f"--bin={caller_path(word[6:])}" if word.startswith("--bin=") else word)
        i += 1
    return out


def _split(parser, argv):
    """submit's words as (the fleet's own options, the compare options): the
    fleet's own wherever they stand, each with its value; after a '--' all
    are compare's."""
    tail = []
    if "--" in argv:
        at = argv.index("--")
        argv, tail = argv[:at], argv[at + 1:]
    own = {o for a in parser._actions for o in a.option_strings}
    flags = {o for a in parser._actions if a.nargs == 0 for o in a.option_strings}
    mine, rest, i = [], [], 0
    while i < len(argv):
        word = argv[i]
        if word.split("=", 1)[0] in own:
            take = 1 if "=" in word or word in flags else 2
            mine += argv[i:i + take]
            i += take
        else:
            rest.append(word)
            i += 1
    return mine, rest + tail


# --- the nodes' side -------------------------------------------------------

def _node_record(folder, node, **fields):
    path_folder = os.path.join(folder, NODES)
    make_folders(path_folder)
    record = dict(node=node, at=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"),
                  job=os.environ.get("SLURM_JOB_ID"), restarts=os.environ.get("SLURM_RESTART_COUNT", "0"), **fields)
    place(path_folder, node + ".json", lambda path: write_json(path, record))


def comparison_folders(folder, node, repeats):
    return [os.path.join(folder, node if repeats == 1 else f"{node}-{k}") for k in range(1, repeats + 1)]


def node(argv, context):
    """fleet node DIR NODE: one node's part, run by the batch script's step."""
    if len(argv) != 2 or not NODE_NAME.match(argv[1]):
        raise RunnerError("fleet node DIR NODE is run by the fleet's batch script")
    folder, name = os.path.abspath(argv[0]), argv[1]
    if not os.path.isfile(os.path.join(folder, FLEET)):
        print(f"forkbench: node {name} cannot see {folder}: the fleet's folder must be on a filesystem the nodes "
              "share", file=sys.stderr)
        return 3
    record = read_record(folder)
    compare_argv = list(record["compare"])
    options = _check_compare(compare_argv)
    env = dict(os.environ)
    # Nodes of a test cluster share one host: each its own machine-wide lock.
    if env.get("FORKBENCH_LOCK_DIR"):
        env["FORKBENCH_LOCK_DIR"] = os.path.join(env["FORKBENCH_LOCK_DIR"], name)
        os.makedirs(env["FORKBENCH_LOCK_DIR"], exist_ok=True)
    state = {"stop": None}

    def stopping(signum, frame):
        state["stop"] = signum  # the comparison, in the same group, has it too and saves its runs
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stopping)
    _node_record(folder, name, state="running")
    if not options.bin:
        # The programs for this node's processor, in a build folder of its own.
        builder = CMake(record["repo"], build_root=os.path.join(folder, BUILDS, name))
        build = parse_arches(options.arch)[0]
        bin_dir = os.path.join(builder.binary_dir(build.preset), "bin")
        try:
            build_selection(options, {build.arch: bin_dir}, builder)
        except (RunnerError, KeyboardInterrupt) as e:
            _node_record(folder, name, state="stopped" if state["stop"] else "failed",
                         why="stopped while building" if state["stop"] else f"its build failed: {e}")
            return 1
        compare_argv += ["--bin", bin_dir, "--no-build"]
    for out in comparison_folders(folder, name, record.get("repeats") or 1):
        if is_complete(out):
            continue
        again = os.path.isfile(os.path.join(out, PLAN))
        argv_now = ["compare", "--resume", out] if again else ["compare", *compare_argv, "--out", out]
        code = _step([sys.executable, "-m", "tools.runner", *argv_now], env, record["repo"], state)
        if state["stop"]:
            _node_record(folder, name, state="stopped", why=f"stopped by {signal.Signals(state['stop']).name} "
                         "(cancelled, preempted or requeued); its runs are kept")
            return 128 + state["stop"]
        if code not in (0, 1) or not is_complete(out):
            _node_record(folder, name, state="failed", why=f"its comparison ended with exit status {code}")
            return 1
    _node_record(folder, name, state="done")
    return 0


def _step(argv, env, cwd, state):
    """Runs one part of a node's work to its end, a stop included."""
    try:
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=sys.stderr.fileno(), stderr=sys.stderr.fileno())
    except OSError as e:
        print(f"forkbench: cannot run {argv[0]}: {plain(e)}", file=sys.stderr)
        return 127
    return proc.wait()  # a stop's signal is noted by its handler, and the wait goes on


# --- reading a fleet -------------------------------------------------------

def _job_fields(job):
    """Slurm's fields of a job (JobName, Command, JobState, ...), or None once it forgot the job."""
    code, text = _slurm(["scontrol", "show", "job", "-o", job], "reading the job")
    return dict(re.findall(r"(\w+)=(\S*)", text)) if code == 0 else None


def _job_state(job):
    """(state, reason, restarts) of a job, as long as Slurm remembers it."""
    fields = _job_fields(job) or {}
    return fields.get("JobState"), fields.get("Reason"), fields.get("Restarts")


def _nodes_known(folder):
    """The nodes that wrote a record, and those the job was given."""
    names = set()
    try:
        for entry in os.listdir(os.path.join(folder, NODES)):
            if entry.endswith(".json") and NODE_NAME.match(entry[:-5]):
                names.add(entry[:-5])
        names.update(n for n in read_text(os.path.join(folder, NODES, ALLOCATED), 64 * 1024).split()
                     if NODE_NAME.match(n))
    except (OSError, RunnerError):
        pass
    return sorted(names)


def _node_state(folder, name):
    try:
        record = read_json(os.path.join(folder, NODES, name + ".json"), 64 * 1024)
    except (OSError, RunnerError):
        return {}
    return values.header(record) if isinstance(record, dict) else {}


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


def status(argv, context):
    args = _folder_parser("status", ACTIONS["status"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    job = record["jobs"][-1] if record.get("jobs") else None
    state, reason, restarts = _job_state(job) if job else (None, None, None)
    how = state or "no longer known to Slurm (ended)"
    if state == "PENDING" and reason not in (None, "None"):
        how += f" ({reason})"
    if restarts not in (None, "0"):
        how += f", requeued {restarts} time{'s' if restarts != '1' else ''}"
    lines = [f"fleet {folder}: job {job}, {visible(how)}"]
    names = _nodes_known(folder)
    if not names:
        lines.append("  no node has started yet" if state in ("PENDING", None) else
                     f"  no node wrote into {folder}: is it on a filesystem the nodes share?")
    for name in names:
        node_state = _node_state(folder, name)
        if not node_state:
            lines.append(f"  {name:<16} starting" if state in ("RUNNING", "CONFIGURING") else
                         f"  {name:<16} never wrote into {folder}: does the node see it? (its words are in "
                         f"{folder}/slurm-{job}.out)")
            continue
        shown = node_state.get("state", "?")
        if shown == "running" and state and state not in ("RUNNING", "COMPLETING"):
            shown = f"stopped ({state.lower()})"
        why = f": {node_state['why']}" if node_state.get("why") else ""
        for out in comparison_folders(folder, name, record.get("repeats") or 1):
            this = ("done", "") if is_complete(out) else (shown, why)  # a repeat that ended is done
            lines.append(f"  {os.path.basename(out):<16} {this[0]}{this[1]}; {_progress(out)}")
    across_md = os.path.join(folder, ACROSS, "across.md")
    lines.append(f"  across: {across_md}" if os.path.isfile(across_md) else "  across: not yet made")
    say(context.out, "\n".join(lines))
    return 0


def _ours(job, folder):
    """Why Slurm's job is not this fleet's (its name and its script), or None."""
    fields = _job_fields(job)
    if fields is None:
        return "Slurm no longer knows it"
    script = os.path.join(folder, SCRIPT)
    if fields.get("JobName") != JOB_NAME or os.path.realpath(fields.get("Command", "")) != os.path.realpath(script):
        return f"it is not this fleet's (its name is {visible(fields.get('JobName', '?'))!r}, not {JOB_NAME!r} " \
               f"running {script})"
    return None


def cancel(argv, context):
    args = _folder_parser("cancel", ACTIONS["cancel"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    if not record.get("jobs"):
        raise RunnerError(f"{folder} names no job to cancel")
    job = record["jobs"][-1]
    why = _ours(job, folder)
    if why:
        raise RunnerError(f"job {job} is not cancelled: {why}")
    code, text = _slurm(["scancel", job], "cancelling the job")
    if code != 0:
        raise RunnerError(f"Slurm did not cancel job {job}: {_slurm_reason(text)}")
    say(context.out, f"fleet: job {job} cancelled; each node keeps the runs it finished "
                     f"(./forkbench fleet status {folder})")
    return 0


def fleet_across(argv, context):
    args = _folder_parser("across", ACTIONS["across"]).parse_args(argv)
    folder = caller_path(args.folder)
    record = read_record(folder)
    finished, left_out = [], []
    for name in _nodes_known(folder):
        node_state = _node_state(folder, name)
        for out in comparison_folders(folder, name, record.get("repeats") or 1):
            if os.path.islink(out):
                left_out.append(f"{os.path.basename(out)} (a link, not a node's folder)")
            elif is_complete(out) and os.path.isfile(os.path.join(out, "results.json")):
                finished.append(out)
            else:
                left_out.append(f"{os.path.basename(out)} ({node_state.get('state', 'not started')}"
                                + (f": {node_state['why']}" if node_state.get("why") else "") + ")")
    if len(finished) < 2:
        raise RunnerError(f"across needs two finished comparisons; {len(finished)} of the fleet's finished"
                          + (f" (left out: {', '.join(left_out)})" if left_out else ""))
    from ..commands import across
    across_args = argparse.Namespace(folders=finished, out=os.path.join(folder, ACROSS), programs=False,
                                     left_out=left_out)
    return across.run(across_args, context)


ACTION_RUNS = {"submit": submit, "status": status, "cancel": cancel, "across": fleet_across, "node": node,
               "local": local_cluster.local}


def run(args, context):
    """./forkbench fleet ACTION ...: submit, status, cancel, across."""
    return ACTION_RUNS[args.action](list(args.rest), context)
