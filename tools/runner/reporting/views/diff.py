"""A diff as its formats read it: what two comparisons' headers differ in,
each program's change with its verdict, the geometric mean of the changes,
and the lines that close the table."""

from dataclasses import dataclass
from typing import NamedTuple

from ...analysis.verdict import Change, Kind, Side


class Program(NamedTuple):
    """A program's row of the diff."""
    name: str
    old: float             # its median on each side
    new: float
    ratio: float           # new over old; None where the old median is 0
    interval: tuple        # the ratio's (low, high), or None
    change: Change


def counted(rows, kind, side=None):
    """How many rows' changes are of this kind (and side)."""
    return sum(1 for r in rows if r.change.verdict.kind is kind and (side is None or r.change.verdict.side is side))


@dataclass
class Diff:
    old: str
    new: str
    notes: list        # differences between the headers, and a partial side
    rows: list         # a Program each
    mean: tuple        # geometric mean of the ratios, with its interval
    only: list         # programs measured on one side only
    closing: list      # the lines after the table: the mean, the method, the summary, a whole-run move

    @property
    def slower(self):
        return counted(self.rows, Kind.BEYOND, Side.SLOWER)
