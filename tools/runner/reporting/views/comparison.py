"""A comparison as every renderer reads it, made once before any of them:
its header and runs, each program's figures and the table's cells, the
effects with their settling, the warnings, and each chart drawn once for
its PNG and for the page alike."""

from dataclasses import dataclass, field

from ...analysis import settle
from ...analysis.effects import by_pass, of_selection, timed_by_settings
from ...analysis.ranking import Answer, Ranking, answer
from ...analysis.summary import summarise
from ...options import EFFECTS, MARGIN, SETTLING_FLOOR, fits
from ...programs.kinds import kinds_of
from ..advice import warnings
from ..words import table_rows
from .drawings import Drawings


@dataclass
class Comparison:
    header: dict
    runs: list
    rows: list
    baseline: object
    partial: bool
    effects: list
    notes: list       # the warnings, in the report's order
    table: list       # the table's cells, {column: text} a program (words.table_rows)
    labels: dict = field(default_factory=dict)   # (settings and build) -> a program's label
    answer: Answer = field(default_factory=lambda: Answer(Ranking("lock kinds")))   # the kinds and settings ranked
    drawings: Drawings = field(default_factory=Drawings, repr=False)
    ran: list = field(default_factory=list)   # settle.Ran of each program, where --until effects left any out

    @property
    def measured(self):
        return any(r.times for r in self.rows)

    @property
    def timed(self):
        """Whether any run says when each philosopher finished."""
        return self.measured and any(r.finish_spreads for r in self.rows)

    def chart(self):
        from ..chart import comparison_figure
        return self.drawings.of("chart", lambda: comparison_figure(self.rows, self.header, self.partial))

    def fairness_chart(self):
        from ..chart import fairness_figure
        return self.drawings.of("fairness", lambda: fairness_figure(self.rows, self.header, self.partial))


def compared(header, deliverables, runs, baseline, partial):
    """The Comparison of these runs: their figures, effects (marked with
    when each settled), the kinds and settings ranked, and warnings, with
    the baseline named or the default."""
    rows, baseline = summarise(deliverables, runs, baseline)
    margin = header.get("margin")
    if margin is None or not fits("margin", margin):
        margin = MARGIN   # a folder from before the margin, or one whose header says nothing usable
    timed, kinds = timed_by_settings(deliverables, by_pass(runs)), kinds_of(r.deliverable for r in rows)
    found = of_selection(timed, kinds, deliverables, margin)
    settle.mark(found, deliverables, runs, margin)
    ran = settle.how_often(deliverables, runs, SETTLING_FLOOR, margin) if header.get("until") == EFFECTS else []
    return Comparison(header, runs, rows, baseline, partial, found, warnings(rows, header, runs, partial),
                      table_rows(rows), {d.settings_and_arch: d.label for d in deliverables},
                      answer(timed, kinds, found, margin), ran=ran)
