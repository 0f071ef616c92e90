"""./forkbench compare, scale, diff and microbench."""

import argparse
import contextlib
import datetime
import os
import sys
import threading
import time

from . import RunnerError
from .args import parse, parse_cpus
from .builds import DEFAULT, LAUNCHER, REPO, bin_dir_of, launcher_path
from .discover import discover, select
from .execute import Stopped

DEFAULT_BIN = bin_dir_of(DEFAULT)
ANSWERED = 3  # preflight: the command was answered (help, list); nothing more to do


def _check_out(requested):
    """The checks of --out that need no folder to be made."""
    if not requested:
        return
    from .journal import MARKERS
    from .locks import folder_busy
    busy = folder_busy(requested)
    if busy:
        raise RunnerError(busy)
    if any(os.path.exists(os.path.join(requested, m)) for m in MARKERS):
        raise RunnerError(f"{requested} already holds a comparison; choose another --out, "
                          f"or go on with it: --resume {requested}")
    # The folder, or the nearest folder above it that exists, must take a new folder.
    probe = requested
    while not os.path.exists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    if not os.path.isdir(probe) or not os.access(probe, os.W_OK | os.X_OK):
        why = "is not a folder" if not os.path.isdir(probe) else "is not writable"
        raise RunnerError(f"cannot make the result folder {requested}: {probe} {why}; choose another --out")


def _check_resume(folder, command, held=False):
    """A folder that --resume can go on with: before anything is built, and
    again once this process holds it (held). Returns its plan."""
    from .journal import read_plan
    from .locks import folder_busy
    plan = read_plan(folder)
    if plan.get("command") != command:
        raise RunnerError(f"{folder} holds a '{plan.get('command')}' comparison; resume it with "
                          f"'./forkbench {plan.get('command')} --resume {folder}'")
    if os.path.exists(os.path.join(folder, "COMPLETE")):
        raise RunnerError(f"{folder} is complete; there is nothing to resume")
    busy = None if held else folder_busy(folder)
    if busy:
        raise RunnerError(busy)
    return plan


def _check_bin(folder):
    from .discover import MANIFEST
    if not os.path.isfile(os.path.join(folder, MANIFEST)):
        raise RunnerError(f"--bin {folder}: no build there (no {MANIFEST}); --bin takes the bin folder of a "
                          "build, e.g. build/release/bin")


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
            tmp = f"{latest}.{os.getpid()}.tmp"
            if os.path.lexists(tmp):
                os.remove(tmp)
            os.symlink(os.path.relpath(out, results_root), tmp)
            os.replace(tmp, latest)
    except OSError:
        pass


def _builds(args):
    from .builds import parse_arches
    return parse_arches(getattr(args, "arch", DEFAULT.arch))


def _bin_dirs(args, default):
    """arch -> the bin folder of its build. The builds lie side by side, each
    in the folder of its preset beside the default one's."""
    builds = _builds(args)
    if getattr(args, "bin", None):
        if len(builds) > 1:
            raise RunnerError("--bin names one build; give it with one --arch, not several")
        return {builds[0].arch: os.path.abspath(args.bin)}
    default = default or DEFAULT_BIN
    root = os.path.dirname(os.path.dirname(default))
    return {b.arch: default if b is DEFAULT else os.path.join(root, b.preset, "bin") for b in builds}


def _launcher(bin_dirs, launcher):
    candidates = [launcher] if launcher else [os.path.join(b, LAUNCHER) for b in bin_dirs.values()]
    candidates.append(launcher_path())
    for path in candidates:
        if os.access(path, os.X_OK):
            # Recorded in the plan: a resume from another folder finds it too.
            return os.path.abspath(path)
    raise RunnerError(f"the launcher {LAUNCHER} is not built; run './forkbench build'")


def _selection(args, bin_dirs, require_built=True):
    """The selected programs of every build asked for, each build's copy of a
    program next to the other's, so that a pass runs them back to back. Only
    the selected programs need to be built."""
    from .discover import sort_key
    found = []
    for arch, bin_dir in bin_dirs.items():
        found += discover(bin_dir, arch=arch)
    deliverables = sorted(select(found, args.only, args.with_std), key=sort_key)
    if require_built:
        for d in deliverables:
            if not os.access(d.path, os.X_OK):
                hint = ("drop --no-build, or run './forkbench build'" if getattr(args, "no_build", False)
                        else "run './forkbench build'")
                raise RunnerError(f"{d.label} is listed but not built; {hint}")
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


def _check_arguments(args):
    """Every check of the arguments and paths that needs no build."""
    if args.command not in ("compare", "scale"):
        return
    if args.command == "scale":
        from .scale import parse_steps
        parse_steps(args.cpus_steps, os.sched_getaffinity(0))
    elif args.cpus:
        parse_cpus(args.cpus)
    _check_out(args.out)
    if getattr(args, "import_source", None):
        if not os.path.exists(args.import_source):
            raise RunnerError(f"--import {args.import_source}: no such folder or zip file")
        if args.resume or args.list:
            raise RunnerError("--import reads a comparison made elsewhere; leave out --resume and --list")
    if args.resume:
        _check_resume(args.resume, args.command)
    if args.bin:
        _check_bin(args.bin)
    _builds(args)


def preflight(argv, bin_dir=None, out=sys.stdout):
    """Answers what can be answered before set-up and build: bad arguments
    and paths (RunnerError), --help and, when a build is configured, --list
    and the names --only and --baseline give (ANSWERED, or an error).
    Returns 0 when the command should go ahead."""
    try:
        args = parse(argv)
    except SystemExit as e:  # --help
        return ANSWERED if e.code == 0 else 2
    _check_arguments(args)
    if args.command not in ("compare", "scale") or args.resume or getattr(args, "import_source", None):
        return 0
    bin_dirs = _bin_dirs(args, bin_dir)
    if all(os.path.isfile(os.path.join(b, "deliverables.tsv")) for b in bin_dirs.values()):
        deliverables = _selection(args, bin_dirs, require_built=False)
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


def _make(args, bin_dirs, builder, configure_only=False):
    """Builds what the command runs, for every build it runs: each build's
    selected programs, and the launcher. Nothing is built with --no-build,
    for a --bin folder, or without a builder (the programs are as they are)."""
    if builder is None or getattr(args, "no_build", False) or getattr(args, "bin", None):
        return
    from .builds import BY_ARCH
    for arch in bin_dirs:
        builder.configure(BY_ARCH[arch].preset)
    if configure_only:
        return
    targets = {}
    for d in _selection(args, bin_dirs, require_built=False):
        targets.setdefault(BY_ARCH[d.arch].preset, []).append(d.name)
    targets.setdefault(DEFAULT.preset, []).append(LAUNCHER)
    for preset, names in targets.items():
        builder.build(preset, names)


def _run_all(args, entries, launcher, progress, what, journal, done, terminal=False, cpus_of=None):
    """Runs the plan over entries (deliverables, or pinned ones), after the
    runs already done (a resumed comparison's), appending each finished run
    to the journal. Returns (runs, the stop that cut them short or None, the
    header's fields about how they ran)."""
    from .builds import BY_ARCH
    from .check import check_run
    from .execute import run_program
    from .plan import MIN_PASSES, Plan, run_passes
    from .report import minutes
    from .machine import allowed_processors
    from .quiet import MORE_TRIES, Quiet
    from .summary import Run
    from .wine import Servers, environment, launcher as wine_launcher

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

    # arch -> (Wine's launcher, its environment) for the Windows programs,
    # which run under Wine with standard output a pipe (on a terminal Wine
    # would make a console of its own) and write CR LF line ends.
    under_wine = {}
    for d in entries:
        build = BY_ARCH[d.arch]
        if build.wine and d.arch not in under_wine:
            under_wine[d.arch] = ([wine_launcher(build)], environment(os.path.dirname(d.path)))
    servers = Servers(progress)
    # A comparison begun by a runner that did not wait (its plan has no such
    # options) goes on as it began.
    quiet = None if getattr(args, "as_it_comes", True) else Quiet(args.quiet_below, args.wait_limit, progress)
    allowed = allowed_processors()

    def measured(d, placement):
        """One try of d: (outcome, None), or (outcome, why) when no try can be trusted."""
        through, env = under_wine.get(d.arch, ((), None))
        on_terminal = terminal and d.arch not in under_wine
        # The programs time themselves on the UTC clock: a run during which
        # it stepped is not trusted, and is made again.
        for _ in range(3):
            outcome = run_program(d.path, args.timeout, cpus_of(d), launcher, placement, terminal=on_terminal,
                                  through=through, env=env, helpers=servers.helpers.get(d.arch, ()))
            if not outcome.clock_stepped:
                return outcome, None
            repeated["clock"] += 1
            progress(f"forkbench: the system clock moved {outcome.clock_step:.3f} s during a run of {d.label}; "
                     "running it again")
        return outcome, "clock stepped during every try"

    def run_one(d, pass_number, placement, counted=True):
        text_stream = d.arch in under_wine
        cpus = cpus_of(d) or allowed
        started = time.monotonic()
        for attempt in range(MORE_TRIES + 1):
            waited, gave_up = quiet.wait(cpus) if quiet else (0.0, False)
            outcome, untrusted = measured(d, placement)
            if untrusted:
                printed, reason = None, untrusted
            else:
                printed, reason = check_run(outcome, d.philosopher_count, text_stream=text_stream)
            run = Run(d, pass_number, printed, reason, outcome, waited=waited, wait_limit_reached=gave_up)
            spoiled = quiet.spoiled(outcome) if quiet and outcome is not None else None
            if spoiled is None:
                break
            if attempt == MORE_TRIES:
                run.under_load = spoiled  # it counts, and says so
                break
            # Kept in the journal, marked, and left out of the figures.
            run.made_again = spoiled
            if counted:
                spoiled_runs.append(run)
                record(run)
            progress(f"forkbench: {spoiled} of its processors' time went elsewhere during a run of {d.label}; "
                     "running it again")
        run.spent = time.monotonic() - started
        return run

    spoiled_runs = [r for r in done if r.made_again]
    done = [r for r in done if not r.made_again]

    def record(run):
        try:
            journal.append(run)
        except OSError as e:
            failure["error"] = f"cannot append to {journal.path}: {e.strerror}"
            raise KeyboardInterrupt from None

    try:
        for arch in under_wine:
            first = next(d for d in entries if d.arch == arch)
            servers.start(BY_ARCH[arch], os.path.dirname(first.path))
        runs, interrupted, state = run_passes(entries, plan, run_one, progress, done=done, on_run=record)
    finally:
        servers.stop()
    stop = None
    if interrupted:
        stop = failure.get("error") or getattr(state, "stop", None) or Stopped(2)
    how = {"runs": f"{args.runs} per deliverable" if args.runs else
           f"adaptive (at least {MIN_PASSES}, budget {minutes(plan.budget)})",
           "fixed_runs": args.runs,
           "warmup": args.warmup,
           "output": ("terminal (philosophers timed)" + ("; a pipe for the Windows programs" if under_wine else "")
                      if terminal else "pipe"),
           "layout": _layout(runs), "stopped_by_budget": state.stopped_by_budget,
           "first_passes_need": None if state.budget_short is None else round(state.budget_short, 1),
           "budget": plan.budget if plan.adaptive else None,
           "clock_step_repeats": repeated["clock"],
           "quiet": _quiet_header(args, runs, spoiled_runs),
           "steal_share": _median_condition(runs, "steal_share"),
           "other_work_share": _median_condition(runs, "other_work_share")}
    return runs, stop, how


def _quiet_header(args, runs, spoiled):
    """What waiting for quiet and making spoiled runs again cost, from the
    journal's runs (a resumed comparison's included), or None with --as-it-comes."""
    if getattr(args, "as_it_comes", True):
        return None
    tries = list(runs) + list(spoiled)
    return {"below": args.quiet_below, "wait_limit": args.wait_limit,
            "waits": sum(1 for r in tries if r.waited),
            "waited_seconds": round(sum(r.waited or 0 for r in tries), 1),
            "wait_limit_reached": sum(1 for r in tries if r.wait_limit_reached),
            "made_again": len(spoiled), "under_load": sum(1 for r in runs if r.under_load),
            "spoiled_by_steal": sum(1 for r in tries if (r.made_again or r.under_load or "").startswith("steal")),
            "counted": len(runs)}


def _median_condition(runs, field):
    from .stats import median
    values = [getattr(r.outcome, field, None) for r in runs if r.outcome is not None]
    values = [v for v in values if v is not None]
    return round(median(values), 4) if values else None


class _Session:
    """What a measuring command holds while it runs: the machine's lock, the
    folder's lock, and what to say of them in the header."""

    def __init__(self, command, progress, beside_others):
        self.command, self.progress = command, progress
        self.stack = contextlib.ExitStack()
        self.machine = None
        self.notes = {}
        if beside_others:
            self.notes["machine_lock"] = "none: --beside-others, measured beside any other measurement"
            return
        from .execute import check_stop
        from .locks import hold_machine
        held, note = hold_machine(command, progress, check_stop)
        if held is None:
            self.notes["machine_lock"] = note
        else:
            self.machine = held
            self.stack.callback(held.release)

    def hold_folder(self, folder):
        from .locks import lock_folder
        held = lock_folder(folder)
        if held is None:
            self.notes["folder_lock"] = "none: the filesystem refuses locks; nothing kept a second process out"
        else:
            held.describe(command=self.command)
            self.stack.callback(held.release)
        if self.machine is not None:
            self.machine.describe(command=self.command, folder=folder)

    def close(self):
        self.stack.close()


def _begin(args, kind, bin_dir, results_root, session, launcher):
    """The selection, the result folder (locked for this process), its header
    and the runs already recorded: a new comparison's (folder made, plan
    written) or, with --resume, a cut one's, after checking that its programs
    are still the ones it measured. Returns (args, selection, folder,
    header, runs done, launcher)."""
    from .journal import MARKERS, identity, make_folder, read_runs, remember, write_plan
    if getattr(args, "resume", None):
        folder = args.resume
        session.hold_folder(folder)
        remember(folder)
        plan = _check_resume(folder, kind, held=True)
        args = argparse.Namespace(**plan["options"])
        args.resume, args.out = folder, folder
        bin_dirs = dict(plan["bin_dirs"])
        deliverables = _selection(args, bin_dirs, require_built=False)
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
        header.update(session.notes)
        done = read_runs(folder, {e.label: e for e in entries})
        recorded = plan.get("launcher")
        launcher = launcher or (recorded if recorded and os.access(recorded, os.X_OK) else None)
        return args, entries, folder, header, done, _launcher(bin_dirs, launcher)
    bin_dirs = _bin_dirs(args, bin_dir)
    deliverables = _selection(args, bin_dirs)
    entries = _entries(args, kind, deliverables)
    launcher = _launcher(bin_dirs, launcher)
    folder = make_folder(args.out, results_root)
    session.hold_folder(folder)
    if args.out and os.path.exists(os.path.join(folder, MARKERS[0])):
        raise RunnerError(f"{folder} already holds a comparison; choose another --out, or go on with it: "
                          f"--resume {folder}")
    header = _describe(bin_dirs, parse_cpus(args.cpus) if getattr(args, "cpus", None) else None)
    header.update(session.notes)
    options = {k: v for k, v in vars(args).items() if k != "resume"}
    write_plan(folder, {"command": kind, "argv": sys.argv[1:], "options": options, "bin_dirs": bin_dirs,
                        "launcher": launcher, "selection": [e.label for e in entries], "header": header,
                        "programs": {label: identity(path) for label, path in
                                     {e.label: e.path for e in entries}.items()}})
    return args, entries, folder, header, [], launcher


def _entries(args, kind, deliverables):
    if kind != "scale":
        return deliverables
    from .scale import parse_steps, units
    available = os.sched_getaffinity(0)
    return units(deliverables, parse_steps(args.cpus_steps, available), available)


def _measure(args, kind, bin_dir, results_root, progress, launcher, builder):
    """The shared start of compare and scale, once the arguments are checked:
    wait for the machine, build, make or reopen the folder. Returns
    (session, args, entries, folder, header, done, launcher)."""
    session = _Session(kind, progress, getattr(args, "beside_others", False))
    try:
        if not args.resume:
            _make(args, _bin_dirs(args, bin_dir), builder)
        begun = _begin(args, kind, bin_dir, results_root, session, launcher)
    except BaseException:
        session.close()
        raise
    return (session,) + begun


def _import(args, results_root, out, progress):
    """A comparison made on a Windows machine, read back into a result folder."""
    from . import imported
    from .journal import Journal, make_folder, write_plan
    folder, deliverables, runs, header = imported.load(args.import_source)
    session = _Session("compare", progress, beside_others=True)
    session.notes.pop("machine_lock", None)  # nothing is measured here
    with contextlib.closing(session):
        out_dir = make_folder(args.out, results_root)
        session.hold_folder(out_dir)
        header.update(session.notes)
        write_plan(out_dir, {"command": "compare", "argv": sys.argv[1:], "imported_from": folder,
                             "options": {k: v for k, v in vars(args).items() if k != "resume"}, "bin_dirs": {},
                             "selection": [d.label for d in deliverables], "header": header, "programs": {}})
        progress(f"forkbench: {len(runs)} runs of {len(deliverables)} programs from {folder}; results in {out_dir}")
        journal = Journal(out_dir)
        try:
            for run in runs:
                journal.append(run)
        except OSError as e:
            raise RunnerError(f"cannot write {journal.path}: {e.strerror}") from None
        finally:
            journal.close()
        header["layout"] = _layout(runs) if any(r.outcome and r.outcome.fixed_layout is not None for r in runs) \
            else header.get("layout")
        return _finish(args, header, deliverables, runs, None, out_dir, results_root, out, progress)


def compare(args, bin_dir, results_root, out=sys.stdout, progress=None, launcher=None, builder=None):
    from .journal import Journal
    progress = _progress(progress)
    if getattr(args, "import_source", None):
        return _import(args, results_root, out, progress)
    if args.list:
        bin_dirs = _bin_dirs(args, bin_dir)
        _make(args, bin_dirs, builder, configure_only=True)
        _list(_selection(args, bin_dirs, require_built=False), out)
        return 0
    session, args, deliverables, out_dir, header, done, launcher = _measure(
        args, "compare", bin_dir, results_root, progress, launcher, builder)
    with contextlib.closing(session):
        cpus = parse_cpus(args.cpus) if args.cpus else None
        progress(f"forkbench: results in {out_dir}")
        journal = Journal(out_dir)
        try:
            runs, stop, how = _run_all(args, deliverables, launcher, progress, "deliverables", journal, done,
                                       terminal=args.fairness, cpus_of=lambda d: cpus)
        finally:
            journal.close()
        header.update(how)
        return _finish(args, header, deliverables, runs, stop, out_dir, results_root, out, progress)


def scale(args, bin_dir, results_root, out=sys.stdout, progress=None, launcher=None, builder=None):
    from .journal import Journal

    progress = _progress(progress)
    session, args, pinned, out_dir, header, done, launcher = _measure(
        args, "scale", bin_dir, results_root, progress, launcher, builder)
    with contextlib.closing(session):
        steps = sorted({u.processors for u in pinned})
        header["cpus_steps"] = ",".join(str(k) for k in steps)
        progress(f"forkbench: results in {out_dir}")
        journal = Journal(out_dir)
        try:
            runs, stop, how = _run_all(args, pinned, launcher, progress, "programs at processor counts", journal,
                                       done, cpus_of=lambda u: set(u.cpus))
        finally:
            journal.close()
        header.update(how)
        return _finish_scale(args, header, pinned, steps, runs, stop, out_dir, results_root, out, progress)


def _finish_scale(args, header, pinned, steps, runs, stop, out_dir, results_root, out, progress):
    from .chart import write_scale_chart
    from .kinds import kinds_of
    from .scale import scale_record, scale_table, scale_warnings, write_scale
    from .summary import summarise

    header["resume_hint"] = f"./forkbench scale --resume {out_dir}" if stop is not None else None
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
    records = records or [scale_record(r) for r in rows]
    text = ("forkbench scale (PARTIAL)\n" if stop else "forkbench scale\n") + scale_table(records, steps)
    notes = scale_warnings(records, header, stop is not None)
    if notes:
        text += "\n\n" + "\n".join("warning: " + n for n in notes)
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
    and gives the exit status. Runs while this process still holds the folder."""
    _say(out, text)
    command = "scale" if latest == "latest-scale" else "compare"
    if error:
        progress(f"forkbench: {error}; the runs that finished are in {out_dir}/runs.csv; "
                 f"go on with: ./forkbench {command} --resume {out_dir}")
        return 1
    _say(out, f"\nfiles: {out_dir}/ ({' '.join(files)})")
    if stop is not None:
        if isinstance(stop, str):
            progress(f"forkbench: {stop}; the runs before it are kept in {out_dir}/runs.csv, the report "
                     f"marked partial; free some space and go on with: ./forkbench {command} --resume {out_dir}")
            return 1
        progress(f"forkbench: stopped by {_signal_name(stop.signum)}; the runs that finished are saved and the "
                 f"report marked partial; go on with: ./forkbench {command} --resume {out_dir}")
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
    """The header: the machine, the build of each word size that runs, and
    the Wine that runs the Windows programs."""
    from .builds import BY_ARCH
    from .machine import build_info, describe_machine
    from .wine import version
    arches = list(bin_dirs)
    header = describe_machine(bin_dirs[arches[0]], REPO, cpus)
    header["arch"] = ",".join(arches)
    for arch in arches[1:]:
        info = build_info(bin_dirs[arch])
        header[f"compiler_{arch}"] = info.get("compiler", "unknown")
        header[f"flags_{arch}"] = info.get("flags", "unknown")
    windows = [a for a in arches if BY_ARCH[a].wine]
    if windows:
        header["wine"] = version(BY_ARCH[windows[0]])
        header["windows_note"] = (f"the {', '.join(windows)} programs ran under Wine ({header['wine']}): their own "
                                  "code on Wine's events and critical sections over the Linux kernel, not on "
                                  "Windows's kernel")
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
    header["resume_hint"] = f"./forkbench compare --resume {out_dir}" if partial else None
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


def _package(args, out, progress, builder):
    from .builds import BY_ARCH
    from .package import NAMES, contents, write_package
    build = BY_ARCH[args.arch]
    bin_dir = bin_dir_of(build)
    if builder is not None:
        builder.configure(build.preset)
        targets = [d.name for d in select(discover(bin_dir, arch=args.arch), args.only, args.with_std)]
        builder.build(build.preset, targets + [LAUNCHER])
    items, count = contents(bin_dir, args.arch, args.with_std, args.only)
    path = args.out or os.path.join(REPO, "dist", NAMES[args.arch] + ".zip")
    write_package(path, items)
    print(f"forkbench: {count} programs for {build.label}, the launcher and the script in {path}; unpack it on "
          "the Windows machine and run forkbench.cmd (see README.txt in it)", file=out)
    return 0


def _microbench(args, bin_dir, out, progress, builder):
    from .microbench import repetitions, report, run_microbench
    progress = _progress(progress)
    session = _Session("microbench", progress, getattr(args, "beside_others", False))
    with contextlib.closing(session):
        if builder is not None:
            builder.build(DEFAULT.preset, ["lock_microbench"])
        text, missed = report(repetitions(run_microbench(os.path.join(bin_dir or DEFAULT_BIN, "lock_microbench"),
                                                         args.repetitions, args.min_time, progress, args.filter)))
    print(text, file=out)
    return 1 if missed else 0


def main(argv, bin_dir=None, results_root=os.path.join(REPO, "results"), out=sys.stdout, progress=None,
         launcher=None, builder=None):
    """The runner. bin_dir: the default build's bin folder (the others lie
    beside it); builder: what makes the programs before they run (none: they
    are run as they are)."""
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
            return _microbench(args, bin_dir, out, progress, builder)
        if args.command == "package":
            return _package(args, out, _progress(progress), builder)
        if args.command == "across":
            from .across import run_across
            return run_across(args.folders, args.out, results_root, args.programs, out)
        if args.command == "diff":
            from .diff import diff_report
            text, slower = diff_report(args.old, args.new)
            print(text, file=out)
            return 1 if slower else 0
        _check_arguments(args)
        if args.command == "scale":
            return scale(args, bin_dir, results_root, out, progress, launcher, builder)
        return compare(args, bin_dir, results_root, out, progress, launcher, builder)
    except RunnerError as e:
        print(f"forkbench: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt as stop:
        print("forkbench: interrupted" + _resume_hint(argv), file=sys.stderr)
        return _exit_status_of(stop)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _resume_hint(argv):
    """For a stop that came too fast for the report (a second Ctrl-C): how
    to go on, when a result folder was made."""
    from .journal import last_made
    folder = last_made()
    if folder is None:
        return ""
    command = "scale" if argv and argv[0] == "scale" else "compare"
    return f"; the runs that finished are in {folder}/runs.csv; go on with: ./forkbench {command} --resume {folder}"
