"""Effects across setups.

A setup's row is the effect that a comparison gives its folders taken
together (effects.py, the one estimator compare uses): the same pairs, each
pair's ratio over the passes of every folder, the interval from the runs'
noise with its widening for what a pass shares, the margin, the verdict and
the settled rule. Folders of one setup (the same machine or node kind,
processors, build and platform) are its repeats. What moves between sittings
the runs' noise cannot show, and the repeats measure it: with two or more,
the row's interval is the wider of the noise's and the t prediction
interval of the repeats' own effects, so that it holds what the next repeat
would show.

Across setups, two questions, each with its own interval:
- the mean over these setups: the plain mean of their log effects, its
  error from theirs (Welch-Satterthwaite degrees of freedom), which holds
  for any number of setups since each setup's interval does;
- what the comparison of another setup of the same kind would show: a t
  prediction interval from the setups' spread with k-1 degrees of freedom,
  from PREDICT_FROM setups; with fewer it is not given, and said so.
How far the setups differ beyond their noise is tau (DerSimonian-Laird, in
log) and I-squared, both from Cochran's Q and bounded: identical setups
give 0."""

import dataclasses
import math
import statistics
from dataclasses import dataclass, field

from ..options import MARGIN
from .effects import Effect
from .settle import judged
from .stats import pvariance, stddev, t_quantile
from .verdict import AcrossVerdict, decided

# Setups needed to say what another setup would show: with two, t's one degree
# of freedom makes its half-width some eleven times the setups' distance apart.
PREDICT_FROM = 3


@dataclass
class SetupEffect:
    """One setup's effect: the Effect a comparison of its folders taken
    together gives, its interval widened where its repeats moved more."""
    setup: int                 # index into the setups
    effect: Effect
    repeats: int = 1           # folders of this setup that have the effect
    repeat_spread: float = None   # sd of the repeats' own log effects, as a share (None with one repeat)
    widened: bool = False      # its interval is the repeats', wider than the runs' noise gives

    ratio = property(lambda self: self.effect.ratio)
    ci_low = property(lambda self: self.effect.ci_low)
    ci_high = property(lambda self: self.effect.ci_high)
    pairs = property(lambda self: self.effect.pairs)
    verdict = property(lambda self: self.effect.verdict)

    @property
    def settling(self):
        """"settled", or "not settled: why", by compare's rule."""
        s = judged(self.effect)
        return "settled" if s.settled else f"not settled: {s.why}"


@dataclass
class Across:
    name: str
    margin: float = MARGIN
    rows: list = field(default_factory=list)   # SetupEffect per setup that has it
    ratio: float = None      # the mean over these setups
    ci_low: float = None
    ci_high: float = None
    predicted_low: float = None   # what another setup would show; None from fewer than PREDICT_FROM setups
    predicted_high: float = None
    tau: float = None        # how far the setups differ beyond their noise, in log
    i_squared: float = None  # the share of the setups' differences beyond their noise, 0-1
    verdict: AcrossVerdict = None   # across the setups, by compare's verdicts

    @property
    def mean_verdict(self):
        """compare's Verdict on the mean over these setups, or None without a mean."""
        return decided(self.ci_low, self.ci_high, self.margin) if self.ratio is not None else None

    @property
    def without_mean(self):
        """Why setups that have the effect have no mean over them, in words, or ""."""
        short = [f"setup {r.setup + 1}" for r in self.rows if r.effect.log_error is None]
        if len(self.rows) < 2 or not short:
            return ""
        return (f"no mean over the setups: {' and '.join(short)} "
                f"{'has' if len(short) == 1 else 'have'} too few runs for an interval")

    @property
    def without_prediction(self):
        """Why there is no prediction for another setup, in words, or ""."""
        if self.ratio is None or self.predicted_low is not None:
            return ""
        return (f"{len(self.rows)} setups are too few to say what another setup would show "
                f"(it takes {PREDICT_FROM})")

    @property
    def spread(self):
        """How far the setups differ beyond their noise, in words."""
        if self.tau is None:
            return ""
        if self.tau == 0:
            return "the setups differ no more than their noise makes them (tau 0, I-squared 0%)"
        rough = ", a rough figure from two setups" if len(self.rows) == 2 else ""
        return (f"the setups differ by about ±{100 * math.expm1(self.tau):.1f}% beyond their noise "
                f"(tau {self.tau:.3f}, I-squared {100 * self.i_squared:.0f}%{rough})")


def over_repeats(effect, own):
    """The setup's Effect (its folders taken together) with its interval
    widened to the repeats' prediction interval where that is wider: the
    repeats' own log effects, k of them, give what the next would show as
    their spread times sqrt(1 + 1/k), with k - 1 degrees of freedom.
    (effect, spread as a share, widened)."""
    logs = [e.log_centre for e in own]
    spread = stddev(logs)
    error = spread * math.sqrt(1 + 1 / len(logs))
    degrees = len(logs) - 1
    half = t_quantile(degrees) * error
    if effect.log_error is not None and t_quantile(effect.degrees) * effect.log_error >= half:
        return effect, math.expm1(spread), False
    centre = effect.log_centre
    wider = dataclasses.replace(effect, ci_low=math.exp(centre - half), ci_high=math.exp(centre + half),
                                log_error=error, degrees=degrees)
    return wider, math.expm1(spread), True


def setup_effect(index, together, own):
    """A setup's SetupEffect of one effect: together, the Effect of its
    folders taken together; own, each repeat's own Effect."""
    if len(own) < 2:
        return SetupEffect(index, together, len(own))
    effect, spread, widened = over_repeats(together, own)
    return SetupEffect(index, effect, len(own), spread, widened)


def mean_over(rows):
    """(centre, low, high, error, degrees) in log of the plain mean of the
    rows' log effects, from their errors and degrees of freedom; None where
    a row has no interval."""
    if any(r.effect.log_error is None for r in rows):
        return None
    k = len(rows)
    centre = statistics.fmean(r.effect.log_centre for r in rows)
    total = sum(r.effect.log_error ** 2 for r in rows)
    if total == 0:
        return centre, centre, centre, 0.0, math.inf
    spread = sum(r.effect.log_error ** 4 / r.effect.degrees for r in rows)
    degrees = total ** 2 / spread if spread > 0 else math.inf
    error = math.sqrt(total) / k
    half = t_quantile(degrees) * error
    return centre, centre - half, centre + half, error, degrees


def prediction(rows):
    """(low, high) in log of what another setup's comparison would show: a
    t prediction interval of the setups' log effects; None from fewer than
    PREDICT_FROM setups."""
    if len(rows) < PREDICT_FROM:
        return None
    logs = [r.effect.log_centre for r in rows]
    half = t_quantile(len(logs) - 1) * stddev(logs) * math.sqrt(1 + 1 / len(logs))
    centre = statistics.fmean(logs)
    return centre - half, centre + half


def heterogeneity(rows):
    """(tau, I-squared): how far the setups' log effects differ beyond their
    errors. Cochran's Q over inverse-variance weights; I-squared its excess
    over its degrees of freedom as a share of it, tau the DerSimonian-Laird
    estimate; both 0 where Q is within its degrees of freedom. An error of
    0 (runs that did not vary) is taken as the smallest of the others, or
    leaves tau the plain spread of the centres."""
    logs = [r.effect.log_centre for r in rows]
    errors = [r.effect.log_error for r in rows]
    if len(rows) < 2 or any(e is None for e in errors):
        return None, None
    positive = [e for e in errors if e > 0]
    if not positive:
        tau = math.sqrt(pvariance(logs))
        return tau, (1.0 if tau > 0 else 0.0)
    weights = [1 / max(e, min(positive)) ** 2 for e in errors]
    total = sum(weights)
    centre = sum(w * x for w, x in zip(weights, logs)) / total
    q = sum(w * (x - centre) ** 2 for w, x in zip(weights, logs))
    excess = q - (len(rows) - 1)
    if excess <= 0:
        return 0.0, 0.0
    tau2 = excess / (total - sum(w * w for w in weights) / total)
    return math.sqrt(tau2), min(1.0, excess / q)


def across_verdict(rows):
    """The effect across the setups: the verdict every setup gets, or what
    each gets where they differ, the clear ones first; it depends on the
    setup where two setups get different clear verdicts, not where one is
    only unclear."""
    verdicts = []
    for r in rows:
        if r.verdict not in verdicts:
            verdicts.append(r.verdict)
    parts = tuple((v, tuple(r.setup + 1 for r in rows if r.verdict == v))
                  for v in sorted(verdicts, key=lambda v: not v.clear))
    sides = {_answered_side(r) for r in rows}
    depends = len(verdicts) > 1 and (sum(v.clear for v in verdicts) > 1 or {-1, 1} <= sides)
    return AcrossVerdict(parts, len(rows), depends)


def _answered_side(row):
    """-1 or 1: the side of 1 that a setup's interval puts the effect on,
    whatever its verdict says of the margin (beyond it, at its edge, perhaps
    within it, or the same within it but clear of 1); 0 where it reaches
    past 1. Two setups on opposite sides contradict each other."""
    if row.ci_high is not None and row.ci_high < 1:
        return -1
    if row.ci_low is not None and row.ci_low > 1:
        return 1
    return 0


def across(name, rows, margin):
    """The Across of one effect from its setups' rows."""
    a = Across(name, margin, rows)
    mean = mean_over(rows) if len(rows) >= 2 else None
    if mean is not None:
        centre, low, high, _, _ = mean
        a.ratio, a.ci_low, a.ci_high = math.exp(centre), math.exp(low), math.exp(high)
        predicted = prediction(rows)
        if predicted is not None:
            a.predicted_low, a.predicted_high = math.exp(predicted[0]), math.exp(predicted[1])
    a.tau, a.i_squared = heterogeneity(rows)
    a.verdict = across_verdict(rows)
    return a
