"""An interval's verdict, decided once where the interval is made and
carried as a value: faster or slower where the interval lies beyond a
margin either way of 1, the same where it lies within the margin, and
faster or slower "perhaps within" the margin where it leaves 1 out but
reaches past the margin's edge, so that an effect smaller than the margin is
never called faster by one comparison and the same by another; close about
the margin's edge, at that edge. Its words are verdict_words.py's, for
every command alike."""

import enum
from dataclasses import dataclass


class Kind(enum.Enum):
    NOT_MEASURED = enum.auto()     # no pair of programs to tell it
    TOO_FEW = enum.auto()          # too few runs for an interval
    UNCLEAR = enum.auto()          # the interval reaches past 1
    SAME = enum.auto()             # the interval lies within the margin
    BEYOND = enum.auto()           # clear of 1 and of the margin
    PERHAPS_WITHIN = enum.auto()   # clear of 1, reaching within the margin
    AT_EDGE = enum.auto()          # clear of 1, close about the margin's edge


class Side(enum.Enum):
    FASTER = enum.auto()    # the first side takes less time
    SLOWER = enum.auto()


@dataclass(frozen=True)
class Verdict:
    kind: Kind
    side: Side = None      # where the interval is clear of 1 and the kind tells a side
    margin: float = 0.0    # what it was judged the same within

    @property
    def clear(self):
        """One of the clear verdicts: faster or slower beyond the margin, or the same within it."""
        return self.kind in (Kind.BEYOND, Kind.SAME)

    @property
    def tells(self):
        """Whether it tells anything either way: not unclear, not too few runs."""
        return self.kind not in (Kind.UNCLEAR, Kind.TOO_FEW, Kind.NOT_MEASURED)


NOT_MEASURED = Verdict(Kind.NOT_MEASURED)

# How near the margin's edge an effect is at it: an interval that reaches
# past the edge but lies within this share of it either way (1.019x to
# 1.082x about 1.05x) says the effect is the margin's size, which more runs
# would only tell to be a hair within or beyond it. A narrow margin narrows
# it too (0.6 of the margin), so that "about 1% slower" never stands for
# an effect that may be 4% slower.
EDGE_RESOLUTION = 0.03


def margin_edges(margin):
    """(below, above): the margin's edges either way of 1, in log alike (1/1.05x
    and 1.05x); with no margin, both are 1."""
    return 1 / (1 + margin), 1 + margin


def within_margin(low, high, margin):
    """Whether an interval lies wholly within the margin either way of 1: the two sides are the same."""
    below, above = margin_edges(margin)
    return margin > 0 and low is not None and high is not None and low >= below and high <= above


def reaches_within(low, high, margin):
    """Whether an interval clear of 1 reaches within the margin on its side."""
    below, above = margin_edges(margin)
    return high > below if high < 1 else low < above


def edge_resolution(margin):
    """The share either way of the margin's edge within which an effect is
    answered as at it."""
    return min(EDGE_RESOLUTION, 0.6 * margin)


def at_edge(low, high, margin):
    """Whether an interval clear of 1 reaches past the margin's edge on its
    side and lies within the edge's resolution of it either way."""
    if margin <= 0 or low is None or high is None or low <= 1 <= high:
        return False
    edge = margin_edges(margin)[0 if high < 1 else 1]
    near = 1 + edge_resolution(margin)
    return low < edge < high and edge / near <= low and high <= edge * near


def decided(low, high, margin=0.0):
    """The Verdict of an interval of a time ratio: within the margin either
    way of 1 it is the same; clear of 1 and reaching within the margin, it is
    faster or slower by an amount that may yet be within it, or, where the
    interval lies close about the margin's edge, at that edge."""
    if low is None or high is None:
        return Verdict(Kind.TOO_FEW, margin=margin)
    if within_margin(low, high, margin):
        return Verdict(Kind.SAME, margin=margin)
    if high >= 1 and low <= 1:
        return Verdict(Kind.UNCLEAR, margin=margin)
    side = Side.FASTER if high < 1 else Side.SLOWER
    if at_edge(low, high, margin):
        return Verdict(Kind.AT_EDGE, side, margin)
    return Verdict(Kind.PERHAPS_WITHIN if reaches_within(low, high, margin) else Kind.BEYOND, side, margin)


@dataclass(frozen=True)
class Change:
    """A program's verdict between two comparisons by the test of their runs:
    slower, faster, unclear or too few runs, the adjusted p it rests on,
    the runs a side, and what the two sides' difference may put it down to."""
    verdict: Verdict
    p: float = None          # Holm's adjusted p (None: too few runs to test)
    runs: tuple = None       # (old, new) runs of the program
    may_be: str = None       # "the machine's" or "the build's", where the sides differ so

    @property
    def changed(self):
        return self.verdict.kind is Kind.BEYOND


@dataclass(frozen=True)
class AcrossVerdict:
    """An effect across setups: each verdict its setups got, in the order
    shown (the clear ones first), and whether it depends on the setup: two
    setups got different clear verdicts, or lie on opposite sides of 1."""
    parts: tuple             # ((Verdict, (setup number, ...)), ...)
    setups: int              # the setups that have the effect
    depends: bool = False

    @property
    def lead(self):
        """The one verdict it is said by, or None where it depends on the setup."""
        return None if self.depends else self.parts[0][0]
