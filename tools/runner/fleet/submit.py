"""fleet submit: the fleet's options and compare's checked, its batch
script written into its folder, a job a node handed to Slurm."""

import datetime
import os

from .. import RunnerError, plain
from ..args import _Parser, caller_path, parse
from ..files.writing import check_output_folder, make_folders, make_output_folder, remove
from ..measuring.machine import git_commit
from ..option_values import positive_int
from ..options import Options
from ..programs.builds import REPO, parse_arches
from ..terminal import say, visible
from .build_folder import build_folder
from .picking import badly_named, jobs_said, pick, picked_said
from .record import ACROSS, FLEET, MAX_NODES, MAX_REPEATS, NODES, SCRIPT, VERSION, new_fleet_id, write_record
from .slurm import (NODE_LIST, UNSCRIPTABLE, WARNING, before_commands, check_job, check_slurm_name, cluster_name,
                    h_mm_ss, job_options, local_environment, site_options, slurm_time)
from .submitting import submit_nodes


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
    if args.nodelist and not NODE_LIST.match(args.nodelist):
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
    check_job(job_options(record), nodelist=args.nodelist, count=None if args.nodelist else args.nodes)
    # Whose jobs its ids are: a job of another cluster (or of this one restarted) may have the same.
    record["cluster"] = cluster_name()
    picked = pick(args, record)
    nodes = [n for n, _, _ in picked]
    why = badly_named(nodes)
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
    how = f"{len(nodes)} nodes" + (f" ({picked_said(picked)})" if len(nodes) <= 8 else "")
    if local_environment()[1] is not None:
        how += " of the local cluster ('./forkbench fleet local stop' ends it)"
    say(context.out, f"fleet: a job a node, {jobs_said(jobs)}, on {how}, each at most {h_mm_ss(limit)} (h:mm:ss) "
                     f"once it starts; each node's comparison in {folder}/<node>, then across in {folder}/{ACROSS}\n"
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
