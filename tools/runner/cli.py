"""./forkbench compare, diff and microbench."""

import datetime
import os
import sys

from . import RunnerError
from .args import parse, parse_cpus
from .discover import ARCHES, discover, select

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BIN = os.path.join(REPO, "build", "release", "bin")
LAUNCHER = "run_measured"
INTERRUPTED = 130
ANSWERED = 3  # preflight: the command was answered (help, list); nothing more to do


def _prepare_out(requested, results_root, marker="results.json"):
    if requested:
        out = os.path.abspath(requested)
    else:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        out = os.path.join(results_root, stamp)
    if os.path.exists(os.path.join(out, marker)):
        raise RunnerError(f"{out} already holds results; choose another --out")
    try:
        os.makedirs(out, exist_ok=True)
        probe = os.path.join(out, ".write-probe")
        with open(probe, "w", encoding="utf-8"):
            pass
        os.remove(probe)
    except OSError as e:
        raise RunnerError(f"cannot write the result folder {out}: {e.strerror}; choose another --out") from None
    return out


def _check_out(requested, marker="results.json"):
    """The checks of --out that need no folder to be made."""
    if requested and os.path.exists(os.path.join(os.path.abspath(requested), marker)):
        raise RunnerError(f"{os.path.abspath(requested)} already holds results; choose another --out")


def _point_latest(results_root, out, name="latest"):
    latest = os.path.join(results_root, name)
    try:
        if os.path.islink(latest) or not os.path.exists(latest):
            tmp = latest + ".tmp"
            if os.path.lexists(tmp):
                os.remove(tmp)
            os.symlink(os.path.relpath(out, results_root), tmp)
            os.replace(tmp, latest)
    except OSError:
        pass


def _arches(args):
    arch = getattr(args, "arch", ARCHES[0])
    return list(ARCHES) if arch == "both" else [arch]


def _bin_dirs(args, default):
    """arch -> the bin folder of its build. The 32-bit build lies beside the
    default one, in the folder of the linux32 preset."""
    arches = _arches(args)
    if getattr(args, "bin", None):
        if len(arches) > 1:
            raise RunnerError("--bin names one build; give it with --arch x86_64 or --arch i686, not both")
        return {arches[0]: os.path.abspath(args.bin)}
    builds = os.path.dirname(os.path.dirname(default))
    folders = {"x86_64": default, "i686": os.path.join(builds, "linux32", "bin")}
    return {a: folders[a] for a in arches}


def _launcher(bin_dir, launcher):
    path = launcher or os.path.join(bin_dir, LAUNCHER)
    if not os.access(path, os.X_OK):
        path = os.path.join(DEFAULT_BIN, LAUNCHER)
    if not os.access(path, os.X_OK):
        raise RunnerError(f"the launcher {LAUNCHER} is not built; run './forkbench build'")
    return path


def _selection(args, bin_dirs):
    """The selected programs of every build asked for, each build's copy of a
    program next to the other's, so that a pass runs them back to back."""
    from .discover import sort_key
    found = []
    for arch, bin_dir in bin_dirs.items():
        found += discover(bin_dir, require_built=not getattr(args, "list", False), arch=arch)
    deliverables = sorted(select(found, args.only, args.with_std), key=sort_key)
    if getattr(args, "baseline", None):
        named = [d for d in deliverables if args.baseline in (d.label, d.name)]
        if not named:
            raise RunnerError(f"--baseline {args.baseline!r} is not among the selected deliverables: "
                              + " ".join(d.label for d in deliverables))
        args.baseline = named[0].label
    return deliverables


def _list(deliverables, out):
    width = max([28] + [len(d.label) for d in deliverables])
    for d in deliverables:
        print(f"{d.label:<{width}} {d.describe()}", file=out)


def preflight(argv, bin_dir=DEFAULT_BIN, out=sys.stdout):
    """Answers what can be answered before set-up and build: bad arguments
    (RunnerError), --help and, when a build exists, --list (ANSWERED).
    Returns 0 when the command should go ahead."""
    try:
        args = parse(argv)
    except SystemExit as e:  # --help
        return ANSWERED if e.code == 0 else 2
    if args.command not in ("compare", "scale"):
        return 0
    if args.command == "scale":
        from .scale import parse_steps
        parse_steps(args.cpus_steps, os.sched_getaffinity(0))
        _check_out(args.out, "scale.json")
    else:
        if args.cpus:
            parse_cpus(args.cpus)
        _check_out(args.out)
    bin_dirs = _bin_dirs(args, bin_dir)
    if all(os.path.isfile(os.path.join(b, "deliverables.tsv")) for b in bin_dirs.values()):
        deliverables = _selection(args, bin_dirs)
        if getattr(args, "list", False):
            _list(deliverables, out)
            return ANSWERED
    return 0


def _progress(progress):
    if progress is not None:
        return progress

    def to_stderr(line):
        print(line, file=sys.stderr, flush=True)
    return to_stderr


def _run_all(args, entries, launcher, progress, what, terminal=False, cpus_of=None):
    """Runs the plan over entries (deliverables, or pinned ones); returns
    (runs, interrupted, the header's fields about how they ran)."""
    from .check import check_run
    from .execute import run_program
    from .plan import MIN_PASSES, Plan, run_passes
    from .summary import Run

    plan = Plan(runs=args.runs, budget=args.budget, warmup=args.warmup)
    if plan.adaptive:
        progress(f"forkbench: {len(entries)} {what}, at least {MIN_PASSES} runs each, then on until every "
                 f"median is within +-5% or {plan.budget / 60:g} min of runs are spent")
    else:
        progress(f"forkbench: {len(entries)} {what} x {plan.runs} runs")

    def run_one(d, pass_number, placement):
        outcome = run_program(d.path, args.timeout, cpus_of(d), launcher, placement, terminal=terminal)
        printed, reason = check_run(outcome, d.philosopher_count)
        return Run(d, pass_number, printed, reason, outcome)

    runs, interrupted, state = run_passes(entries, plan, run_one, progress)
    how = {"runs": f"{args.runs} per deliverable" if args.runs else
           f"adaptive (at least {MIN_PASSES}, budget {plan.budget / 60:g} min)",
           "warmup": args.warmup, "output": "terminal (philosophers timed)" if terminal else "pipe",
           "layout": _layout(runs), "stopped_by_budget": state.stopped_by_budget}
    return runs, interrupted, how


def compare(args, bin_dir, results_root, out=sys.stdout, progress=None, launcher=None):
    progress = _progress(progress)
    cpus = parse_cpus(args.cpus) if args.cpus else None
    bin_dirs = _bin_dirs(args, bin_dir)
    deliverables = _selection(args, bin_dirs)
    if args.list:
        _list(deliverables, out)
        return 0
    launcher = _launcher(next(iter(bin_dirs.values())), launcher)
    out_dir = _prepare_out(args.out, results_root)
    header = _describe(bin_dirs, cpus)
    progress(f"forkbench: results in {out_dir}")
    runs, interrupted, how = _run_all(args, deliverables, launcher, progress, "deliverables",
                                      terminal=args.fairness, cpus_of=lambda d: cpus)
    header.update(how)
    return _finish(args, header, deliverables, runs, interrupted, out_dir, results_root, out, progress)


def scale(args, bin_dir, results_root, out=sys.stdout, progress=None, launcher=None):
    from .chart import write_scale_chart
    from .scale import parse_steps, scale_table, units, write_scale
    from .summary import summarise

    progress = _progress(progress)
    available = os.sched_getaffinity(0)
    steps = parse_steps(args.cpus_steps, available)
    bin_dirs = _bin_dirs(args, bin_dir)
    deliverables = _selection(args, bin_dirs)
    launcher = _launcher(next(iter(bin_dirs.values())), launcher)
    out_dir = _prepare_out(args.out, results_root, "scale.json")
    header = _describe(bin_dirs, None)
    header["cpus_steps"] = ",".join(str(k) for k in steps)
    progress(f"forkbench: results in {out_dir}")
    pinned = units(deliverables, steps, available)
    runs, interrupted, how = _run_all(args, pinned, launcher, progress, "programs at processor counts",
                                      cpus_of=lambda u: set(u.cpus))
    header.update(how)
    rows, _ = summarise(pinned, runs)
    records = write_scale(out_dir, header, steps, rows, runs, interrupted)
    print(("forkbench scale (PARTIAL)\n" if interrupted else "forkbench scale\n") + scale_table(records, steps),
          file=out)
    if any(r.times for r in rows):
        write_scale_chart(os.path.join(out_dir, "scale.png"), records, header, interrupted)
    files = ["scale.csv", "scale.json"] + (["scale.png"] if any(r.times for r in rows) else [])
    return _close(args, runs, interrupted, out_dir, results_root, "latest-scale", files, out, progress)


def _close(args, runs, interrupted, out_dir, results_root, latest, files, out, progress):
    """Names the files, points `latest` at a whole run, and gives the exit status."""
    if not args.out and not interrupted:
        _point_latest(results_root, out_dir, latest)  # a partial run never replaces the last whole one
    print(f"\nfiles: {out_dir}/ ({' '.join(files)})", file=out)
    if interrupted:
        progress("forkbench: interrupted; the runs that finished are saved, marked partial")
        return INTERRUPTED
    invalid = sum(1 for r in runs if not r.valid)
    if invalid:
        progress(f"forkbench: {invalid} invalid run(s), named in the table; they are left out of the figures")
        return 1
    return 0


def _describe(bin_dirs, cpus):
    """The header: the machine, and the build of each word size that runs."""
    from .machine import build_info, describe_machine
    arches = list(bin_dirs)
    header = describe_machine(bin_dirs[arches[0]], REPO, cpus)
    header["arch"] = ",".join(arches)
    for arch in arches[1:]:
        info = build_info(bin_dirs[arch])
        header[f"compiler_{arch}"] = info.get("compiler", "unknown")
        header[f"flags_{arch}"] = info.get("flags", "unknown")
    return header


def _layout(runs):
    fixed = [r.outcome.fixed_layout for r in runs if r.outcome is not None and r.outcome.fixed_layout is not None]
    if not fixed:
        return "unknown"
    if all(fixed):
        return "randomisation off, stack stepped through 16 placements"
    return "randomisation could not be turned off: placement left to chance"


def _finish(args, header, deliverables, runs, interrupted, out_dir, results_root, out, progress):
    from .chart import write_chart, write_fairness_chart
    from .export import write_results
    from .report import terminal_report
    from .summary import summarise

    rows, baseline = summarise(deliverables, runs, args.baseline)
    _, eff = write_results(out_dir, header, runs, rows, baseline, interrupted)
    print(terminal_report(header, rows, baseline, eff, runs, interrupted), file=out)
    measured = any(r.times for r in rows)
    files = ["runs.csv", "summary.csv", "results.md", "results.json"]
    if measured:
        write_chart(os.path.join(out_dir, "chart.png"), rows, header, interrupted)
        files.append("chart.png")
        if any(r.finish_spreads for r in rows):
            write_fairness_chart(os.path.join(out_dir, "fairness.png"), rows, header, interrupted)
            files.append("fairness.png")
    else:
        progress("forkbench: no valid run, so no chart")
    return _close(args, runs, interrupted, out_dir, results_root, "latest", files, out, progress)


def main(argv, bin_dir=DEFAULT_BIN, results_root=os.path.join(REPO, "results"), out=sys.stdout, progress=None,
         launcher=None):
    try:
        if argv and argv[0] == "preflight":
            return preflight(argv[1:], bin_dir, out)
        args = parse(argv)
        if args.command == "microbench":
            from .microbench import medians, report, run_microbench
            text, missed = report(medians(run_microbench(os.path.join(bin_dir, "lock_microbench"),
                                                         args.repetitions, args.min_time)))
            print(text, file=out)
            return 1 if missed else 0
        if args.command == "diff":
            from .diff import diff_report
            text, slower = diff_report(args.old, args.new)
            print(text, file=out)
            return 1 if slower else 0
        if args.command == "scale":
            return scale(args, bin_dir, results_root, out, progress, launcher)
        return compare(args, bin_dir, results_root, out, progress, launcher)
    except RunnerError as e:
        print(f"forkbench: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("forkbench: interrupted", file=sys.stderr)
        return INTERRUPTED
