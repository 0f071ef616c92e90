"""Per-deliverable figures from the recorded runs."""

from dataclasses import dataclass, field
from functools import cached_property

from . import stats
from .fairness import finish_spread, philosophers
from .stats import ratio_ci

PRECISION_TARGET = 0.05  # the median known to within +-5%


def precise(times):
    """Whether the median of these times is known to within the target."""
    hw = stats.half_width(times)
    return hw is not None and hw <= PRECISION_TARGET


@dataclass
class Run:
    deliverable: object
    index: int            # 1-based pass number
    printed_seconds: float = None
    reason: str = None    # why the run is not valid, or None
    outcome: object = None
    recorded_philosophers: list = None  # as the journal kept them, for a run read back from it
    waited: float = 0.0   # seconds this try waited for the machine to be quiet
    wait_limit_reached: bool = False  # it went ahead still under load
    made_again: str = None  # this try was spoiled (why) and made again: it does not count
    under_load: str = None  # it counts, but was spoiled (why) on every try
    spent: float = None   # seconds this run cost, waiting and spoiled tries included

    @property
    def valid(self):
        return self.reason is None

    @property
    def cost(self):
        """What the run took of the budget."""
        if self.spent is not None:
            return self.spent
        return (self.outcome.wall_seconds if self.outcome else 0.0) + (self.waited or 0.0)

    @cached_property
    def philosophers(self):
        if self.recorded_philosophers is not None:
            return self.recorded_philosophers
        return philosophers(self.outcome) if self.valid and self.outcome is not None else None

    @property
    def finish_spread(self):
        return finish_spread(self.philosophers)


def _of_times(statistic):
    """A property: the statistic of the valid runs' times, None without any."""
    return property(lambda row: statistic(row.times) if row.times else None)


def _of_outcomes(pick, statistic=stats.mean):
    """A property: the statistic over the valid runs' outcomes of pick(outcome)."""
    def get(row):
        values = [pick(o) for o in row.outcomes if pick(o) is not None]
        return statistic(values) if values else None
    return property(get)


@dataclass
class Row:
    deliverable: object
    times: list = field(default_factory=list)
    outcomes: list = field(default_factory=list)   # of the valid runs
    failures: list = field(default_factory=list)   # reasons
    exit_codes: list = field(default_factory=list)  # of every run
    finish_spreads: list = field(default_factory=list)  # of the valid runs whose lines were timed
    ratio: float = None
    ratio_ci: tuple = None
    under_load: int = 0   # counted runs measured under load on every try

    median = _of_times(stats.median)
    min = _of_times(min)
    max = _of_times(max)
    mean = _of_times(stats.mean)
    stddev = _of_times(stats.stddev)
    spread = _of_times(stats.spread)
    median_ci = _of_times(stats.median_ci)
    half_width = _of_times(stats.half_width)

    user_seconds = _of_outcomes(lambda o: o.user_seconds)
    system_seconds = _of_outcomes(lambda o: o.system_seconds)
    cpu_seconds = _of_outcomes(lambda o: None if o.user_seconds is None else o.user_seconds + o.system_seconds,
                               stats.median)
    context_switches = _of_outcomes(
        lambda o: None if o.voluntary_switches is None else o.voluntary_switches + o.involuntary_switches, stats.median)
    max_rss_kib = _of_outcomes(lambda o: o.max_rss_kib, stats.median)

    @property
    def finish_spread(self):
        return stats.median(self.finish_spreads) if self.finish_spreads else None

    @property
    def finish_spread_ci(self):
        return stats.median_ci(self.finish_spreads)

    def per_meal_ns(self, seconds):
        return self.deliverable.ns_per_meal(seconds)

    @property
    def ns_per_meal(self):
        return self.deliverable.ns_per_meal(self.median)

    @property
    def precise(self):
        return precise(self.times)


def summarise(deliverables, runs, baseline=None):
    """One Row per deliverable (in the given order), ratios against the
    baseline's median (default: the fastest valid deliverable)."""
    rows = {d.label: Row(d) for d in deliverables}
    for run in runs:
        if run.made_again:
            continue  # a spoiled try, made again: not a figure
        row = rows[run.deliverable.label]
        if run.under_load:
            row.under_load += 1
        if run.outcome is not None:
            row.exit_codes.append(run.outcome.exit_code)
        if run.valid:
            row.times.append(run.printed_seconds)
            row.outcomes.append(run.outcome)
            if run.finish_spread is not None:
                row.finish_spreads.append(run.finish_spread)
        else:
            row.failures.append(run.reason)
    measured = [r for r in rows.values() if r.times]
    base = rows.get(baseline) if baseline is not None else (
        min(measured, key=lambda r: r.median) if measured else None)
    if base is not None and base.times and base.median > 0:
        for row in measured:
            row.ratio = row.median / base.median
            if row is not base:
                row.ratio_ci = ratio_ci(base.times, row.times)
            elif row.median_ci is not None:
                row.ratio_ci = (1.0, 1.0)  # the baseline against itself
    return list(rows.values()), (base.deliverable.label if base is not None else None)


def pass_drift(runs, rows):
    """Whether later passes ran consistently slower or faster than earlier
    ones: a Spearman rank correlation between the pass number and each valid
    run's time relative to its program's median. Returns (rho, p, change),
    change being the median relative time of the last third of the passes
    over that of the first third, minus 1; None with fewer than 3 passes."""
    medians = {r.deliverable.label: r.median for r in rows if r.median}
    points = [(run.index, run.printed_seconds / medians[run.deliverable.label])
              for run in runs if run.valid and medians.get(run.deliverable.label)]
    passes = sorted({p for p, _ in points})
    if len(passes) < 3:
        return None
    rho, p = stats.rank_correlation([p for p, _ in points], [t for _, t in points])
    third = max(1, len(passes) // 3)
    early = [t for q, t in points if q in passes[:third]]
    late = [t for q, t in points if q in passes[-third:]]
    return rho, p, stats.median(late) / stats.median(early) - 1
