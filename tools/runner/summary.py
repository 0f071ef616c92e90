"""Per-deliverable figures from the recorded runs."""

from dataclasses import dataclass, field

from .stats import mean, median, spread, stddev

WIDE_SPREAD = 0.10  # runs more than 10 % of the median apart


@dataclass
class Run:
    deliverable: object
    index: int            # 1-based pass number
    printed_seconds: float = None
    reason: str = None    # why the run is not valid, or None
    outcome: object = None

    @property
    def valid(self):
        return self.reason is None


def _of_times(statistic):
    """A property: the statistic of the valid runs' times, None without any."""
    return property(lambda row: statistic(row.times) if row.times else None)


@dataclass
class Row:
    deliverable: object
    times: list = field(default_factory=list)
    failures: list = field(default_factory=list)  # reasons
    cpu_seconds: float = None
    context_switches: float = None
    max_rss_kib: float = None
    ratio: float = None

    median = _of_times(median)
    min = _of_times(min)
    max = _of_times(max)
    mean = _of_times(mean)
    stddev = _of_times(stddev)
    spread = _of_times(spread)


def summarise(deliverables, runs, baseline=None):
    """One Row per deliverable (in the given order), ratios against the
    baseline's median (default: the fastest valid deliverable)."""
    rows = {d.name: Row(d) for d in deliverables}
    good = {d.name: [] for d in deliverables}
    for run in runs:
        row = rows[run.deliverable.name]
        if run.valid:
            row.times.append(run.printed_seconds)
            good[run.deliverable.name].append(run.outcome)
        else:
            row.failures.append(run.reason)
    for name, outcomes in good.items():
        if outcomes:
            row = rows[name]
            row.cpu_seconds = median([o.user_seconds + o.system_seconds for o in outcomes])
            row.context_switches = median([o.voluntary_switches + o.involuntary_switches for o in outcomes])
            row.max_rss_kib = median([o.max_rss_kib for o in outcomes])
    measured = [r for r in rows.values() if r.times]
    base = None
    if baseline is not None:
        base = rows.get(baseline)
    elif measured:
        base = min(measured, key=lambda r: r.median)
    if base is not None and base.times and base.median > 0:
        for row in measured:
            row.ratio = row.median / base.median
    return list(rows.values()), (base.deliverable.name if base is not None else None)
