"""A measuring command's hold on the machine and its result folder: the
machine's lock and the folder's, and the folder itself, made new with its
plan and header, or reopened with --resume after checking that its programs
are still the ones it measured."""

import contextlib
import dataclasses
import datetime
import os
import sys
from dataclasses import dataclass

from .. import RunnerError, read_back
from ..files.folders import hold, pin_folder
from ..files.writing import remove
from ..option_values import parse_cpus
from ..options import MEASURING, Options
from ..programs.builds import BY_ARCH, REPO
from ..programs.selection import bin_dirs_of, build_selection, find_launcher, selected
from ..stop import check_stop
from ..terminal import visible
from ..units import minutes
from .budget import spent_by
from .filelocks import folder_busy, hold_machine, lock_folder
from .journal import identity, read_plan, read_runs, write_plan
from .machine import build_info, describe_machine
from .result_folder import COMPLETE, PLAN, holds_comparison, is_complete, make_folder, remember
from .wine import version as wine_version


class Session:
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
        held, note = hold_machine(command, progress, check_stop)
        if held is None:
            self.notes["machine_lock"] = note
        else:
            self.machine = held
            self.stack.callback(held.release)

    def hold_folder(self, folder):
        hold(folder)  # opened once: from here on everything in it is reached through it
        held = lock_folder(folder)
        if held is None:
            self.notes["folder_lock"] = "none: the filesystem refuses locks; nothing kept a second process out"
        else:
            held.sign(command=self.command)
            self.stack.callback(held.release)
        if self.machine is not None:
            self.machine.sign(command=self.command, folder=folder)

    def close(self):
        self.stack.close()


def check_resume(folder, command, held=False, extending=False):
    """A folder that --resume can go on with: before anything is built, and
    again once this process holds it (held); a complete one only when runs
    are added to it (extending). Returns its plan."""
    plan = read_plan(folder)
    if plan.get("command") not in MEASURING:
        raise RunnerError(f"{folder} holds no comparison the runner made: its plan names no measuring command; "
                          "start a new comparison")
    if plan.get("command") != command:
        raise RunnerError(f"{folder} holds a '{plan.get('command')}' comparison; resume it with "
                          f"'./forkbench {plan.get('command')} --resume {folder}'")
    if plan.get("imported_from"):
        raise RunnerError(f"{folder} was imported from {plan['imported_from']}; its runs are made on that machine: "
                          "run forkbench.cmd there with more passes, then import again")
    if is_complete(folder) and not extending:
        raise RunnerError(f"{folder} is complete; add runs to it with --resume {folder} and a further --budget "
                          "(e.g. --budget 10m) or --runs N")
    busy = None if held else folder_busy(folder)
    if busy:
        raise RunnerError(busy)
    return plan


def header_of(bin_dirs, cpus):
    """The header: the machine, the build of each word size that runs, and
    the Wine that runs the Windows programs."""
    arches = list(bin_dirs)
    header = describe_machine(bin_dirs[arches[0]], REPO, cpus)
    header["arch"] = ",".join(arches)
    for arch in arches[1:]:
        info = build_info(bin_dirs[arch])
        header[f"compiler_{arch}"] = info.get("compiler", "unknown")
        header[f"flags_{arch}"] = info.get("flags", "unknown")
    windows = [a for a in arches if BY_ARCH[a].wine]
    if windows:
        header["wine"] = wine_version(BY_ARCH[windows[0]])
        header["windows_note"] = (f"the {', '.join(windows)} programs ran under Wine ({header['wine']}): their own "
                                  "code on Wine's events and critical sections over the Linux kernel, not on "
                                  "Windows's kernel")
    return header


@dataclass
class Begun:
    """A measuring command's start: its options (a resumed comparison's own),
    what it runs, where, and the runs already recorded."""
    session: Session
    options: Options
    entries: list      # the programs, or the programs pinned to processors
    folder: str
    header: dict
    done: list
    launcher: str
    # What a resume adds to the header once it runs anything: when, and the runs it was given.
    resumed: str = None
    extended: str = None


def trusted_bin_dirs(plan, options, default_bin, folder):
    """The bin folders a resumed plan names, each where this checkout builds
    or one of this user's own (or root's) that no one else may write in: a
    plan can come from anyone, and what it names is run. Each of the latter
    is opened once and checked, and given as the way through that
    descriptor (pin_folder), where its manifest is read and its programs run."""
    recorded = plan.get("bin_dirs")
    if not isinstance(recorded, dict) or not recorded or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in recorded.items()):
        raise RunnerError(f"{os.path.join(folder, PLAN)} names no build folders; start a new comparison")
    ours = bin_dirs_of(dataclasses.replace(options, bin=None), default_bin)
    trusted = {}
    for arch, path in recorded.items():
        way = path if ours.get(arch) == path else pin_folder(path)[0] if os.path.isabs(path) else None
        if way is None:
            raise RunnerError(f"{folder} would run programs from {visible(path)}, which is neither this checkout's "
                              "build nor a folder of yours that only you may write in; start a new comparison")
        trusted[arch] = way
    return trusted


def _resumed(options, command, session, context, entries_of):
    folder = options.resume
    session.hold_folder(folder)
    remember(folder)
    more_budget, more_runs = options.more_budget, options.more_runs
    plan = check_resume(folder, command, held=True, extending=bool(more_budget or more_runs))
    options = Options.from_plan(plan.get("options"), os.path.join(folder, PLAN))
    options.resume, options.out = folder, folder
    bin_dirs = trusted_bin_dirs(plan, options, context.default_bin, folder)
    try:
        chosen = selected(options, bin_dirs, require_built=False)
    except RunnerError as e:
        # The options it names are the plan's, not the command line's.
        raise RunnerError(f"{folder} was begun with options this build cannot select again ({e}); "
                          "start a new comparison") from None
    entries = entries_of(options, chosen)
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
    header = read_back.header(plan["header"])
    header.update(session.notes)
    resumed = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    done = read_runs(folder, {e.label: e for e in entries})
    extended = None
    if more_budget or more_runs:
        options, extended = extend(folder, plan, options, done, more_budget, more_runs, resumed)
    # The launcher is this checkout's, never one a plan names.
    return Begun(session, options, entries, folder, header, done, find_launcher(bin_dirs, context.launcher),
                 resumed, extended)


def extend(folder, plan, options, done, more_budget, more_runs, resumed):
    """Adds runs to a comparison: up to more_runs of each (its passes made
    whole to that number), or on by a further budget beyond what its runs
    took, by its own rule. The plan keeps the new options; the journal is
    appended to; the report is made anew at the end. Returns the new
    options and what the header says of the extension."""
    spent = spent_by(done)
    if more_runs:
        passes = max([r.index for r in done], default=0)
        if more_runs <= passes:
            raise RunnerError(f"{folder} has {passes} runs of each already; give --runs above {passes}")
        options = dataclasses.replace(options, runs=more_runs)
    if more_budget:
        # A fixed number of runs goes on by the adaptive rule, within the budget.
        options = dataclasses.replace(options, budget=spent + more_budget, runs=more_runs or None)
    added = (f"up to {more_runs} runs of each" if more_runs else
             f"a further {minutes(more_budget)} beyond the {minutes(spent)} of its runs")
    earlier = read_back.header(plan["header"]).get("extended")
    extended = f"{earlier}; {resumed}: {added}" if earlier else f"{resumed}: {added}"
    remove(os.path.join(folder, COMPLETE))
    write_plan(folder, dict(plan, options=options.to_plan(),
                            header=dict(read_back.header(plan["header"]), extended=extended)))
    return options, extended


def _new(options, command, context, session, entries_of):
    bin_dirs = bin_dirs_of(options, context.default_bin)
    entries = entries_of(options, selected(options, bin_dirs))
    launcher = find_launcher(bin_dirs, context.launcher)
    folder = make_folder(options.out, context.results_root, command)
    session.hold_folder(folder)
    if options.out and holds_comparison(folder):
        raise RunnerError(f"{folder} already holds a comparison; choose another --out, or go on with it: "
                          f"--resume {folder}")
    header = header_of(bin_dirs, parse_cpus(options.cpus) if options.cpus else None)
    header.update(session.notes)
    write_plan(folder, {"command": command, "argv": sys.argv[1:], "options": options.to_plan(),
                        "bin_dirs": bin_dirs, "launcher": launcher, "selection": [e.label for e in entries],
                        "header": header,
                        "programs": {label: identity(path) for label, path in
                                     {e.label: e.path for e in entries}.items()}})
    return Begun(session, options, entries, folder, header, [], launcher)


def begin(options, context, entries_of=lambda options, deliverables: deliverables):
    """The shared start of compare and scale, once the options are checked:
    wait for the machine, build, make or reopen the folder (locked for this
    process). entries_of(options, deliverables) gives what the command runs."""
    command = options.command
    session = Session(command, context.progress, options.beside_others)
    try:
        if options.resume:
            return _resumed(options, command, session, context, entries_of)
        build_selection(options, bin_dirs_of(options, context.default_bin), context.builder)
        return _new(options, command, context, session, entries_of)
    except BaseException:
        session.close()
        raise
