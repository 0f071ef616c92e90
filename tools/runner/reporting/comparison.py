"""A comparison as every renderer reads it, made once before any of them:
its header and runs, each program's figures and the table's cells, the
effects with their settling, the warnings, and each chart drawn once for
its PNG and for the page alike."""

from dataclasses import dataclass, field

from ..analysis import settle
from ..analysis.effects import effects
from ..analysis.summary import summarise
from ..programs.kinds import kinds_of
from .advice import warnings
from .export import Drawings
from .report import table_rows


@dataclass
class Comparison:
    header: dict
    runs: list
    rows: list
    baseline: object
    partial: bool
    effects: list
    notes: list       # the warnings, in the report's order
    table: list       # the table's cells, a list of texts a program
    drawings: Drawings = field(default_factory=Drawings, repr=False)

    @property
    def measured(self):
        return any(r.times for r in self.rows)

    @property
    def timed(self):
        """Whether any run says when each philosopher finished."""
        return self.measured and any(r.finish_spreads for r in self.rows)

    def chart(self):
        from .chart import comparison_figure
        return self.drawings.of("chart", lambda: comparison_figure(self.rows, self.header, self.partial))

    def fairness_chart(self):
        from .chart import fairness_figure
        return self.drawings.of("fairness", lambda: fairness_figure(self.rows, self.header, self.partial))


def compared(header, deliverables, runs, baseline, partial):
    """The Comparison of these runs: their figures, effects (marked with
    when each settled) and warnings, with the baseline named or the default."""
    rows, baseline = summarise(deliverables, runs, baseline)
    found = effects({r.deliverable.settings_and_arch: r.ns_per_meal for r in rows if r.ns_per_meal is not None},
                    kinds_of(r.deliverable for r in rows))
    settle.mark(found, deliverables, runs)
    return Comparison(header, runs, rows, baseline, partial, found, warnings(rows, header, runs, partial),
                      table_rows(rows))
