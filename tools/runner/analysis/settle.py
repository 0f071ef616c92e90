"""When an effect's answer is settled: its verdict will not change with more
runs. Its interval keeps narrowing as runs are added (it is the uncertainty
from the runs' noise), but once a wider interval than the one shown, of
SETTLED_CONFIDENCE, lies wholly on one side of 1 beyond the margin, or
wholly within the margin, every interval that more runs give lies there
too, but by a chance that the tests measure. An effect whose "no clear
difference" straddles 1 or the margin's edge is not settled: more runs
tell which. One whose interval reaches past the margin's edge but lies
within the resolution about it (verdict.edge_resolution) is answered as at
the margin's edge, and taken as settled: more runs would tell it a hair
within the margin or beyond it, which is not the margin's size apart, and
at the edge they need the most. One whose centre sits near 1 may
need more runs than the budget has room for: it is beyond the budget's
reach, and said so with the runs it would need, rather than run on for
nothing."""

import math
from dataclasses import dataclass

from ..units import rough
from ..options import MARGIN
from ..programs.kinds import kinds_of
from .effects import by_pass, of_selection, timed_by_settings
from .stats import CONFIDENCE, MIN_PASSES_FOR_EFFECT, lowest_error, t_quantile
from .verdict import Kind, at_edge, edge_resolution, reaches_within

# The confidence of the interval that must lie within the verdict's side for
# it to be settled; the interval shown is 95%. Chosen with the seeded
# simulation in the tests: settled verdicts that more runs change stay under 1%.
SETTLED_CONFIDENCE = 0.995
# Passes before an effect may be found beyond a budget's reach: those that give it an interval.
JUDGED_FROM = MIN_PASSES_FOR_EFFECT
# Where the centre may yet go with the runs to come, in standard errors of
# what they would move it by, when judging whether they could settle it.
# Chosen with the seeded simulation in the tests, with NOISE_AT_LEAST: a
# stop that says the budget could not settle an effect is wrong at most 1
# time in 50 (at 1 standard error and the noise as told, 1 in 5).
REACH = 3.0
# The confidence with which the noise is at least what the reach is judged at.
NOISE_AT_LEAST = 0.99
# Closer than this to an edge (in log) is on it.
ON_EDGE = 1e-9
# How far the search for the runs an effect needs goes: a thousand times those made.
FEWEST_LEFT = 1e-3


@dataclass
class Settling:
    name: str
    settled: bool
    why: str = ""             # what is still open, when not settled
    settles_at: float = None  # the share of its noise at which it would settle, its centre as it is
    reach: float = None       # the largest share at which any centre within reach would; None: none
    judged: bool = True       # False: too few runs to tell its noise

    def done_within(self, left, passes=JUDGED_FROM):
        """Whether runs that leave `left` of the noise have nothing to do for
        it after `passes`: it is settled, or, its noise known, they could not
        settle it."""
        return self.settled or left >= 1 or (self.judged and passes >= JUDGED_FROM
                                             and (self.reach is None or self.reach < left))


def _distance(centre, edge):
    """How far a log ratio is from the nearest edge of the verdicts: 1's, or
    the margin's either way of it."""
    return abs(abs(centre) - edge) if edge > 0 else abs(centre)


def _settling_share(centre, edge, error, degrees):
    """The largest share of its noise at which an effect centred here would
    settle: on one side of every edge, or, while the interval shown reaches
    past the margin's edge, with it clear of 1 and within the resolution
    about that edge; None below FEWEST_LEFT. An interval that no longer
    reaches past the edge is answered by its side alone, at the settled
    confidence: within the resolution it says "faster" or "the same", which
    the answer at the edge would not hold."""
    shares = [_share(_distance(centre, edge), error, degrees)]
    off = _distance(centre, edge)
    inside = min(math.log1p(edge_resolution(math.expm1(edge))) - off, abs(centre)) if edge > 0 else 0.0
    if inside > 0 and t_quantile(degrees, CONFIDENCE) * error > off:
        shares.append(_share(inside, error, degrees, CONFIDENCE))
    return max((s for s in shares if s is not None), default=None)


def _share(distance, error, degrees, confidence=SETTLED_CONFIDENCE):
    """The largest share of its noise at which the interval of this confidence would fit
    within `distance` of its centre: 1 or more is now; None below FEWEST_LEFT.
    Runs to come leave that share of the variance and bring the degrees of
    freedom up with them, as the passes that tell them grow."""
    now = (distance / (t_quantile(degrees, confidence) * error)) ** 2
    if now >= 1:
        return now
    share = 0.9   # at 1, it is now
    while share >= FEWEST_LEFT:
        later = (degrees + 1) / share - 1
        if t_quantile(later, confidence) * error * math.sqrt(share) <= distance:
            return share
        share *= 0.9
    return None


def judged(e):
    """The Settling of an Effect."""
    if not e.pairs:
        return Settling(e.name, True, "not measured")
    if e.log_error is None:
        return Settling(e.name, False, "too few runs in common for an interval", judged=False)
    edge = math.log1p(e.margin)
    if e.log_error == 0:
        settled = _distance(e.log_centre, edge) > ON_EDGE
        return Settling(e.name, settled, "" if settled else "its centre sits on an edge", 1.0 if settled else None)
    if at_edge(e.ci_low, e.ci_high, e.margin):
        return Settling(e.name, True, "", 1.0, 1.0)
    now = _settling_share(e.log_centre, edge, e.log_error, e.degrees)
    # The settled interval, wider than the one shown, fits on one side of every edge, or within the
    # resolution about the margin's: so does the verdict's.
    if now is not None and now >= 1:
        return Settling(e.name, True, "", now, now)
    # With runs to come, the centre moves by up to about the error they take off it.
    # Its noise may be less than its few passes tell: the reach is judged at the least it may be.
    error = lowest_error(e.log_error, e.degrees, NOISE_AT_LEAST)
    move = REACH * e.log_error
    within = [e.log_centre - move, e.log_centre + move] + ([0.0] if abs(e.log_centre) <= move else [])
    reach = max(_settling_share(c, edge, error, e.degrees) or 0.0 for c in within) or None
    return Settling(e.name, False, _open(e), now, reach)


def _open(e):
    """What is still open about an effect that is not settled, in words."""
    m = f"±{100 * e.margin:g}%"
    if e.verdict.kind is Kind.UNCLEAR:
        return f"its interval reaches past 1 and past {m}" if e.margin > 0 else "its interval reaches past 1"
    if e.verdict.kind is Kind.SAME:
        return f"its interval is within {m}, not yet by enough to hold"
    if reaches_within(e.ci_low, e.ci_high, e.margin):
        return f"its interval reaches within {m}"
    return "its interval is clear of 1, not yet by enough to hold"


def of_times(deliverables, times, margin=MARGIN):
    """Settling of each effect from each deliverable's valid times so far
    (label -> {pass: seconds})."""
    return [judged(e) for e in of_selection(timed_by_settings(deliverables, times), kinds_of(deliverables),
                                            deliverables, margin)]


def still_open(found, settlings, among):
    """The programs of `among` (their settings and build) that take part in
    an effect not yet answered: the programs --until effects runs again. A
    program whose every effect is answered has nothing more to tell, and its
    runs would only take the budget from the effects still open; an effect
    open again brings its programs back. Where none is (a resumed plan's
    later runs opened an effect again), all of them."""
    wanted = {k for e, s in zip(found, settlings) if not s.settled for p in e.each for k in (p.settings, p.other)}
    return (wanted & set(among)) or set(among)


def left_out(deliverables, runs, first, margin=MARGIN):
    """{label: [each pass it was left out of]} of a comparison run --until
    effects, from its runs: after the first `first` passes, each pass runs
    the programs of still_open after the passes before it, as the plan
    decided it. Only programs with a valid run before a pass are counted out of it."""
    out = {}
    for p in sorted({r.index for r in runs}):
        if p <= first:
            continue
        before = by_pass(runs, p - 1)
        ran = [d for d in deliverables if before.get(d.label)]
        found = of_selection(timed_by_settings(deliverables, before), kinds_of(deliverables), deliverables, margin)
        wanted = still_open(found, [judged(e) for e in found], [d.settings_and_arch for d in ran])
        for d in ran:
            if d.settings_and_arch not in wanted:
                out.setdefault(d.label, []).append(p)
    return out


@dataclass
class Ran:
    """How often a program ran in a comparison run --until effects, and why not more."""
    label: str
    passes: int               # the passes it has a run in
    left_out_of: list         # the passes still_open left it out of

    @property
    def why(self):
        """Its leaving out in words, or "" where it ran every pass."""
        out = self.left_out_of
        if not out:
            return ""
        if out == list(range(out[0], out[0] + len(out))):
            return f"left out after pass {out[0] - 1}: its effects were answered"
        spans, start = [], out[0]
        for a, b in zip(out, out[1:] + [None]):
            if b != a + 1:
                spans.append(f"{start}" if start == a else f"{start}-{a}")
                start = b
        return (f"left out of passes {', '.join(spans)}: its effects were answered then, and ran again "
                "when one of them was open again")


def how_often(deliverables, runs, first, margin=MARGIN):
    """[Ran] of each program with runs, in the deliverables' order, or [] where none was left out of a pass."""
    out = left_out(deliverables, runs, first, margin)
    if not out:
        return []
    made = {}
    for r in runs:
        made.setdefault(r.deliverable.label, set()).add(r.index)
    return [Ran(d.label, len(made[d.label]), out.get(d.label, [])) for d in deliverables if d.label in made]


def history(deliverables, runs, margin=MARGIN):
    """For each effect: the first pass from which it stayed settled, and the
    minutes of runs up to that pass's end (None, None: never settled)."""
    passes = sorted({r.index for r in runs})
    spent_by_pass, total = {}, 0.0
    for p in passes:
        total += sum(r.cost for r in runs if r.index == p)
        spent_by_pass[p] = total
    since = {}
    for p in passes:
        for s in of_times(deliverables, by_pass(runs, p), margin):
            if not s.settled:
                since[s.name] = None
            elif since.get(s.name) is None:
                since[s.name] = p
    return {name: (p, None if p is None else spent_by_pass[p] / 60) for name, p in since.items()}


def more_runs(s, spent, undecided=False):
    """What more runs would do for an effect that is not settled, at the pace
    of the runs made so far in `spent` seconds, its centre taken as it is;
    undecided: its verdict is "no clear difference", which is never settled
    itself: the runs give it another verdict, one that holds."""
    if not s.judged:
        return "another run of each of its programs would tell how many more it needs"
    if s.settles_at is None:
        return ("its centre sits at the edge, where no number of runs within reason settles it"
                if s.reach is None else "its centre sits at the edge as it is; more runs would tell whether it "
                                        "moves off it")
    more = spent * (1 / s.settles_at - 1)
    return ("less than a minute more of runs" if more < 30 else f"about {rough(more)} more of runs") + \
        (" would give it a verdict that holds" if undecided else " would settle it")


def mark(effects, deliverables, runs, margin=MARGIN):
    """Writes into each effect (of all these runs) when it settled, or what is
    open about it and what more runs would do."""
    since = history(deliverables, runs, margin)
    spent = sum(r.cost for r in runs)
    for e in effects:
        if not e.pairs:
            continue
        e.settled_after, e.settled_minute = since.get(e.name, (None, None))
        if e.settled_after is None:
            s = judged(e)
            e.unsettled = (f"{s.why}; {more_runs(s, spent, e.verdict.kind is Kind.UNCLEAR)}" if spent > 0
                           else s.why)
