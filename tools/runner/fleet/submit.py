"""fleet submit: the fleet's options and compare's checked, its batch
script written into its folder, the job handed to Slurm."""

import datetime
import os
import re
import shlex

from .. import RunnerError, plain
from ..args import _Parser, caller_path, parse
from ..measuring.machine import git_commit
from ..option_values import positive_int, slurm_time
from ..options import Options
from ..programs.builds import REPO, parse_arches
from ..reporting.export import write_text
from ..terminal import say, visible
from ..units import h_mm_ss
from ..writing import check_output_folder, make_folders, make_output_folder, place, remove
from . import local_cluster
from .record import (ACROSS, FLEET, JOB_NAME, MAX_NODES, MAX_REPEATS, NODE_NAME, NODES, SCRIPT, SUBMIT_TIME, VERSION,
                     job_name, new_fleet_id, write_record)
from .slurm import (choose_nodes, cluster_name, hostnames, job_id, jobs_fields, run_slurm, sbatch, slurm_reason)


# Compare options that make no sense on a node of a fleet.
REFUSED = {"resume": "--resume (a requeued node goes on by itself)",
           "import_source": "--import (it reads a Windows comparison; there is nothing to run)",
           "beside_others": "--beside-others (each node is the fleet's alone)",
           "out": "--out among the compare options (the fleet's --out names its folder)",
           "list": "--list"}
# Minutes added to the budget for the time limit: building on the node, the
# first pass (which runs every program once whatever it costs), the report
# and across; without the build where the programs are given (--bin).
BUILD_MINUTES = 20
GIVEN_MINUTES = 5
SLACK_SHARE = 0.25
# Slurm warns the nodes this long before the job's time limit (a fifth of a
# short limit), so that each comparison stops and writes its report within it.
WARNING = 300
# What a line of the batch script may not hold: a control character would
# end it (a newline there starts a command); nor may a path it names hold a
# quote, which would end its directive.
CONTROL = re.compile(r"[\x00-\x1f\x7f]")
UNSCRIPTABLE = re.compile(r'[\x00-\x1f\x7f"]')
# What Slurm's names of partitions, accounts and constraints are made of.
SLURM_NAME = re.compile(r"^[A-Za-z0-9_.,&|()\[\]*:=-]+$")


def _submit_parser():
    p = _Parser(prog="forkbench fleet submit",
                description="A comparison on each of N nodes of a Slurm cluster, each node to itself, then "
                            "across over them; the compare options follow the fleet's.")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--nodes", type=positive_int, metavar="N", help="this many distinct nodes")
    where.add_argument("--nodelist", metavar="LIST", help="these nodes, as Slurm names them (e.g. n[1-4])")
    p.add_argument("--constraint", metavar="FEATURES", help="node features, as sbatch --constraint takes them")
    p.add_argument("--kind-features", metavar="FEATURES",
                   help="the Slurm features that tell kinds of node apart, for across to pool each kind: "
                        "--kind-features fast,slow (default: those --constraint names; the processor model always)")
    p.add_argument("--partition", metavar="P", help="the partition, or several joined by commas")
    p.add_argument("--account", metavar="A")
    p.add_argument("--time", type=slurm_time, metavar="LIMIT",
                   help="the job's time limit: 90m, 2h, or as Slurm takes it (90, 1:30:00, 1-00:00:00); default: "
                        "the budget, the build and a margin, for each repeat")
    p.add_argument("--sbatch", action="append", default=[], metavar="OPTION",
                   help="an sbatch option the site wants, kept in the batch script: --sbatch=--qos=high, "
                        "--sbatch mem=8G, --sbatch=--reservation=bench (repeatable)")
    p.add_argument("--before", action="append", default=[], metavar="COMMAND",
                   help="a shell command the batch script runs before the nodes' steps, whose environment "
                        "they inherit: --before 'module load python/3.11' (repeatable)")
    p.add_argument("--repeats", type=positive_int, default=1, metavar="K",
                   help="comparisons one after another on each node (default 1)")
    p.add_argument("--build-dir", metavar="FOLDER",
                   help="where each node builds, in a folder of the fleet's own beneath it, removed once the node is "
                        "done: node-local scratch, or '$TMPDIR' for the folder the job's environment names "
                        "(default: the fleet's folder, DIR/builds/<node>)")
    p.add_argument("--out", required=True, metavar="DIR", help="the fleet's folder, on a filesystem the nodes share")
    return p


# The sbatch options the fleet sets itself, or that would change what its job is.
OWN_SBATCH = ("job-name", "exclusive", "requeue", "time", "nodes", "nodelist", "constraint", "partition",
              "account", "output", "error", "open-mode", "array", "wrap", "parsable", "test-only", "hold",
              "chdir", "ntasks", "export", "signal", "dependency")
SBATCH_OPTION = re.compile(r"^--([a-z][a-z0-9-]*)(=[^\x00-\x1f\x7f\"\s]+)?$")
# The sbatch options that would break what the fleet promises, and how.
BREAKING_SBATCH = {
    "no-requeue": "a requeued or preempted node goes on from its journal; without a requeue it would end with its "
                  "runs cut (resubmit the fleet instead)",
    "time-min": "a job started with less than its --time could be cut before its comparisons end, and the nodes "
                "would then measure for unequal times; give the fleet's own --time",
}


def check_slurm_name(key, value):
    """A value given for Slurm (a partition, features), or read from a
    fleet's record, refused where it holds what Slurm's names do not."""
    if value and not (isinstance(value, str) and SLURM_NAME.match(value)):
        raise RunnerError(f"--{key.replace('_', '-')} {visible(str(value))[:200]!r} holds characters Slurm's names "
                          "do not")


def site_options(given):
    """The --sbatch options as sbatch takes them, each checked: an option's
    shape, never one the fleet sets, nothing that ends a script's line."""
    found = []
    for option in given:
        option = option if option.startswith("--") else "--" + option
        m = SBATCH_OPTION.match(option)
        if not m:
            raise RunnerError(f"--sbatch {visible(option)!r} is no sbatch option (give it as --sbatch=--qos=high)")
        if m.group(1) in BREAKING_SBATCH:
            raise RunnerError(f"--sbatch {visible(option)!r} is refused: {BREAKING_SBATCH[m.group(1)]}")
        if m.group(1) in OWN_SBATCH:
            raise RunnerError(f"--sbatch {visible(option)!r}: the fleet sets --{m.group(1)} itself"
                              + (" (give the fleet's own --time)" if m.group(1) == "time" else ""))
        found.append(option)
    return found


def before_commands(given):
    """The --before commands, each one line of the batch script."""
    for command in given:
        if not isinstance(command, str) or CONTROL.search(command) or not command.strip():
            raise RunnerError(f"--before {visible(str(command))[:200]!r} is not one line of a shell script")
    return list(given)


def time_limit(options, repeats, given=None):
    """The job's time limit in seconds: given, or the budget with a margin
    for each repeat, the build (unless the programs are given) and the report."""
    if given:
        return given
    if options.runs:
        raise RunnerError("with --runs, give the fleet a --time: how long the runs take cannot be told before "
                          "they run (the budget, without --runs, sets it)")
    return (repeats * options.budget * (1 + SLACK_SHARE) + (GIVEN_MINUTES if options.bin else BUILD_MINUTES) * 60
            + WARNING)


def warning(limit):
    """Seconds before a time limit at which Slurm signals the nodes."""
    return int(min(WARNING, limit // 5))


def _job_options(record):
    """What each node's job asks of Slurm, as sbatch options (its one node
    and its output aside)."""
    options = [f"--job-name={job_name(record)}", "--exclusive", "--requeue", f"--time={h_mm_ss(record['time_limit'])}",
               # SIGTERM to the node's step that long before the limit: its comparison stops and reports.
               f"--signal=TERM@{warning(record['time_limit'])}"]
    for key in ("constraint", "partition", "account"):
        if record.get(key):
            options.append(f"--{key}={record[key]}")
    return options + list(record.get("sbatch") or [])


def batch_script(folder, record):
    """The batch script of each node's job, made from the fleet's record by
    this code (never read back from the folder), to run this checkout:
    readable, and runnable by hand. Each value the record gives it is checked
    as submit checked it."""
    try:
        if not (isinstance(record.get("sbatch") or [], list) and isinstance(record.get("before") or [], list)):
            raise RunnerError("its site options are not lists")
        if not record.get("time_limit"):
            raise RunnerError("it holds no time limit")
        site_options(record.get("sbatch") or [])
        before_commands(record.get("before") or [])
        for key in ("constraint", "partition", "account"):
            check_slurm_name(key, record.get(key))
        for what, path in (("the fleet's folder", folder), ("the checkout's folder", REPO)):
            if UNSCRIPTABLE.search(path):
                raise RunnerError(f"{what} {visible(path)!r} holds a control character or a quote")
    except RunnerError as e:
        raise RunnerError(f"{os.path.join(folder, FLEET)} is damaged: {e}") from None
    q = shlex.quote
    directives = ["--nodes=1", *_job_options(record), "--open-mode=append",
                  f'--output="{os.path.join(folder, "slurm-%j.out")}"']
    lines = ["#!/bin/bash",
             "# A forkbench fleet, written by './forkbench fleet submit': a job a node, each of this script.",
             "# A node's job can be submitted again by hand:",
             f"#     sbatch --nodelist=NODE {q(os.path.join(folder, SCRIPT))}",
             "# It runs one step on its node: the build, the comparison (going on from its journal when the",
             "# job was requeued) and a note of how it ended; the last node to end makes the across report."]
    lines += [f"#SBATCH {d}" for d in directives]
    lines += ["set -u",
              "umask 022  # what the job writes into the fleet's folder is its owner's alone",
              f"repo={q(REPO)}",
              f"fleet={q(folder)}",
              *_set_up_lines(record.get("before") or []),
              'node="$SLURMD_NODENAME"',
              'srun --whole --nodes=1 --ntasks=1 --job-name="forkbench-$node" \\',
              '    "$repo/forkbench" fleet node "$fleet" "$node"',
              "ended=$?",
              "# Made once every node's comparisons have ended; until then it says which it waits for.",
              '"$repo/forkbench" fleet across --last "$fleet"',
              "# The script's end, for the status once Slurm has forgotten the job.",
              f'echo "$ended" > "$fleet/{NODES}/job-$SLURM_JOB_ID.end"',
              'exit "$ended"',
              ""]
    return "\n".join(lines)


def _set_up_lines(before):
    """The site's set-up commands, each followed by its check: one that fails
    stops the job, and the node's note says which."""
    if not before:
        return []
    lines = ["# What the site wants run first; the node's step inherits its environment. A line that fails",
             "# stops the job, and the node notes which.",
             "set_up_failed() {",
             '    "$repo/forkbench" fleet node "$fleet" "$SLURMD_NODENAME" --set-up-failed "$1" "$2"',
             "    exit 1",
             "}"]
    for i, command in enumerate(before, 1):
        lines += [command, f'set_up=$?; [ "$set_up" -eq 0 ] || set_up_failed {i} "$set_up"']
    return lines


def check_compare(argv):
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
    options = check_compare(rest)
    rest = _absolute_bin(rest)
    if not (args.nodes or args.nodelist):
        raise RunnerError("give the nodes: --nodes N (any N distinct nodes) or --nodelist LIST")
    if args.repeats > MAX_REPEATS:
        raise RunnerError(f"--repeats {args.repeats}: at most {MAX_REPEATS} comparisons one after another a node")
    if args.nodes and args.nodes * args.repeats < 2:
        raise RunnerError("a fleet brings two or more comparisons together: give --nodes 2 or more, or --repeats 2; "
                          "for one comparison on one node, run './forkbench compare' there")
    if args.nodes and args.nodes > MAX_NODES:
        raise RunnerError(f"--nodes {args.nodes}: a fleet takes at most {MAX_NODES} nodes")
    if args.nodelist and not re.match(r"^[A-Za-z0-9,\[\]\-._]+$", args.nodelist):
        raise RunnerError(f"--nodelist {visible(args.nodelist)!r} is no list of node names, as Slurm writes one "
                          "(e.g. n[1-4],gpu7)")
    for key in ("constraint", "partition", "account", "kind_features"):
        check_slurm_name(key, getattr(args, key))
    if os.path.lexists(os.path.join(folder, FLEET)):
        raise RunnerError(f"{folder} holds a fleet already; follow it with './forkbench fleet status {folder}', or "
                          "give another --out")
    check_output_folder(folder)
    if os.path.isdir(folder) and os.lstat(folder).st_mode & 0o020:
        # Its group could put a record of theirs in place of the fleet's, which resubmit and the nodes refuse.
        raise RunnerError(f"cannot write a fleet into {folder}: its group may write in it; chmod g-w it, or give "
                          "another --out")
    sbatch_options, before = site_options(args.sbatch), before_commands(args.before)
    build_dir = build_folder(args.build_dir, options)
    limit = time_limit(options, args.repeats, args.time)
    if args.time and not options.runs and time_limit(options, args.repeats) > args.time:
        context.progress(f"forkbench: warning: --time {h_mm_ss(args.time)} is shorter than the "
                         f"{h_mm_ss(time_limit(options, args.repeats))} (h:mm:ss) the budget, the build and a margin "
                         "take: Slurm will stop the nodes before their comparisons end ('./forkbench fleet resubmit "
                         f"{folder} --time LIMIT' goes on from their runs)")
    record = {"version": VERSION, "id": new_fleet_id(), "cluster": None, "repo": REPO, "compare": rest,
              "nodes": args.nodes, "nodelist": args.nodelist,
              "constraint": args.constraint, "partition": args.partition, "account": args.account,
              "repeats": args.repeats, "time_limit": limit, "jobs": [], "node_jobs": {}, "commit": git_commit(REPO),
              "sbatch": sbatch_options, "before": before, "build_dir": build_dir,
              "submit_times": {}, "kind_features": args.kind_features.split(",") if args.kind_features else None,
              "submitted": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")}
    # Slurm judges the job's options before anything is written.
    _check_job(_job_options(record), [f"--nodelist={args.nodelist}"] if args.nodelist else [f"--nodes={args.nodes}"])
    # Whose jobs its ids are: a job of another cluster (or of this one restarted) may have the same.
    record["cluster"] = cluster_name()
    picked = _pick(args, record)
    nodes = [n for n, _, _ in picked]
    why = _badly_named(nodes)
    if why:
        raise RunnerError(f"--nodelist {visible(args.nodelist or '')!r} names {why}")
    if len(nodes) * args.repeats < 2:
        raise RunnerError("a fleet brings two or more comparisons together: give two nodes or more, or --repeats 2")
    try:
        make_output_folder(folder)
        make_folders(os.path.join(folder, NODES))
        record["planned"] = nodes
        write_record(folder, record)
    except OSError as e:
        raise RunnerError(f"cannot write the fleet into {folder}: {plain(e)}; give another --out") from None
    try:
        submit_nodes(folder, record, nodes, "submitting the node's job")
    except RunnerError:
        if not record["jobs"]:
            # Nothing was submitted: what was written goes, and the same submit may be given again.
            for name in (FLEET, SCRIPT):
                remove(os.path.join(folder, name))
            for empty in (os.path.join(folder, NODES), folder):
                try:
                    os.rmdir(empty)
                except OSError:
                    pass
        raise
    jobs = [record["node_jobs"][n][-1] for n in nodes]
    how = f"{len(nodes)} nodes" + (f" ({_picked_said(picked)})" if len(nodes) <= 8 else "")
    if local_cluster.environment()[1] is not None:
        how += " of the local cluster ('./forkbench fleet local stop' ends it)"
    say(context.out, f"fleet: a job a node, {_jobs_said(jobs)}, on {how}, each at most {h_mm_ss(limit)} (h:mm:ss) "
                     f"once it starts; each node's comparison in {folder}/<node>, then across in {folder}/{ACROSS}\n"
                     f"follow it with: ./forkbench fleet status {folder}")
    return 0


def _pick(args, record):
    """The fleet's nodes, [(node, its partition or None, why it was picked)].
    A job a node: each starts when its node is free, ends (and is freed) when
    its comparison does, and is requeued alone. The nodes are picked here, so
    that they are distinct: a job of --nodes=1 without a node of its own could
    land where another of the fleet ran."""
    excluded = _excluded(record["sbatch"])
    if args.nodelist:
        nodes = hostnames(args.nodelist)
        left_out = [n for n in nodes if n in excluded]
        if left_out:
            raise RunnerError(f"--nodelist {visible(args.nodelist)!r} names {', '.join(left_out)}, which the site's "
                              "--exclude leaves out")
        return [(n, None, "named") for n in nodes]
    picked = choose_nodes(args.nodes, args.partition.split(",") if args.partition else None, args.constraint,
                          excluded)
    # Slurm judges the job again on the very nodes picked, a partition at a time (a job lies in one): what
    # it refuses there (memory they lack, a node the site's options leave out) is refused before anything
    # is written.
    by_partition = {}
    for node, partition, _ in picked:
        by_partition.setdefault(partition, []).append(node)
    for partition, names in by_partition.items():
        options = [o for o in _job_options(record) if not o.startswith("--partition=")]
        _check_job(options + [f"--partition={partition}", f"--nodelist={','.join(names)}", f"--nodes={len(names)}"])
    return picked


def _check_job(options, where=()):
    """A stand-in job of the fleet's options, held so that it never runs,
    which Slurm takes or refuses as it would the nodes' jobs, then cancelled.
    (sbatch --test-only refuses a job that would wait for a drained node,
    which sbatch queues.)"""
    code, text = run_slurm(["sbatch", "--hold", "--parsable", *options, f"--job-name={JOB_NAME}-check", *where,
                            "--output=/dev/null", "--wrap=true"], "checking the job")
    if code != 0:
        raise RunnerError(f"Slurm refuses the fleet's job: {slurm_reason(text)}")
    held = job_id(text)
    if held.isdigit():
        run_slurm(["scancel", held], "cancelling the check's stand-in")


def _excluded(sbatch_options):
    """The nodes the site's --exclude options leave out, as Slurm expands them."""
    names = set()
    for option in sbatch_options:
        if option.startswith("--exclude="):
            names.update(hostnames(option.split("=", 1)[1]))
    return names


def _picked_said(picked):
    """'c2, c7 idle; c5 mix, 1 job on it or waiting for it': the nodes picked and why."""
    groups = {}
    for node, _, why in picked:
        groups.setdefault(why, []).append(node)
    return "; ".join(f"{', '.join(names)}" + ("" if why == "named" else f" {why}") for why, names in groups.items())


def _badly_named(nodes):
    """What is wrong with the node names Slurm gave for a list, or None."""
    bad = [n for n in nodes if not NODE_NAME.match(n)]
    if bad:
        return f"{visible(bad[0])!r}, which is no node name"
    if len(set(nodes)) != len(nodes):
        return "a node twice"
    return f"more than {MAX_NODES} nodes" if len(nodes) > MAX_NODES else None


def _jobs_said(jobs):
    """'job 7', 'jobs 7-10' where their ids run on, else 'jobs 7, 9'."""
    if len(jobs) == 1:
        return f"job {jobs[0]}"
    ids = [int(j) for j in jobs]   # job ids are digits (sbatch's are checked so)
    return f"jobs {jobs[0]}-{jobs[-1]}" if ids == list(range(ids[0], ids[0] + len(ids))) else "jobs " + ", ".join(jobs)


def submit_nodes(folder, record, nodes, what):
    """A job of the fleet's script, made anew from its record, for each node,
    recorded as it is taken, then when Slurm took each: where Slurm refuses
    one, those before it stand, and the line says so. The script is kept in
    the folder to be read; what is submitted is the text made here."""
    script = batch_script(folder, record)
    try:
        place(folder, SCRIPT, lambda path: write_text(path, script), mode=0o755)
    except OSError as e:
        raise RunnerError(f"cannot write the fleet's script into {folder}: {plain(e)}") from None
    taken = []
    try:
        for i, node in enumerate(nodes):
            try:
                job = sbatch([f"--nodelist={node}"], script, what)
            except RunnerError as e:
                raise RunnerError(f"{e}" + (f" (submitted: {', '.join(nodes[:i])}; './forkbench fleet resubmit "
                                            f"{folder}' submits the rest)" if i else "")) from None
            taken.append(job)
            record["jobs"].append(job)
            record["node_jobs"].setdefault(node, []).append(job)
            write_record(folder, record)
    finally:
        _note_submit_times(folder, record, taken)


def _note_submit_times(folder, record, jobs):
    """Records when Slurm took each of these jobs, where it says: a job of
    the same id and another time is not the fleet's."""
    if not jobs:
        return
    try:
        fields = jobs_fields(jobs)
    except RunnerError:
        return
    for job in jobs:
        when = (fields.get(job) or {}).get("SubmitTime", "")
        if SUBMIT_TIME.match(when):
            record["submit_times"][job] = when
    write_record(folder, record)


def build_folder(given, options):
    """Where each node builds, when not in the fleet's folder: an absolute
    folder each node sees as its own (node-local scratch), or None."""
    if given is None:
        return None
    if options.bin:
        raise RunnerError("--build-dir: the programs are given (--bin), so the nodes build nothing")
    if SCRATCH_VARIABLE.match(given):
        return given  # read on each node, from the job's environment
    if not os.path.isabs(given) or UNSCRIPTABLE.search(given):
        raise RunnerError(f"--build-dir {visible(given)!r}: give an absolute folder that every node has "
                          "(node-local scratch such as /tmp or /scratch), or a variable of the job's environment "
                          "that names one ('$TMPDIR'), without control characters or quotes")
    return os.path.normpath(given)


# A --build-dir of a variable the job's environment sets on each node ($TMPDIR, $SLURM_TMPDIR), and a folder in it.
SCRATCH_VARIABLE = re.compile(r"^\$[A-Za-z_][A-Za-z0-9_]{0,63}(/[A-Za-z0-9._-]+)*/?$")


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
