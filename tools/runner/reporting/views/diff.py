"""A diff as its formats read it: what two comparisons' headers differ in,
each program's change with its verdict, the geometric mean of the changes,
and the lines that close the table."""

from dataclasses import dataclass

from ...analysis.stats import verdict


@dataclass
class Diff:
    old: str
    new: str
    notes: list        # differences between the headers, and a partial side
    rows: list         # (name, old median, new median, ratio, interval, verdict)
    mean: tuple        # geometric mean of the ratios, with its interval
    only: list         # programs measured on one side only
    closing: list      # the lines after the table: the mean, the method, the summary, a whole-run move

    @property
    def slower(self):
        return sum(1 for r in self.rows if r[5].startswith("slower"))


def mean_verdict(low, high):
    """The geometric mean's verdict: what the programs did together, which
    no single program's verdict says."""
    said = verdict(low, high)
    return said if said.startswith(("too few", "no clear")) else f"{said} on average"
