"""The command line of the runner. Only the standard library is used here, so
that arguments are answered before anything is installed or built."""

import argparse
import os
import re
from dataclasses import dataclass

from . import RunnerError
from .option_values import count_int, duration, kind_names, margin, percentage, positive_int, positive_seconds
from .options import DEFAULTS, MEASURING, MIN_PASSES, SETTLING_FLOOR, UNTIL
from .programs.builds import ARCHES, DEFAULT, WINDOWS_ARCHES, build_help


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        # An option is taken by its whole name only: an abbreviation could
        # silently be another option's (--time for compare's --timeout).
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def error(self, message):
        command = self.prog.split()[1:]  # "forkbench compare" -> compare; the top level has none
        raise RunnerError(f"{message} (see './forkbench {' '.join(command + ['--help'])}')")


def _run_options(p):
    """The options of everything that runs programs."""
    p.add_argument("--only", action="append", default=[], metavar="GLOB",
                   help="deliverables to run, by name (repeatable), e.g. 'forkbench_cs*'")
    p.add_argument("--runs", type=positive_int, metavar="N",
                   help="exactly N runs of each (default: until precise, within --budget)")
    p.add_argument("--budget", type=duration, default=DEFAULTS.budget, metavar="DURATION",
                   help=f"time for all runs when --runs is not given (default {DEFAULTS.budget / 60:g}m): no run starts "
                        f"that would end past it, the first {MIN_PASSES} passes included, except in the first pass, "
                        "which runs every program once whatever it costs; waiting for the machine counts against it")
    p.add_argument("--warmup", type=count_int, default=DEFAULTS.warmup, metavar="N",
                   help=f"runs of each first, not counted (default {DEFAULTS.warmup})")
    p.add_argument("--timeout", type=positive_seconds, default=DEFAULTS.timeout, metavar="SECONDS",
                   help=f"seconds before a run and all it started are killed (default {DEFAULTS.timeout:g})")
    p.add_argument("--out", metavar="DIR", help="result folder (default results/<command>-<UTC date and time>)")
    p.add_argument("--arch", default=DEFAULTS.arch, metavar="BUILD[,BUILD...]",
                   help=f"the builds to run: {build_help()}, several with commas, interleaved "
                        f"(default {DEFAULT.arch})")
    p.add_argument("--bin", metavar="DIR",
                   help="run the programs of this build folder (default: the --arch build's bin folder)")
    p.add_argument("--no-build", action="store_true", help="use the existing build as it is")
    p.add_argument("--resume", metavar="DIR",
                   help="go on with the cut comparison in DIR, with its own options and plan, from where it stopped")
    _references(p)
    p.add_argument("--quiet-below", type=percentage, default=DEFAULTS.quiet_below, metavar="PERCENT",
                   help="before a run, wait until other work takes at most this share of the run's processors, "
                        "and make a run again (twice at most) when other work or steal took more while it ran "
                        f"(default {100 * DEFAULTS.quiet_below:g}%%)")
    p.add_argument("--wait-limit", type=positive_seconds, default=DEFAULTS.wait_limit, metavar="SECONDS",
                   help="how long a run waits for quiet at most; then it runs, and counts as measured under "
                        f"load if it is spoiled on every try (default {DEFAULTS.wait_limit:g})")
    p.add_argument("--as-it-comes", action="store_true",
                   help="measure without waiting for quiet or making spoiled runs again")
    _beside_others(p)


def _references(p):
    """The reference kinds' programs, run beside the 35 only when asked for."""
    p.add_argument("--with-references", "--with-std", dest="with_references", action="store_true",
                   help="the 12 programs of every reference kind too (the lock kinds from the literature and "
                        "std::mutex; '--list --with-references' lists them); --with-std, its old name, is the same: "
                        "every reference kind, not std alone (that is --kinds std)")
    p.add_argument("--kinds", type=kind_names, default=[], metavar="NAME[,NAME...]",
                   help="the 12 programs of these reference kinds too, e.g. ticket,mcs")


def _beside_others(p):
    p.add_argument("--beside-others", action="store_true",
                   help="measure at once even while another comparison, scale run or microbenchmark measures "
                        "on this machine (by default it waits for it to finish)")


def parser():
    p = _Parser(prog="forkbench", description="Build, run and compare the forkbench deliverables.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    c = sub.add_parser("compare", help="run the deliverables and compare their times",
                       description="Run every deliverable in passes (each once a pass, in an order of the pass's "
                                   "own) and compare their times. By default it keeps going until every median "
                                   "is known to within +-5% or the budget is spent.")
    _run_options(c)
    c.add_argument("--cpus", metavar="LIST", help="run restricted to these processors, e.g. 0-1")
    c.add_argument("--baseline", metavar="NAME", help="deliverable for the ratio column (default: fastest)")
    c.add_argument("--fairness", action=argparse.BooleanOptionalAction, default=DEFAULTS.fairness,
                   help="time each philosopher's start and end (standard output on a terminal; "
                        f"default {'on' if DEFAULTS.fairness else 'off'})")
    c.add_argument("--until", choices=UNTIL, default=DEFAULTS.until,
                   help="without --runs, what to run for: every median within +-5%% (medians), or every effect "
                        "settled, its verdict one that more runs will not change, or the rest of the budget "
                        "unable to settle it "
                        f"(effects; at least {SETTLING_FLOOR} passes); the budget bounds both "
                        f"(default {DEFAULTS.until})")
    c.add_argument("--margin", type=margin, default=DEFAULTS.margin, metavar="PERCENT",
                   help="an effect whose interval lies within this share either way of 1 is the same; 0: "
                        f"none (default {100 * DEFAULTS.margin:g}%%)")
    c.add_argument("--list", action="store_true", help="list the deliverables with their settings and exit")
    c.add_argument("--import", dest="import_source", metavar="DIR|ZIP",
                   help="read back a comparison that the Windows package's script made (its folder, or a zip "
                        "of it) into an ordinary result folder")
    k = sub.add_parser("package", help="the Windows programs and their script, in one zip for a Windows machine",
                       description="Build the Windows programs and write one zip with them, a launcher that "
                                   "measures each run in a job object, and a script for cmd.exe that makes the "
                                   "passes; bring its folder back with './forkbench compare --import'.")
    k.add_argument("--arch", choices=WINDOWS_ARCHES, default=WINDOWS_ARCHES[0],
                   help="32-bit (the programs' own target, default) or 64-bit Windows programs")
    _references(k)
    k.add_argument("--only", action="append", default=[], metavar="GLOB", help="only these programs (repeatable)")
    k.add_argument("--out", metavar="FILE",
                   help="the zip to write (default dist/forkbench-windows-x86.zip, -x64 for win64)")
    s = sub.add_parser("scale", help="run the deliverables at several processor counts",
                       description="Run the selection pinned to 1, 2, 4, ... processors, every count in the "
                                   "same passes, interleaved, and draw time per meal against processors.")
    s.add_argument("--cpus-steps", default=DEFAULTS.cpus_steps, metavar="LIST",
                   help="processor counts, e.g. 1,2,4,all (default: 1, 2, 4, ... below the processors this "
                        "process may use, and all of them)")
    _run_options(s)
    m = sub.add_parser("microbench", help="run lock_microbench and show its ratios and targets")
    m.add_argument("--repetitions", type=positive_int, default=6,
                   help="repetitions of each case (default 6, the fewest that give a target's ratio an interval)")
    m.add_argument("--min-time", type=positive_seconds, default=0.5, help="seconds per repetition (default 0.5)")
    m.add_argument("--filter", metavar="REGEX", help="only the cases whose names match REGEX "
                                                    "(Google Benchmark's --benchmark_filter)")
    _beside_others(m)
    a = sub.add_parser("across", help="which effects hold across machines, processors and builds",
                       description="Compare the effects of two or more saved comparisons: each setup (machine, "
                                   "processors, build) judged as compare judges its folders taken together, "
                                   "repeats widening its interval by what moves between them; across the setups "
                                   "their mean, what another setup would show (from three), and a verdict in "
                                   "compare's words.")
    a.add_argument("folders", nargs="+", metavar="DIR", help="result folders of './forkbench compare'")
    a.add_argument("--out", metavar="DIR", help="where to write across.md, .csv, .json and .png "
                                                "(default results/across-<UTC date and time>)")
    a.add_argument("--programs", action="store_true",
                   help="also each program's time per meal in every setup, relative to the first")
    f = sub.add_parser("fleet", help="a comparison on each of several nodes of a Slurm cluster, then across",
                       description="fleet submit [--nodes N | --nodelist LIST] [--constraint FEATURES] "
                                   "[--partition P] [--account A] [--time LIMIT] [--repeats K] [--build-dir FOLDER] "
                                   "--out DIR [compare options]: a job a node, each node to itself, each building and "
                                   "comparing into DIR/<node>; the last to end makes across over those that finished, "
                                   "into DIR/across. fleet status DIR, fleet cancel DIR, fleet resubmit DIR (the nodes "
                                   "not done, again), fleet across DIR. "
                                   "DIR must be on a filesystem the nodes share. fleet local start [--hosts N]|stop|"
                                   "status: a Slurm on this machine, to try a fleet without a cluster (--hosts: N "
                                   "nodes, each a host of its own). (fleet submit --help for more.)")
    f.add_argument("action", choices=("submit", "status", "cancel", "resubmit", "across", "node", "local"),
                   metavar="ACTION",
                   help="submit, status, cancel, resubmit or across; local start [--hosts N]|stop|status: a Slurm "
                        "on this machine to try a fleet on (as root)")
    f.add_argument("rest", nargs=argparse.REMAINDER, metavar="...", help="the action's options")
    r = sub.add_parser("results", help="list the result folders, or remove some",
                       description="List the folders under results/ (what made each, when, its programs and runs, "
                                   "whether it is complete, cut or being run, its size), or remove some.")
    r.add_argument("--remove", nargs="+", metavar="FOLDER", help="remove these result folders (their names "
                                                                 "under results/); one being run is refused")
    d = sub.add_parser("diff", help="compare two saved result folders",
                       description="Compare two saved comparisons program by program. Exits 1 when a "
                                   "program got slower with confidence.")
    d.add_argument("old", metavar="OLD", help="the earlier comparison's result folder")
    d.add_argument("new", metavar="NEW", help="the later one: each program's new/old ratio is its change")
    d.add_argument("--out", metavar="DIR", help="also write the diff into DIR: diff.txt, and diff.html to open "
                                                "in a browser")
    d.add_argument("--build", metavar="BUILD", choices=ARCHES,
                   help="the build to compare on a side that holds several (a side of one build is that build; "
                        "programs of two different builds are paired by name)")
    return p


# Options that name files or folders: given relative, they mean the folder
# the command was started from (./forkbench itself runs from the repo).
PATH_OPTIONS = ("out", "bin", "old", "new", "resume", "import_source")


def caller_path(path):
    base = os.environ.get("FORKBENCH_CALLER_DIR") or os.getcwd()
    return os.path.normpath(os.path.join(base, os.path.expanduser(path)))


# Options that may be given more than once.
REPEATABLE = ("--only", "--sbatch", "--before")


def _checked(argv):
    """argv as argparse should see it: a value that begins with a minus
    (--budget -5m) kept with its option, so that it is refused for what it is;
    an option given twice, or given an empty value, refused in one line."""
    argv, seen, out = list(argv), {}, []
    i = 0
    while i < len(argv):
        word = argv[i]
        name, has_value, value = word.partition("=")
        if word.startswith("--") and not has_value and i + 1 < len(argv) and re.match(r"^-[0-9.]", argv[i + 1]):
            word, value, has_value = f"{word}={argv[i + 1]}", argv[i + 1], "="
            i += 1
        elif word.startswith("--") and not has_value and i + 1 < len(argv) and not argv[i + 1].startswith("-"):
            value = argv[i + 1]
        if word.startswith("--") and name != "--":
            if name in seen and name not in REPEATABLE:
                raise RunnerError(f"{name} is given twice; give it once")
            seen[name] = True
            if (has_value and value == "") or (not has_value and i + 1 < len(argv) and argv[i + 1] == ""):
                raise RunnerError(f"{name} takes a value, not an empty one")
        out.append(word)
        i += 1
    return out


@dataclass(frozen=True)
class Takes:
    """What an option that decides how a command runs takes beside it: only
    the options `only` names, or all but those `not_` names. Any other
    given with it would change nothing, and is refused."""
    option: str
    why: str
    only: tuple = None
    not_: tuple = ()


# The options that choose the programs.
SELECTION = ("only", "arch", "bin", "no_build", "with_references", "kinds")
# The one table of options that exclude others, checked in this order; the
# first whose option is given and that refuses one of the others answers.
TAKES = (
    Takes("resume", "goes on with the comparison's own options and programs (--budget or --runs add runs to it)",
          only=("budget", "runs", "beside_others", "no_build")),
    Takes("import_source", "reads the runs made on Windows as they are (it takes --out and --baseline)",
          only=("out", "baseline")),
    Takes("list", "lists the programs (it takes the options that choose them)", only=SELECTION),
    Takes("runs", "makes that many runs of each (--until and --budget bound a comparison without it)",
          not_=("until", "budget")),
    Takes("as_it_comes", "measures without waiting for quiet or making spoiled runs again",
          not_=("quiet_below", "wait_limit")),
)


def _refuse_ignored(command_parser, argv, args):
    """Each option that another given with it would leave without effect,
    refused in one line naming both."""
    words = {}
    for word in argv:
        name = word.split("=", 1)[0]
        action = command_parser._option_string_actions.get(name) if word.startswith("--") else None
        if action is not None:
            words.setdefault(action.dest, name)
    for rule in TAKES:
        if rule.option not in words:
            continue
        refused = [w for dest, w in words.items() if dest != rule.option and
                   (dest not in rule.only if rule.only is not None else dest in rule.not_)]
        if refused:
            raise RunnerError(f"{words[rule.option]} {rule.why}; leave out {', '.join(refused)} "
                              f"(see './forkbench {args.command} --help')")
    return words


def parse(argv):
    p = parser()
    args, extra = p.parse_known_args(_checked(argv))
    if extra:
        raise RunnerError(f"unrecognized arguments: {' '.join(extra)} (see './forkbench {args.command} --help')")
    for name in PATH_OPTIONS:
        if getattr(args, name, None):
            setattr(args, name, caller_path(getattr(args, name)))
    if getattr(args, "folders", None):
        args.folders = [caller_path(f) for f in args.folders]
    if args.command in MEASURING:
        given = _refuse_ignored(p._subparsers._group_actions[0].choices[args.command], argv, args)
        # A resumed comparison keeps its own options; these two add runs to it.
        args.more_budget = args.budget if args.resume and "budget" in given else None
        args.more_runs = args.runs if args.resume and "runs" in given else None
    return args
