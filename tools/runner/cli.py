"""./forkbench compare, diff and microbench."""

import argparse
import datetime
import os
import sys
import threading

from . import RunnerError
from .args import parse, parse_cpus
from .discover import ARCHES, discover, select
from .execute import Stopped

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BIN = os.path.join(REPO, "build", "release", "bin")
LAUNCHER = "run_measured"
ANSWERED = 3  # preflight: the command was answered (help, list); nothing more to do


def _check_out(requested):
    """The checks of --out that need no folder to be made."""
    from .journal import MARKERS
    if requested and any(os.path.exists(os.path.join(requested, m)) for m in MARKERS):
        raise RunnerError(f"{requested} already holds a comparison; choose another --out, "
                          f"or go on with it: --resume {requested}")


def _stop_on(signum, frame):
    from . import execute
    execute.stop_requested = signum
    raise Stopped(signum)


def _exit_status_of(stop):
    return 128 + (stop.signum if isinstance(stop, Stopped) else 2)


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
    kind_width = max([8] + [len(d.lock_kind) for d in deliverables])
    for d in deliverables:
        print(f"{d.label:<{width}} {d.describe(kind_width)}", file=out)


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
        _check_out(args.out)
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


def _run_all(args, entries, launcher, progress, what, journal, done, terminal=False, cpus_of=None):
    """Runs the plan over entries (deliverables, or pinned ones), after the
    runs already done (a resumed comparison's), appending each finished run
    to the journal. Returns (runs, the stop that cut them short or None, the
    header's fields about how they ran)."""
    from .check import check_run
    from .execute import run_program
    from .plan import MIN_PASSES, Plan, run_passes
    from .report import minutes
    from .summary import Run

    plan = Plan(runs=args.runs, budget=args.budget, warmup=args.warmup)
    if plan.adaptive:
        progress(f"forkbench: {len(entries)} {what}, at least {MIN_PASSES} runs each, then on until every "
                 f"median is within +-5% or {minutes(plan.budget)} of runs are spent")
    else:
        progress(f"forkbench: {len(entries)} {what} x {plan.runs} runs")
    if done:
        progress(f"forkbench: resuming after {len(done)} recorded runs")
    repeated = {"clock": 0}
    failure = {}

    def run_one(d, pass_number, placement):
        # The programs time themselves on the UTC clock: a run during which
        # it stepped is not trusted, and is made again.
        for _ in range(3):
            outcome = run_program(d.path, args.timeout, cpus_of(d), launcher, placement, terminal=terminal)
            if not outcome.clock_stepped:
                break
            repeated["clock"] += 1
            progress(f"forkbench: the system clock moved {outcome.clock_step:.3f} s during a run of {d.label}; "
                     "running it again")
        else:
            return Run(d, pass_number, None, "clock stepped during every try", outcome)
        printed, reason = check_run(outcome, d.philosopher_count)
        return Run(d, pass_number, printed, reason, outcome)

    def record(run):
        try:
            journal.append(run)
        except OSError as e:
            failure["error"] = f"cannot append to {journal.path}: {e.strerror}"
            raise KeyboardInterrupt from None

    runs, interrupted, state = run_passes(entries, plan, run_one, progress, done=done, on_run=record)
    stop = None
    if interrupted:
        stop = failure.get("error") or getattr(state, "stop", None) or Stopped(2)
    how = {"runs": f"{args.runs} per deliverable" if args.runs else
           f"adaptive (at least {MIN_PASSES}, budget {minutes(plan.budget)})",
           "warmup": args.warmup, "output": "terminal (philosophers timed)" if terminal else "pipe",
           "layout": _layout(runs), "stopped_by_budget": state.stopped_by_budget,
           "first_passes_need": None if state.budget_short is None else round(state.budget_short, 1),
           "budget": plan.budget if plan.adaptive else None,
           "clock_step_repeats": repeated["clock"],
           "steal_share": _median_condition(runs, "steal_share"),
           "other_work_share": _median_condition(runs, "other_work_share")}
    return runs, stop, how


def _median_condition(runs, field):
    from .stats import median
    values = [getattr(r.outcome, field, None) for r in runs if r.outcome is not None]
    values = [v for v in values if v is not None]
    return round(median(values), 4) if values else None


def _begin(args, kind, bin_dir, results_root):
    """The selection, the result folder, its header and the runs already
    recorded: a new comparison's (folder made, plan written) or, with
    --resume, a cut one's, after checking that its programs are still the
    ones it measured. Returns (args, selection, folder, header, runs done,
    bin folders)."""
    from .journal import identity, make_folder, read_plan, read_runs, write_plan
    if getattr(args, "resume", None):
        folder = args.resume
        plan = read_plan(folder)
        if plan.get("command") != kind:
            raise RunnerError(f"{folder} holds a '{plan.get('command')}' comparison; resume it with "
                              f"'./forkbench {plan.get('command')} --resume {folder}'")
        if os.path.exists(os.path.join(folder, "COMPLETE")):
            raise RunnerError(f"{folder} is complete; there is nothing to resume")
        args = argparse.Namespace(**plan["options"])
        args.resume, args.out = folder, folder
        bin_dirs = dict(plan["bin_dirs"])
        deliverables = _selection(args, bin_dirs)
        entries = _entries(args, kind, deliverables)
        for e in entries:
            if e.label not in plan["programs"]:
                raise RunnerError(f"{folder} did not plan {e.label}; the build's selection has changed")
        for label, ident in plan["programs"].items():
            path = next((e.path for e in entries if e.label == label), None)
            if path is None or not os.path.exists(path):
                raise RunnerError(f"{folder} measured {label}, which is no longer built; start a new comparison")
            if identity(path) != ident:
                raise RunnerError(f"{folder} measured another {label}: the program has been rebuilt since; "
                                  "start a new comparison")
        header = dict(plan["header"])
        header["resumed"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
        done = read_runs(folder, {e.label: e for e in entries})
        return args, entries, folder, header, done, bin_dirs
    bin_dirs = _bin_dirs(args, bin_dir)
    deliverables = _selection(args, bin_dirs)
    entries = _entries(args, kind, deliverables)
    folder = make_folder(args.out, results_root)
    header = _describe(bin_dirs, parse_cpus(args.cpus) if getattr(args, "cpus", None) else None)
    options = {k: v for k, v in vars(args).items() if k != "resume"}
    write_plan(folder, {"command": kind, "argv": sys.argv[1:], "options": options, "bin_dirs": bin_dirs,
                        "selection": [e.label for e in entries], "header": header,
                        "programs": {label: identity(path) for label, path in
                                     {e.label: e.path for e in entries}.items()}})
    return args, entries, folder, header, [], bin_dirs


def _entries(args, kind, deliverables):
    if kind != "scale":
        return deliverables
    from .scale import parse_steps, units
    available = os.sched_getaffinity(0)
    return units(deliverables, parse_steps(args.cpus_steps, available), available)


def compare(args, bin_dir, results_root, out=sys.stdout, progress=None, launcher=None):
    from .journal import Journal
    progress = _progress(progress)
    if args.list:
        _list(_selection(args, _bin_dirs(args, bin_dir)), out)
        return 0
    args, deliverables, out_dir, header, done, bin_dirs = _begin(args, "compare", bin_dir, results_root)
    cpus = parse_cpus(args.cpus) if args.cpus else None
    launcher = _launcher(next(iter(bin_dirs.values())), launcher)
    progress(f"forkbench: results in {out_dir}")
    journal = Journal(out_dir)
    try:
        runs, stop, how = _run_all(args, deliverables, launcher, progress, "deliverables", journal, done,
                                   terminal=args.fairness, cpus_of=lambda d: cpus)
    finally:
        journal.close()
    header.update(how)
    return _finish(args, header, deliverables, runs, stop, out_dir, results_root, out, progress)


def scale(args, bin_dir, results_root, out=sys.stdout, progress=None, launcher=None):
    from .chart import write_scale_chart
    from .journal import Journal
    from .kinds import kinds_of
    from .scale import scale_record, scale_table, write_scale
    from .summary import summarise

    progress = _progress(progress)
    args, pinned, out_dir, header, done, bin_dirs = _begin(args, "scale", bin_dir, results_root)
    launcher = _launcher(next(iter(bin_dirs.values())), launcher)
    steps = sorted({u.processors for u in pinned})
    header["cpus_steps"] = ",".join(str(k) for k in steps)
    progress(f"forkbench: results in {out_dir}")
    journal = Journal(out_dir)
    try:
        runs, stop, how = _run_all(args, pinned, launcher, progress, "programs at processor counts", journal, done,
                                   cpus_of=lambda u: set(u.cpus))
    finally:
        journal.close()
    header.update(how)
    rows, _ = summarise(pinned, runs)
    files, error = ["scale.csv", "scale.json"], None
    records = None
    try:
        records = write_scale(out_dir, header, steps, rows, runs, stop is not None)
        if any(r.times for r in rows):
            write_scale_chart(os.path.join(out_dir, "scale.png"), records, header,
                              kinds_of(u.deliverable for u in pinned), stop is not None)
            files.append("scale.png")
    except OSError as e:
        error = f"cannot write the report to {out_dir}: {e.strerror}"
    text = ("forkbench scale (PARTIAL)\n" if stop else "forkbench scale\n") + \
        scale_table(records or [scale_record(r) for r in rows], steps)
    return _close(args, runs, stop, out_dir, results_root, "latest-scale", files, out, progress, text, error)


def _say(out, text):
    """Prints to standard output; a closed one (| head) loses nothing, as
    every file is written before."""
    try:
        print(text, file=out, flush=True)
    except BrokenPipeError:
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        except (OSError, ValueError, AttributeError):
            pass


def _close(args, runs, stop, out_dir, results_root, latest, files, out, progress, text, error=None):
    """Prints the report, names the files, points `latest` at a whole run,
    and gives the exit status."""
    _say(out, text)
    if error:
        progress(f"forkbench: {error}; the runs that finished are in {out_dir}/runs.csv")
        return 1
    _say(out, f"\nfiles: {out_dir}/ ({' '.join(files)})")
    if stop is not None:
        if isinstance(stop, str):
            progress(f"forkbench: {stop}; the runs before it are kept in {out_dir}/runs.csv, the report "
                     "marked partial; free some space and go on with --resume " + out_dir)
            return 1
        progress(f"forkbench: stopped by {_signal_name(stop.signum)}; the runs that finished are saved and the "
                 f"report marked partial; go on with: ./forkbench {'scale' if latest == 'latest-scale' else 'compare'}"
                 f" --resume {out_dir}")
        return _exit_status_of(stop)
    try:
        with open(os.path.join(out_dir, "COMPLETE"), "w", encoding="utf-8"):
            pass
    except OSError:
        pass
    if not getattr(args, "out", None) or getattr(args, "resume", None):
        if out_dir.startswith(os.path.abspath(results_root) + os.sep):
            _point_latest(results_root, out_dir, latest)  # a partial run never replaces the last whole one
    invalid = sum(1 for r in runs if not r.valid)
    if invalid:
        progress(f"forkbench: {invalid} invalid run(s), named in the table; they are left out of the figures")
        return 1
    return 0


def _signal_name(signum):
    import signal
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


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


def _finish(args, header, deliverables, runs, stop, out_dir, results_root, out, progress):
    from .chart import write_chart, write_fairness_chart
    from .export import write_results
    from .report import terminal_report
    from .summary import summarise

    partial = stop is not None
    rows, baseline = summarise(deliverables, runs, args.baseline)
    files, error = ["runs.csv", "summary.csv", "results.md", "results.json"], None
    try:
        _, eff = write_results(out_dir, header, runs, rows, baseline, partial)
        if any(r.times for r in rows):
            write_chart(os.path.join(out_dir, "chart.png"), rows, header, partial)
            files.append("chart.png")
            if any(r.finish_spreads for r in rows):
                write_fairness_chart(os.path.join(out_dir, "fairness.png"), rows, header, partial)
                files.append("fairness.png")
        else:
            progress("forkbench: no valid run, so no chart")
    except OSError as e:
        from .export import effects_of
        eff = effects_of(rows)
        error = f"cannot write the report to {out_dir}: {e.strerror}"
    text = terminal_report(header, rows, baseline, eff, runs, partial)
    return _close(args, runs, stop, out_dir, results_root, "latest", files, out, progress, text, error)


def main(argv, bin_dir=DEFAULT_BIN, results_root=os.path.join(REPO, "results"), out=sys.stdout, progress=None,
         launcher=None):
    import signal
    from . import execute
    execute.stop_requested = None
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            previous[signum] = signal.signal(signum, _stop_on)
    try:
        if argv and argv[0] == "preflight":
            return preflight(argv[1:], bin_dir, out)
        args = parse(argv)
        if args.command == "microbench":
            from .microbench import repetitions, report, run_microbench
            text, missed = report(repetitions(run_microbench(os.path.join(bin_dir, "lock_microbench"),
                                                             args.repetitions, args.min_time, _progress(progress),
                                                             args.filter)))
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
    except KeyboardInterrupt as stop:
        print("forkbench: interrupted", file=sys.stderr)
        return _exit_status_of(stop)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
