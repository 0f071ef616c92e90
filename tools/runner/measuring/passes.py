"""Which program runs next: passes over the selection, each in an order of
its own, a fixed number of them, or as many as it takes for every median to
be precise (--until medians) or for every effect to be settled (--until
effects)."""

import random
from dataclasses import dataclass, field

from ..analysis.settle import still_open
from ..analysis.stats import half_width, median
from ..analysis.summary import precise
from ..options import EFFECTS, MEDIANS, MIN_PASSES, SETTLING_FLOOR
from ..stop import check_stop
from ..units import short
from .budget import fitting
from .execute import PLACEMENTS, PLACEMENT_STEP


@dataclass
class Schedule:
    """The passes to make; the budget that bounds them is apart (budget.Budget)."""
    runs: int = None          # a fixed number of passes, or None: adaptive
    warmup: int = 0
    until: str = MEDIANS      # what an adaptive schedule runs for

    @property
    def adaptive(self):
        return self.runs is None

    @property
    def first_passes(self):
        """The passes made whole before an adaptive schedule may stop."""
        return self.runs or (SETTLING_FLOOR if self.until == EFFECTS else MIN_PASSES)


def in_order_of(pass_number, programs):
    """The programs in the order pass `pass_number` runs them: a shuffle of
    its own for each pass, a program's builds kept back to back so that the
    build comparison's pairs run side by side. The machine's pace drifts
    within a pass, and runs close in time move together: in one fixed order
    the programs of a lock kind would run side by side in every pass, and a
    pass's drift would move all of a kind's pairs alike. Seeded by the pass
    alone, so that a resumed comparison, and every comparison of the same
    programs, runs a pass in the same order."""
    builds = {}
    for d in programs:
        builds.setdefault(d.name, []).append(d)
    order = list(builds.values())
    random.Random(f"forkbench pass {pass_number}").shuffle(order)
    return [d for same in order for d in same]


def placement_of(pass_number, turn=0):
    """Bytes of environment padding for a program's counted run in a pass: a
    cycle of 16-byte steps, so that each program's runs cover the stack's
    placements evenly, started at the program's own turn of the cycle."""
    return ((pass_number - 1 + turn) % PLACEMENTS) * PLACEMENT_STEP


def turns_of(programs):
    """Each program's turn of the placements' cycle (by name, its builds
    alike): the programs of a pass take different placements. A packed
    program's time moves with its placement, so one placement for a whole
    pass would move every packed program of that pass together, and with
    them all the pairs of an effect."""
    names = sorted({d.name for d in programs})
    return {name: i % PLACEMENTS for i, name in enumerate(names)}


@dataclass
class PassState:
    """Where the passes stand (what they tell is the `show` callback's)."""
    done: int = 0
    stop: object = None       # the interruption that cut the schedule short
    so_far: object = None     # what the runs so far say of the effects (ranking.SoFar)
    ranking_shown: tuple = None  # the order, verdicts and settling of the ranking last shown
    left_out: set = field(default_factory=set)  # the labels --until effects leaves out of the pass it makes


def changed_settling(now, told, pass_number, elapsed):
    """The lines for each effect whose settling changed since it was last told
    (told: effect name -> settled, updated), after pass_number and `elapsed`
    seconds of counted runs to its end (as the report counts them): its line
    as it settles, or that it is open again."""
    lines = []
    for e, s in zip(now.effects, now.settlings):
        if not e.pairs or told.get(s.name, False) == s.settled:
            continue
        told[s.name] = s.settled
        lines.append(f"forkbench: settled after pass {pass_number}, at {elapsed / 60:.1f} min: {e.line}"
                     if s.settled else f"forkbench: open again after pass {pass_number}: {e.line}")
    return lines


def _precision(times):
    hw = half_width(times)
    return "median +-?" if hw is None else f"median +-{100 * hw:.1f}%"


def _own_time(run):
    """The run's own wall time, without its waiting for quiet or spoiled tries."""
    return run.outcome.wall_seconds if run.outcome is not None and run.outcome.wall_seconds else run.cost


def run_passes(selected, schedule, budget, run_one, show, done=(), on_run=None, settling=None):
    """Runs the schedule within the budget (a Budget, less what the runs in
    `done` took), telling show(line) of each run. run_one(deliverable, pass_number, placement, counted)
    returns a summary.Run (counted: not a warm-up); on_run(run) is told of
    each counted run as it ends; settling(timed) tells, from each program's
    valid times so far (label -> {pass: seconds}), what they say of the effects
    (a ranking.SoFar: each effect, its settle.Settling and the answer as it
    stands), or is None where there are no effects. The runs
    in `done` (a resumed schedule's) count as made: the schedule goes on
    after them, and no warm-up is made again.
    Returns (counted runs, interrupted, PassState)."""
    counted, state = list(done), PassState()
    times = {d.label: [] for d in selected}
    timed = {d.label: {} for d in selected}   # label -> {pass: seconds}, for the settling of the effects
    walls = {d.label: [] for d in selected}   # what each run took of the budget, waiting included
    own = {d.label: [] for d in selected}     # each run's own time, for the forecasts
    made = set()
    told = {}   # effect name -> whether it was last told settled
    for run in done:
        made.add((run.deliverable.label, run.index))
        walls[run.deliverable.label].append(run.cost)
        own[run.deliverable.label].append(_own_time(run))
        if run.valid:
            times[run.deliverable.label].append(run.printed_seconds)
            timed[run.deliverable.label][run.index] = run.printed_seconds
    warmups = 0 if done else schedule.warmup
    total = len(selected) * (schedule.first_passes + warmups)
    state.done = len(made)
    width = max([28] + [len(d.label) for d in selected])
    turns = turns_of(selected)

    def one(d, pass_number, label, counted_run):
        if counted_run and (d.label, pass_number) in made:
            return
        check_stop()
        run = run_one(d, pass_number, placement_of(pass_number, turns[d.name]) if counted_run else 0, counted_run)
        state.done += 1
        walls[d.label].append(run.cost)
        own[d.label].append(_own_time(run))
        if counted_run:
            counted.append(run)
            if on_run is not None:
                on_run(run)
            if run.valid:
                times[d.label].append(run.printed_seconds)
                timed[d.label][pass_number] = run.printed_seconds
        shown = f"{run.printed_seconds:.4g} s" if run.valid else f"INVALID: {run.reason}"
        elapsed = budget.spent()
        if schedule.adaptive:
            to_passes = elapsed / state.done * (total - state.done)
            # Until the first pass has shown what a pass costs, a forecast
            # past the budget is told as the budget, not as a time it will not take.
            left = (f"~{short(to_passes)} to the first {schedule.first_passes} passes"
                    if state.done < total and budget.first_passes_need is None
                    and elapsed + to_passes <= budget.seconds
                    else f"budget {short(budget.seconds - elapsed)} left")
            effects = ""
            # In the first pass the pairs are still to come: no count of the settled yet.
            if settling is not None and counted_run and pass_number > 1:
                now = settling(timed)
                found = now.settlings
                effects = f"  effects settled {sum(s.settled for s in found)}/{len(found)}" if found else ""
                state.so_far = now
            # --until effects does not aim at precise medians: their count would be a goal it does not have.
            precision = ("" if schedule.until == EFFECTS
                         else f" precise {sum(1 for n in times if precise(times[n]))}/{len(selected)}")
            tail = (f"{_precision(times[d.label]) if counted_run else '':<16}{precision}"
                    f"{effects}  {left}")
        else:
            tail = f"~{short(elapsed / state.done * (total - state.done))} left"
        show(f"[{state.done:>{len(str(total))}}] {label:<10} {d.label:<{width}} {shown:<24} {tail}")

    def pass_ended(p):
        """After a pass, as the report judges an effect by whole passes: each
        effect that settled in it (or came open again), and the lock kinds'
        ranking as it stands, when its order, a verdict or a settling changed
        since it was last shown."""
        now = state.so_far
        if now is None:
            return
        # The minutes the report gives its settling: the counted runs' cost to this pass's end, warm-ups apart.
        for line in changed_settling(now, told, p, sum(r.cost for r in counted if r.index <= p)):
            show(line)
        if not now.answer.kinds.standings:
            return
        shape = tuple((s.name, s.effect.verdict if s.effect else "", s.settled) for s in now.answer.kinds.standings)
        if shape != state.ranking_shown:
            state.ranking_shown = shape
            show(f"forkbench: after pass {p}, lock kinds so far: {now.answer.kinds.said()}")

    def in_pass(p, settling):
        """The programs pass p runs --until effects: each that takes part in
        an effect still open after the passes before it (settle.still_open),
        the others left out. Decided from those passes alone, so that a
        resumed schedule, holding runs of later passes, decides each pass as it
        was decided when it ran."""
        before = {label: {q: t for q, t in v.items() if q < p} for label, v in timed.items()}
        now = settling(before)
        ran = [d for d in selected if before[d.label]]
        wanted = still_open(now.effects, now.settlings, [d.settings_and_arch for d in ran])
        out = {d.label for d in ran if d.settings_and_arch not in wanted}
        if out != state.left_out:
            gone = [d.label for d in ran if d.label in out - state.left_out]
            back = [d.label for d in ran if d.label in state.left_out - out]
            if gone:
                show(f"forkbench: pass {p} leaves out {', '.join(gone)}: every effect "
                         f"{'they take' if len(gone) > 1 else 'it takes'} part in is answered")
            if back:
                show(f"forkbench: pass {p} runs {', '.join(back)} again: an effect "
                         f"{'they take' if len(back) > 1 else 'it takes'} part in is open again")
            state.left_out = out
        return [d for d in ran if d.label not in out]

    def waited():
        """What the runs so far spent beyond their own time: waiting for quiet, and spoiled tries."""
        return sum(sum(w) for w in walls.values()) - sum(sum(o) for o in own.values())

    def waiting():
        """The waiting so far, said apart from the runs."""
        return (f"; waiting for quiet and runs made again took {short(waited())} more so far, which the budget "
                "counts too") if waited() >= 0.5 else ""

    def waited_so_far():
        """The first pass's waiting, in words, or nothing."""
        return f", {short(waited())} of it waiting for quiet and making runs again" if waited() >= 0.5 else ""

    def first_pass_overrun(p):
        """Once a run of the first pass has shown what a run costs: whether
        the first pass alone, which is made whole, needs more than the budget.
        The forecast is the runs' own time; the waiting is said apart."""
        if p != 1 or not schedule.adaptive or budget.first_passes_need is not None:
            return
        ran = [median(own[d.label]) for d in selected if own[d.label]]
        unran = len(selected) - len(ran)
        need = sum(ran) + unran * median(ran)
        if need > budget.seconds:
            show(f"forkbench: one run of each of the {len(selected)} programs takes about {short(need)}, more "
                 f"than the budget of {short(budget.seconds)}; the first pass is made whole (every program needs a "
                 f"run to be compared), then the budget stops the comparison; --budget "
                 f"{fitting(need * schedule.first_passes)} would fit the first {schedule.first_passes} passes' "
                 f"runs{waiting()}")
            budget.first_passes_need = need * schedule.first_passes

    def made_pass(p, programs):
        """Makes pass p's runs of `programs` that are not made yet (a resumed
        schedule's are, its budget spent or not: the rest of the pass still
        runs). The budget bounds the whole run time, the first passes too: a
        run that would end past it is not started, and the schedule stops
        there (False)."""
        nonlocal total
        for d in in_order_of(p, programs):
            if (d.label, p) in made:
                continue
            if budget.refuses(walls[d.label]):
                return False
            if p > schedule.first_passes:
                total += 1
            one(d, p, f"pass {p}" if schedule.adaptive else f"pass {p}/{schedule.first_passes}", True)
            first_pass_overrun(p)
        pass_ended(p)
        return True

    def first_passes_overrun():
        """After the first pass: whether what it spent (its waiting for quiet
        too) and the runs still to come of the first passes need more than
        the budget."""
        spent = budget.spent()
        # A resumed schedule's runs of those passes are made already.
        rest = sum(median(own[d.label]) for d in selected if own[d.label]
                   for q in range(2, fixed + 1) if (d.label, q) not in made)
        if spent + rest > budget.seconds:
            show(f"forkbench: the runs of the first {fixed} passes take about {short(spent + rest)} (the "
                 f"first pass {short(spent)}{waited_so_far()}), more than the budget of {short(budget.seconds)}; "
                 f"stopping at the budget with fewer runs (intervals need 6); --budget "
                 f"{fitting(spent + rest)} would fit them")
            budget.first_passes_need = spent + rest

    fixed = schedule.first_passes
    try:
        for w in range(1, warmups + 1):
            for d in selected:
                one(d, w, f"warm-up {w}", False)
        for p in range(1, fixed + 1):
            if not made_pass(p, selected):
                return counted, False, state
            if p == 1 and schedule.adaptive and budget.first_passes_need is None:
                first_passes_overrun()
        p = fixed
        while schedule.adaptive:
            p += 1
            if schedule.until == EFFECTS:
                # It stops once each effect is settled as the report judges it, or
                # what the budget still has room for could not settle it.
                # A resumed schedule holds the passes it made already.
                made_passes = max([p - 1] + [max(v) for v in timed.values() if v])
                left = budget.noise_left(made_passes)
                found = settling(timed).settlings if settling is not None else []
                todo = in_pass(p, settling) if not all(s.done_within(left, made_passes) for s in found) else []
                beyond = [s.name for s in found if not s.settled] if not todo else []
                if beyond:
                    show(f"forkbench: stopping after pass {made_passes}: every effect is settled but "
                         f"{', '.join(beyond)}, which the rest of the budget could not settle; the "
                         "report says what more runs would do")
            else:
                todo = [d for d in selected if times[d.label] and not precise(times[d.label])]
            if not todo or not made_pass(p, todo):
                break
    except KeyboardInterrupt as stop:
        state.stop = stop
        return counted, True, state
    return counted, False, state
