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


@dataclass
class Row:
    deliverable: object
    times: list = field(default_factory=list)
    failures: list = field(default_factory=list)  # reasons
    cpu_seconds: float = None
    context_switches: float = None
    max_rss_kib: float = None
    ratio: float = None

    @property
    def median(self):
        return median(self.times) if self.times else None

    @property
    def min(self):
        return min(self.times) if self.times else None

    @property
    def max(self):
        return max(self.times) if self.times else None

    @property
    def mean(self):
        return mean(self.times) if self.times else None

    @property
    def stddev(self):
        return stddev(self.times) if self.times else None

    @property
    def spread(self):
        return spread(self.times) if self.times else None


def summarise(deliverables, runs, baseline=None):
    """One Row per deliverable (in the given order), ratios against the
    baseline's median (default: the fastest valid deliverable)."""
    rows = {d.name: Row(d) for d in deliverables}
    for run in runs:
        row = rows[run.deliverable.name]
        if run.valid:
            row.times.append(run.printed_seconds)
        else:
            row.failures.append(run.reason)
    for row in rows.values():
        good = [r.outcome for r in runs if r.deliverable.name == row.deliverable.name and r.valid]
        if good:
            row.cpu_seconds = median([o.user_seconds + o.system_seconds for o in good])
            row.context_switches = median([o.voluntary_switches + o.involuntary_switches for o in good])
            row.max_rss_kib = median([o.max_rss_kib for o in good])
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
