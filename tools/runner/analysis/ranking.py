"""The answer first: which lock kind is fastest here, by how much and how
surely. The kinds in order, each against the fastest with its interval and
verdict (from the same Effect as every other verdict), the kinds that are
the same as the fastest within the margin tied with it; the same for each
design setting; and the kinds' order at each philosopher count, the
workload, which is not a choice but can change the answer."""

from dataclasses import dataclass, field
from functools import cached_property

from ..options import MARGIN
from ..programs.kinds import kinds_of
from ..programs.settings import DESIGN, LOCK_KIND, PHILOSOPHERS
from .effects import between, inverted, of_selection, timed_by_settings
from . import settle
from .verdict_words import words

# Where the lock kind and the philosopher count stand in a program's settings.
KIND_INDEX, COUNT_INDEX = LOCK_KIND.index, PHILOSOPHERS.index


@dataclass
class Standing:
    """One place of a ranking: its name, and its time per meal against the
    ranking's first (an Effect; None for the first itself)."""
    name: str
    effect: object = None

    @property
    def settled(self):
        """Whether its verdict against the first will hold with more runs."""
        return self.effect is None or (bool(self.effect.pairs) and settle.judged(self.effect).settled)

    @property
    def tied(self):
        """The same as the first within the margin."""
        return self.effect is not None and self.effect.same


@dataclass
class Ranking:
    """What it ranks ("lock kinds", "yield", "at 16 philosophers") and its
    places, fastest first, each after the first against it."""
    title: str
    standings: list = field(default_factory=list)
    count: int = None     # the philosopher count it holds at, or None: every count
    unmeasured: list = field(default_factory=list)   # the names of the kinds with no valid run

    @property
    def lead(self):
        """The first and every place tied with it."""
        return [s for s in self.standings if s.effect is None or s.tied]

    @property
    def rest(self):
        return [s for s in self.standings if not (s.effect is None or s.tied)]

    @property
    def settled(self):
        return all(s.settled for s in self.standings)

    @property
    def compared(self):
        """Whether the first was compared with any other place: else the order says nothing."""
        return any(s.effect is not None and s.effect.pairs for s in self.standings)

    @property
    def clear(self):
        """Whether every place after the lead is slower than it by its interval."""
        return all(s.effect.ci_low is not None and s.effect.ci_low > 1 for s in self.rest)

    def said(self):
        """The ranking in one line: "count = bts within ±5%, settled; cs 1.44x [1.40, 1.48] slower, settled"."""
        missing = "".join(f"; {name}: no valid run" for name in self.unmeasured)
        if not self.standings:
            return "not measured"
        if len(self.standings) == 1:
            return f"{self.standings[0].name} alone" + missing
        if not self.compared:
            return ", ".join(s.name for s in self.standings) + ": not compared (no programs in common)" + missing
        lead, rest = self.lead, self.rest
        if len(lead) > 1:
            margin = lead[1].effect.margin
            first = " = ".join(s.name for s in lead) + f" within ±{100 * margin:g}%" + _settled(lead)
        else:
            first = f"{lead[0].name} " + (("fastest" if len(self.standings) > 2 else "faster") if self.clear
                                          else "first")
        return "; ".join([first] + [_against(s) for s in rest]) + missing


def _settled(standings):
    return ", settled" if all(s.settled for s in standings) else ", not settled"


def _against(s):
    e = s.effect
    if not e.pairs:
        return f"{s.name} not compared (no programs in common)"
    interval = "" if e.ci_low is None else f" [{e.ci_low:.2f}, {e.ci_high:.2f}]"
    return f"{s.name} {e.ratio:.2f}x{interval} {words(e.verdict)}" + _settled([s])


@dataclass
class Answer:
    """The kinds ranked over every program, each design setting ranked, and
    the kinds ranked at each philosopher count (when more than one ran)."""
    kinds: Ranking
    design: list = field(default_factory=list)
    by_count: list = field(default_factory=list)

    def _lead(self, r):
        """The names of the kinds that lead a ranking, as a tie reads at every
        count: in the overall ranking's order, whichever of them was first there."""
        place = {s.name: n for n, s in enumerate(self.kinds.standings)}
        return [name for _, name in sorted((place.get(s.name, len(place)), s.name) for s in r.lead)]

    @property
    def ranked(self):
        """The rankings at the philosopher counts where two kinds or more were
        compared: a kind that ran alone at a count leads nothing there."""
        return [r for r in self.by_count if r.compared]

    @property
    def lead_changes(self):
        """Whether the kinds that lead differ between the philosopher counts
        (a tie is the same lead whichever of its kinds came first)."""
        return len({frozenset(s.name for s in r.lead) for r in self.ranked}) > 1

    def holds(self):
        """How the kinds' order holds across the philosopher counts, in words, or ""."""
        if len(self.by_count) < 2:
            return ""
        ranked = self.ranked
        alone = "; ".join((f"{r.standings[0].name} ran alone" if len(r.standings) == 1 else
                           " and ".join(s.name for s in r.standings) + " were not compared") + f" at {r.count}"
                          for r in self.by_count if r.standings and not r.compared)
        if not ranked:
            return alone
        if not self.lead_changes:
            names = " = ".join(self._lead(ranked[0]))
            unclear = " and ".join(str(r.count) for r in ranked if not r.clear)
            where = ("every philosopher count" if len(ranked) == len(self.by_count)
                     else " and ".join(str(r.count) for r in ranked))
            return (f"{names} {'lead' if len(ranked[0].lead) > 1 else 'leads'} at {where}"
                    + (f" (not clearly at {unclear})" if unclear else "") + (f"; {alone}" if alone else ""))
        groups = []   # (the lead's names, the counts it leads at), consecutive counts alike together
        for r in ranked:
            names = " = ".join(self._lead(r)) + ("" if r.clear else " (not clearly)")
            if groups and groups[-1][0] == names:
                groups[-1][1].append(r.count)
            else:
                groups.append((names, [r.count]))
        return "the lead changes with the philosopher count: " + "; ".join(
            f"{names} at {' and '.join(str(n) for n in counts)}" for names, counts in groups) + (
            f"; {alone}" if alone else "")


def kinds_ranked(timed, names, margin=MARGIN, found=None, title="lock kinds", count=None):
    """The Ranking of these kinds (names, in the table's order) over the
    programs timed (settings and build -> {pass: ns per meal}); found: the
    comparison's effects by name, used where one compares two kinds, so that
    its verdict is the one the effects show."""
    found = found or {}
    measured = [n for n in names if any(k[KIND_INDEX] == n and v for k, v in timed.items())]
    unmeasured, names = [n for n in names if n not in measured], measured
    if not names:
        return Ranking(title, count=count, unmeasured=unmeasured)
    known = {}

    def of(a, b):
        if (a, b) not in known:
            if f"{a} vs {b}" in found:
                known[a, b] = found[f"{a} vs {b}"]
            elif f"{b} vs {a}" in found:
                known[a, b] = inverted(found[f"{b} vs {a}"], f"{a} vs {b}")
            else:
                known[a, b] = between(timed, f"{a} vs {b}", LOCK_KIND, a, b, margin)
        return known[a, b]

    def centre(a, b):
        e = of(a, b)
        return e.log_centre if e.pairs else None

    def score(a):
        against = [c for c in (centre(a, b) for b in names if b != a) if c is not None]
        return sum(against) / len(against) if against else 0.0

    # The fastest: the lowest mean log ratio against the others; then, should a
    # kind be faster than that one in their own pairs, that kind, until none is.
    first, seen = min(names, key=score), set()
    while first not in seen:
        seen.add(first)
        faster = [b for b in names if b != first and (centre(b, first) or 0.0) < 0]
        if faster:
            first = min(faster, key=lambda b: centre(b, first))
    others = sorted((b for b in names if b != first),
                    key=lambda b: (centre(b, first) is None, centre(b, first) or 0.0, names.index(b)))
    return Ranking(title, [Standing(first)] + [Standing(b, of(b, first)) for b in others], count, unmeasured)


def setting_ranked(e):
    """A design setting's two sides, the faster first, from its Effect."""
    value, other = e.sides
    title = value
    if not e.pairs:
        return Ranking(title)
    if e.log_centre < 0:
        return Ranking(title, [Standing(value), Standing(other, inverted(e, f"{other} vs {value}"))])
    return Ranking(title, [Standing(other), Standing(value, e)])


def answer(timed, kinds, found, margin=MARGIN):
    """The Answer of a comparison's programs timed (settings and build ->
    {pass: ns per meal}), its lock kinds (LockKind, the table's order) and
    its effects."""
    timed = {k: v for k, v in timed.items() if v}
    names = [k.name for k in kinds]
    by_name = {e.name: e for e in found}
    counts = sorted({k[COUNT_INDEX] for k in timed})
    by_count = []
    if len(counts) > 1:
        at = {n: {k: v for k, v in timed.items() if k[COUNT_INDEX] == n} for n in counts}
        # At each count, the kinds that ran there: one that ran at another count alone is no loss at this one.
        by_count = [kinds_ranked(at[n], [name for name in names if any(k[KIND_INDEX] == name for k in at[n])],
                                 margin, title=f"at {n} philosophers", count=n) for n in counts]
    return Answer(kinds_ranked(timed, names, margin, by_name),
                  [setting_ranked(e) for e in found if e.group == DESIGN and e.sides and e.pairs], by_count)


@dataclass
class SoFar:
    """What the runs so far say: each effect, its settling, and the answer as it
    stands. The progress reads the settlings after every run but the answer
    only at a pass's end, so the answer is made when it is first read."""
    effects: list
    settlings: list
    answer_of: object   # the Answer, or what makes it

    @cached_property
    def answer(self):
        return self.answer_of() if callable(self.answer_of) else self.answer_of


def so_far(deliverables, times, margin=MARGIN):
    """The SoFar of each deliverable's valid times so far (label -> {pass: seconds})."""
    timed = timed_by_settings(deliverables, times)
    kinds = kinds_of(deliverables)
    found = of_selection(timed, kinds, deliverables, margin)
    return SoFar(found, [settle.judged(e) for e in found], lambda: answer(timed, kinds, found, margin))
