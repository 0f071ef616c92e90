"""What a comparison's figures warn of, and what to do about it: too few
runs, vague medians, a drift, a busy machine, runs spoiled by other work;
the same judgement for the terminal, the Markdown report and the page."""

from ..analysis.stats import MIN_RUNS_FOR_INTERVAL
from ..analysis.summary import PRECISION_TARGET, pass_drift
from ..measuring.budget import fitting
from ..programs.builds import WINDOWS_ARCHES
from ..units import minutes


BUSY = 0.10          # share of the processors busy with other work worth a warning
STEAL = 0.05         # a run's steal share worth a warning
OTHER_WORK = 0.10    # a run's other work share worth a warning
DRIFT_P = 0.01       # a rank correlation this unlikely by chance ...
DRIFT_CHANGE = 0.02  # ... and at least this large a change between the first and last passes
# What --until medians adds to a comparison that ran --until effects.
UNTIL_MEDIANS = "--until medians runs on until every median is within +-5% or its --budget is spent"


def _names(rows, limit=4, figure=None):
    shown = ", ".join(r.deliverable.label + (f" {figure(r)}" if figure else "") for r in rows[:limit])
    return shown + (f" and {len(rows) - limit} more" if len(rows) > limit else "")


def more_runs_advice(header, partial=False, for_interval=False):
    """How to get more runs, for the way this comparison was made."""
    if partial and header.get("resume_hint"):
        return f"go on with: {header['resume_hint']}"
    if header.get("until") == "effects" and not for_interval:
        return UNTIL_MEDIANS
    if header.get("until") == "effects" and not header.get("stopped_by_budget"):
        # Every effect answered: a resume would stop before its first run.
        return f"their medians' intervals need more runs than their effects did: {UNTIL_MEDIANS}"
    if header.get("imported_from"):
        least = f" (at least {MIN_RUNS_FOR_INTERVAL} give an interval)" if for_interval else ""
        return f"run forkbench.cmd on that machine with more passes{least}, then import again"
    if header.get("fixed_runs"):
        least = f" (at least {MIN_RUNS_FOR_INTERVAL} give an interval)" if for_interval else ""
        extend = f"; add them with: {header['extend_runs_hint']}" if header.get("extend_runs_hint") else ""
        return f"raise --runs{least}, or leave it out to run until every median is precise{extend}"
    if header.get("stopped_by_budget"):
        return f"add runs with: {header['extend_hint']}" if header.get("extend_hint") else "raise --budget"
    if header.get("extend_hint"):
        return f"add runs with: {header['extend_hint']}"
    return "run the comparison again"


def resume_notes(header, what="comparison"):
    """Every resume a comparison or scale run has had, and the runs added to it."""
    notes = []
    if header.get("resumed"):
        notes.append(f"this {what} was resumed at {header['resumed']}; its runs before and after are pooled")
    if header.get("extended"):
        notes.append(f"runs were added to this {what} at {header['extended']}")
    return notes


def quiet_warnings(rows, quiet):
    """What waiting and making runs again could not avoid."""
    if not isinstance(quiet, dict):
        return []
    notes = []
    loaded = sorted((r for r in rows if r.under_load), key=lambda r: -r.under_load)
    counted = quiet.get("counted") or 0
    if counted and quiet["under_load"] * 2 > counted:
        notes.append(f"the machine never became quiet: {quiet['under_load']} of {counted} runs count although other "
                     f"work or steal took more than {100 * quiet['below']:.0f}% of their processors on every try; "
                     "these figures are measured under load")
    elif loaded:
        notes.append(f"{quiet['under_load']} runs count although measured under load (spoiled on every try), in "
                     f"{_names(loaded, figure=lambda r: f'({r.under_load})')}: their times include a busier machine")
    if quiet.get("spoiled_by_steal") and quiet["spoiled_by_steal"] * 2 >= (quiet["made_again"] + quiet["under_load"]):
        notes.append("steal, not other work, spoiled most of the runs made again: the hypervisor's other guests "
                     "cannot be waited out from here; a dedicated host, or fewer processors with --cpus, helps")
    return notes


def warnings(rows, header, runs=(), partial=False):
    notes = []
    if partial:
        notes.append("interrupted: these figures cover only the runs that finished")
    measured = [r for r in rows if r.times]
    few = [r for r in measured if len(r.times) < MIN_RUNS_FOR_INTERVAL]
    if few:
        notes.append(f"{len(few)} of {len(rows)} deliverables have fewer than {MIN_RUNS_FOR_INTERVAL} valid runs, "
                     f"too few for an interval ({_names(few)}); " + more_runs_advice(header, partial, for_interval=True))
    vague = sorted((r for r in measured if r.half_width is not None and not r.precise),
                   key=lambda r: -r.half_width)
    if vague:
        reason = ("the comparison was stopped" if partial else
                  "the budget ran out" if header.get("stopped_by_budget") else
                  "--until effects stopped, which runs for the effects, not the medians"
                  if header.get("until") == "effects" else "the runs were too few")
        notes.append(f"{len(vague)} of {len(rows)} deliverables did not reach +-{100 * PRECISION_TARGET:.0f}% "
                     f"before {reason} ({_names(vague, figure=lambda r: f'+-{100 * r.half_width:.0f}%')}); "
                     "trust their ratios less, or " + more_runs_advice(header, partial))
    drift = pass_drift(runs, rows)
    if drift and drift[1] < DRIFT_P and abs(drift[2]) >= DRIFT_CHANGE:
        way = "slower" if drift[2] > 0 else "faster"
        notes.append(f"the passes drift: later passes ran {abs(100 * drift[2]):.1f}% {way} than the first "
                     f"(rank correlation {drift[0]:.2f}, p={drift[1]:.1g}); the machine changed during the "
                     "comparison, so add --warmup or rerun on a quieter machine")
    if (header.get("busy_before") or 0) > BUSY:
        notes.append(f"{100 * header['busy_before']:.0f}% of the processors' time went to other work just before "
                     "the first run: it may have slowed some runs")
    governor = header.get("governor")
    if governor and governor != "performance":
        notes.append(f"CPU frequency governor is '{governor}', not 'performance': clock speed may drift")
    used = header.get("processors_used") or 0
    most = max((r.deliverable.philosopher_count for r in rows), default=0)
    if used and most > used:
        notes.append(f"{used} processors for up to {most} philosophers: threads share cores, "
                     "so times include time-slicing")
    for field, limit, what in (("steal_share", STEAL, "the hypervisor took (steal)"),
                               ("other_work_share", OTHER_WORK, "other work took")):
        touched = [r for r in runs if r.outcome is not None and (getattr(r.outcome, field) or 0) > limit]
        if touched:
            by = {}
            for r in touched:
                by[r.deliverable.label] = by.get(r.deliverable.label, 0) + 1
            most = sorted(by, key=lambda k: (-by[k], k))[:3]
            notes.append(f"{what} more than {100 * limit:.0f}% of the processors' time in {len(touched)} of "
                         f"{len(runs)} runs, most in {', '.join(f'{k} ({by[k]})' for k in most)}: their times "
                         "include a slower machine")
    if header.get("first_passes_need"):
        need = header["first_passes_need"]
        stopped = ("the comparison stopped at the budget with fewer runs" if header.get("stopped_by_budget")
                   else "the comparison would have stopped at the budget with fewer runs")
        notes.append(f"the budget ({minutes(header.get('budget') or 0)}) was less than the first passes need "
                     f"(about {need / 60:.1f} min), so {stopped}; --budget {fitting(need)} fits them")
    notes += quiet_warnings(rows, header.get("quiet"))
    repeats = header.get("clock_step_repeats") or 0
    if repeats:
        notes.append(f"{repeats} run{'s were' if repeats > 1 else ' was'} made again because the system clock "
                     f"moved during {'them' if repeats > 1 else 'it'}: the programs time themselves on it")
    notes += resume_notes(header)
    untimed = [r for r in measured if r.deliverable.arch in WINDOWS_ARCHES and not r.finish_spreads]
    if untimed:
        notes.append(f"the {len(untimed)} Windows programs' lines came through a pipe, which hands them over only "
                     "at the end (under Wine a terminal would be a console of Wine's own), so when each of their "
                     "philosophers finished is not known: they have no finish spread and no fairness chart")
    if header.get("layout", "").startswith("randomisation could not"):
        notes.append("address-space randomisation could not be turned off, so where the chopsticks lie "
                     "varies by chance from run to run; packed (_nopad) programs vary more")
    return notes
