"""The measuring loop: every planned run of a comparison or scale run, each
tried until it can be trusted (the clock did not step, other work did not
spoil it), appended to the journal the moment it ends; and what the header
says of how the runs were made."""

import os

from .. import RunnerError, plain, read_back
from ..analysis.ranking import so_far
from ..analysis.stats import median
from ..analysis.summary import Run
from ..options import EFFECTS, MEDIANS
from ..programs.builds import BY_ARCH, LAUNCHER
from ..stop import Stopped
from ..units import minutes
from . import execute
from .budget import Budget
from .check import allowance, check_run
from .journal import Journal, read_plan, write_plan
from .machine import allowed_processors
from .passes import Schedule, run_passes
from .quiet import MORE_TRIES, Quiet
from .wine import Servers, environment, launcher as wine_launcher

def count(n, one, many=None):
    """3, "program" -> "3 programs"; 1 -> "1 program"."""
    return f"{n} {one}" if n == 1 else f"{n} {many or one + 's'}"


CLOCK_TRIES = 3  # a run during which the UTC clock stepped is made again, this many times in all
# A program of the build that does nothing, started this many times as a run
# is when a comparison begins: the longest of its starts and exits is what a
# printed time may leave out, a few times over.
NOTHING_TRIES = 3
NOTHING_TIMEOUT = 30.0


class _Trials:
    """How one comparison tries its runs: under Wine where the build is a
    Windows one, after waiting for quiet unless it measures as the runs
    come, again when the clock stepped or other work spoiled the run."""

    def __init__(self, options, entries, launcher, progress, journal, terminal, cpus_of):
        self.options, self.launcher, self.progress, self.journal = options, launcher, progress, journal
        self.terminal, self.cpus_of = terminal, cpus_of
        # arch -> (Wine's launcher, its environment) for the Windows programs,
        # which run under Wine with standard output a pipe (on a terminal Wine
        # would make a console of its own) and write CR LF line ends.
        self.under_wine = {}
        for d in entries:
            build = BY_ARCH[d.arch]
            if build.wine and d.arch not in self.under_wine:
                self.under_wine[d.arch] = ([wine_launcher(build)], environment(os.path.dirname(d.path)))
        self.servers = Servers(progress)
        self.quiet = None if options.as_it_comes else Quiet(options.quiet_below, options.wait_limit, progress)
        self.allowed = allowed_processors()
        self.clock_repeats = 0
        self.spoiled = []
        self.failure = None
        self.budget = None     # the comparison's Budget, once its passes begin
        self.last_end = None   # when the run before ended, on the budget's clock
        self.start_and_exit = {}   # arch -> (seconds measured, the shortfall they allow)

    def measure_start_and_exit(self, entries):
        """What a program of each build that does nothing takes to start and
        exit, run as its programs are: the launcher, which without arguments
        only says how to use it (under Wine, the build's own). A build whose
        manifest says what its programs take is left to that, one with no
        such program to the platform's bound."""
        for arch in dict.fromkeys(d.arch for d in entries if d.start_and_exit is None):
            through, env = self.under_wine.get(arch, ((), None))
            first = next(d for d in entries if d.arch == arch)
            nothing = (os.path.join(os.path.dirname(first.path), LAUNCHER + BY_ARCH[arch].suffix) if through
                       else self.launcher)
            if not os.access(nothing, os.R_OK):
                continue
            walls = []
            for _ in range(NOTHING_TRIES):
                o = execute.run_program(nothing, NOTHING_TIMEOUT, self.cpus_of(first), self.launcher, through=through,
                                        env=env, helpers=self.servers.helpers.get(arch, ()))
                if o.timed_out or o.signal or o.report_problem or o.flooded or o.clock_stepped:
                    break
                walls.append(o.wall_seconds)
            else:
                self.start_and_exit[arch] = (max(walls), allowance(max(walls), windows=bool(through)))

    def header(self):
        """The header's line on what a printed time may leave out, or None."""
        if not self.start_and_exit:
            return None
        return "; ".join(f"{arch} up to {allowed:.3f} s (a program of the build that does nothing started and "
                         f"exited in {measured * 1000:.0f} ms)" for arch, (measured, allowed) in
                         self.start_and_exit.items())

    def _measured(self, d, placement):
        """One try of d: (outcome, None), or (outcome, why) when no try can be trusted."""
        through, env = self.under_wine.get(d.arch, ((), None))
        on_terminal = self.terminal and d.arch not in self.under_wine
        # The programs time themselves on the UTC clock: a run during which
        # it stepped is not trusted, and is made again.
        for _ in range(CLOCK_TRIES):
            outcome = execute.run_program(d.path, self.options.timeout, self.cpus_of(d), self.launcher, placement,
                                          terminal=on_terminal, through=through, env=env,
                                          helpers=self.servers.helpers.get(d.arch, ()))
            if not outcome.clock_stepped:
                return outcome, None
            self.clock_repeats += 1
            self.progress(f"forkbench: the system clock moved {outcome.clock_step:.3f} s during a run of "
                          f"{d.label}; running it again")
        return outcome, "clock stepped during every try"

    def run_one(self, d, pass_number, placement, counted=True):
        text_stream = d.arch in self.under_wine
        cpus = self.cpus_of(d) or self.allowed
        # A run's cost is counted from the end of the run before: the runner's
        # own time between them is spent of the budget too, and its journal
        # must say so for a resumed comparison to spend as this one did.
        started = self.last_end if self.last_end is not None else self.budget.now()
        for attempt in range(MORE_TRIES + 1):
            waited, gave_up = self.quiet.wait(cpus) if self.quiet else (0.0, False)
            outcome, untrusted = self._measured(d, placement)
            if untrusted:
                printed, reason = None, untrusted
            else:
                printed, reason = check_run(outcome, d.philosopher_count, text_stream=text_stream,
                                            start_and_exit=d.start_and_exit,
                                            allowed=self.start_and_exit.get(d.arch, (None, None))[1])
            run = Run(d, pass_number, printed, reason, outcome, waited=waited, wait_limit_reached=gave_up)
            # A run that timed out failed on its own account, whatever else the machine did.
            spoiled = (self.quiet.spoiled(outcome) if self.quiet and outcome is not None and not outcome.timed_out
                       else None)
            if spoiled is None:
                break
            if attempt == MORE_TRIES:
                run.under_load = spoiled  # it counts, and says so
                break
            # Kept in the journal, marked, and left out of the figures.
            run.made_again = spoiled
            if counted:
                self.spoiled.append(run)
                self.record(run)
            self.progress(f"forkbench: {spoiled} of its processors' time went elsewhere during a run of "
                          f"{d.label}; running it again")
        self.last_end = self.budget.now()
        run.spent = self.last_end - started
        return run

    def record(self, run):
        try:
            self.journal.append(run)
        except OSError as e:
            self.failure = f"cannot append to {self.journal.path}: {plain(e)}"
            raise KeyboardInterrupt from None


def measure(options, entries, launcher, progress, what, journal, done, terminal=False, cpus_of=None,
            effects=False):
    """Runs the schedule over entries (deliverables, or pinned ones), after the
    runs already done (a resumed comparison's), appending each finished run
    to the journal; what: how one entry and several are called, e.g.
    ("program", "programs"); effects: the entries have effects, whose settling the
    progress shows (and --until effects waits for). Returns (runs, the stop
    that cut them short or None, the header's fields about how they ran)."""
    schedule = Schedule(runs=options.runs, warmup=options.warmup, until=options.until if effects else MEDIANS)
    goal = ("every effect is settled or beyond the budget's reach" if schedule.until == EFFECTS
            else "every median is within +-5%")
    if schedule.adaptive:
        progress(f"forkbench: {count(len(entries), *what)}, at least {schedule.first_passes} runs of each, then on "
                 f"until {goal} or {minutes(options.budget)} of runs are spent")
    else:
        progress(f"forkbench: {count(len(entries), *what)}, {count(schedule.runs, 'run')} of each")
    if done:
        progress(f"forkbench: resuming after {count(len(done), 'recorded run')}")
    trials = _Trials(options, entries, launcher, progress, journal, terminal, cpus_of)
    trials.spoiled = [r for r in done if r.made_again]
    done = [r for r in done if not r.made_again]
    try:
        for arch in trials.under_wine:
            first = next(d for d in entries if d.arch == arch)
            trials.servers.start(BY_ARCH[arch], os.path.dirname(first.path))
        trials.measure_start_and_exit(entries)
        # Made as the passes begin: starting Wine and timing a program that does nothing are not spent of it.
        trials.budget = budget = Budget.of(options, done)
        runs, interrupted, state = run_passes(entries, schedule, budget, trials.run_one, progress, done=done,
                                              on_run=trials.record,
                                              settling=(lambda timed: so_far(entries, timed, options.margin))
                                              if effects else None)
    finally:
        trials.servers.stop()
    stop = None
    if interrupted:
        stop = trials.failure or getattr(state, "stop", None) or Stopped(2)
    how = {"runs": f"{options.runs} per deliverable" if options.runs else
           f"adaptive, until {goal} (at least {schedule.first_passes}, budget {minutes(budget.seconds)})",
           "until": None if options.runs else schedule.until,
           "margin": options.margin,
           "fixed_runs": options.runs,
           "warmup": options.warmup,
           "output": ("terminal (philosophers timed)"
                      + ("; a pipe for the Windows programs" if trials.under_wine else "") if terminal else "pipe"),
           "start_and_exit": trials.header(),
           "layout": layout(runs), "containment": containment(runs), **budget.header(),
           "clock_step_repeats": trials.clock_repeats,
           "quiet": quiet_header(options, runs, trials.spoiled),
           "steal_share": _median_condition(runs, "steal_share"),
           "other_work_share": _median_condition(runs, "other_work_share")}
    return runs, stop, how


def measure_begun(begun, context, what, **how):
    """Measures a begun comparison into its folder's journal (measure()'s
    keywords in how); returns (runs, stop), the header told how they ran."""
    context.progress(f"forkbench: results in {begun.folder}")
    journal = Journal(begun.folder)
    try:
        runs, stop, said = measure(begun.options, begun.entries, begun.launcher, context.progress, what, journal,
                                   begun.done, **how)
    finally:
        journal.close()
    begun.header.update(said)
    if begun.resumed and len(runs) > sum(1 for r in begun.done if not r.made_again):
        # A resume that ran nothing leaves the comparison's header as it was; one that ran
        # any is named beside the resumes before it, in the plan too, for the next report.
        earlier = begun.header.get("resumed")
        marks = {"resumed": f"{earlier}, {begun.resumed}" if earlier else begun.resumed}
        if begun.extended:
            marks["extended"] = begun.extended
        begun.header.update(marks)
        try:
            plan = read_plan(begun.folder)
            write_plan(begun.folder, dict(plan, header=dict(read_back.header(plan.get("header")), **marks)))
        except RunnerError:
            pass  # a folder that refuses the plan (a full disk) still gets this report, which names them

    return runs, stop


def quiet_header(options, runs, spoiled):
    """What waiting for quiet and making spoiled runs again cost, from the
    journal's runs (a resumed comparison's included), or None with --as-it-comes."""
    if options.as_it_comes:
        return None
    tries = list(runs) + list(spoiled)
    return {"below": options.quiet_below, "wait_limit": options.wait_limit,
            "waits": sum(1 for r in tries if r.waited),
            "waited_seconds": round(sum(r.waited or 0 for r in tries), 1),
            "wait_limit_reached": sum(1 for r in tries if r.wait_limit_reached),
            "made_again": len(spoiled), "under_load": sum(1 for r in runs if r.under_load),
            "spoiled_by_steal": sum(1 for r in tries if (r.made_again or r.under_load or "").startswith("steal")),
            "counted": len(runs)}


def _median_condition(runs, field):
    values = [getattr(r.outcome, field) for r in runs if r.outcome is not None]
    values = [v for v in values if v is not None]
    return round(median(values), 4) if values else None


def containment(runs):
    """How the runs' processes were kept from outliving them."""
    kinds = {r.outcome.contained for r in runs if r.outcome is not None} - {None}
    if not kinds:
        return None
    if kinds == {"namespace"}:
        return "a PID namespace a run, emptied at its end"
    return ("the launcher's subreaper, which finds what a program left by scanning the processes"
            + (" (the Windows programs: Wine's server is found by process id)" if "namespace" in kinds else ""))


def layout(runs):
    fixed = [r.outcome.fixed_layout for r in runs if r.outcome is not None and r.outcome.fixed_layout is not None]
    if not fixed:
        return "unknown"
    if all(fixed):
        return "randomisation off, stack stepped through 16 placements"
    return "randomisation could not be turned off: placement left to chance"
