"""The statistics of a comparison, from the standard library's `statistics`
and from scipy.stats; nothing here is computed by hand but the bookkeeping
and the sample variance (see `variance`).

- The median of one program's runs gets a distribution-free 95% interval
  between two order statistics, chosen from the binomial distribution. It
  needs at least 6 runs; with fewer there is no honest interval.
- A ratio of two medians gets a bootstrap percentile interval (scipy's
  `bootstrap`, resampling each side), also from 6 runs a side.
- An effect, the geometric mean of its pairs' ratios, gets a t interval
  from the runs' own noise: each pair's ratio is a trimmed mean over passes
  whose variance the Winsorized passes tell, the effect's standard error comes from those,
  and its degrees of freedom from theirs (Welch-Satterthwaite). Across
  setups, a set of ratios gets a t interval of their mean logarithm.
- An interval's verdict against a margin is verdict.py's.
- Whether two sets of runs differ: the two-sided Mann-Whitney U test, with
  Holm's correction when many programs are compared at once.

scipy and numpy are imported where they are first needed, so that a command
answers, and a comparison starts its first run, without waiting for them.
"""

import functools
import math
import statistics

from ..options import SETTLING_FLOOR


def _scipy_stats():
    from scipy import stats
    return stats


CONFIDENCE = 0.95
MIN_RUNS_FOR_INTERVAL = 6
BOOTSTRAP_RESAMPLES = 2000
BOOTSTRAP_SEED = 20261221  # fixed, so that a report reads the same each time


def median(values):
    if not values:
        raise ValueError("median of nothing")
    return statistics.median(values)


def mean(values):
    return statistics.fmean(values)


def variance(values):
    """The sample variance (n - 1 degrees), in floating point: the standard
    library's computes it in exact fractions, a hundred times slower, and an
    effect's settling takes thousands of them a pass. Two passes over the
    values with compensated sums, as exact as the times they come from."""
    return _mean_square(values, 1)


def pvariance(values):
    """The population variance (n degrees), as `variance`."""
    return _mean_square(values, 0)


def _mean_square(values, lost):
    """The values' squared distances from their mean, summed and shared over
    n - lost degrees. Equal values give exactly 0, as exact arithmetic does:
    their mean, rounded, can miss them by an ulp, and the callers take a
    variance of 0 as runs that did not vary (an interval that is a point,
    setups or repeats that agree)."""
    values = list(values)
    n = len(values)
    if n <= lost:
        raise ValueError(f"the variance of {n} value{'s' if n != 1 else ''}")
    if min(values) == max(values):
        return 0.0
    centre = math.fsum(values) / n
    return math.fsum((x - centre) ** 2 for x in values) / (n - lost)


def stddev(values):
    return math.sqrt(variance(values)) if len(values) > 1 else 0.0


def spread(values):
    """(max - min) / median: how far apart the runs of one program lie."""
    m = median(values)
    return (max(values) - min(values)) / m if m else 0.0


def geometric_mean(ratios):
    ratios = [r for r in ratios if r and r > 0]
    return statistics.geometric_mean(ratios) if ratios else None


def median_ci(values, confidence=CONFIDENCE):
    """(low, high): order statistics x(k) and x(n+1-k) that hold the median
    with at least `confidence`, or None for fewer than 6 values."""
    n = len(values)
    if n < MIN_RUNS_FOR_INTERVAL:
        return None
    ordered = sorted(values)
    alpha = 1 - confidence
    # The largest k whose interval still covers: P(X < k) <= alpha / 2 for X ~ B(n, 1/2).
    binom = _scipy_stats().binom
    k = int(binom.ppf(alpha / 2, n, 0.5))
    while k > 0 and 2 * binom.cdf(k - 1, n, 0.5) > alpha:
        k -= 1
    k = max(k, 1)
    return ordered[k - 1], ordered[n - k]


def half_width(values):
    """Half the median's interval as a share of the median, or None."""
    ci = median_ci(values)
    m = median(values) if values else 0
    if ci is None or not m:
        return None
    return (ci[1] - ci[0]) / 2 / m


def _ratio_of_medians(base, other, axis=-1):
    import numpy
    return numpy.median(other, axis=axis) / numpy.median(base, axis=axis)


def ratio_ci(base, other, confidence=CONFIDENCE):
    """Bootstrap interval of median(other) / median(base), or None when
    either side has fewer than 6 runs."""
    if len(base) < MIN_RUNS_FOR_INTERVAL or len(other) < MIN_RUNS_FOR_INTERVAL:
        return None
    if len(set(base)) == 1 and len(set(other)) == 1:
        r = other[0] / base[0]
        return r, r
    import numpy
    result = _scipy_stats().bootstrap((numpy.asarray(base, float), numpy.asarray(other, float)), _ratio_of_medians,
                                   vectorized=True, paired=False, confidence_level=confidence,
                                   n_resamples=BOOTSTRAP_RESAMPLES, method="percentile",
                                   random_state=numpy.random.default_rng(BOOTSTRAP_SEED))
    return float(result.confidence_interval.low), float(result.confidence_interval.high)


# The share of a pair's pass ratios trimmed from each end: a run spoiled by
# the machine (a few in a hundred, 1.3-2x slow) moves the mean of the rest
# little and widens their Winsorized variance little, where it widened the
# median's s²-based variance by the whole of its square.
TRIM = 0.2


def trimmed_log(logs):
    """(trimmed mean, its variance, its degrees of freedom) of these values:
    the mean of all but the TRIM share at each end, its variance from the
    Winsorized values (the trimmed ones set to the nearest kept), and
    n - 2k - 1 degrees; None for the variance and degrees from one value."""
    n = len(logs)
    k = int(TRIM * n)
    ordered = sorted(logs)
    kept = ordered[k:n - k]
    centre = statistics.fmean(kept)
    if n < 2:
        return centre, None, None
    winsorized = [ordered[k]] * k + kept + [ordered[n - k - 1]] * k
    h = len(kept)
    return centre, (n - 1) * variance(winsorized) / (h * (h - 1)), h - 1


# Passes a pair's two programs must both have run for an interval of its ratio,
# and so of any effect that it is a pair of: those --until effects makes first.
MIN_PASSES_FOR_EFFECT = SETTLING_FLOOR


def pair_interval(log_ratio, variance, passes, degrees=None, confidence=CONFIDENCE):
    """(low, high) of a pair's ratio from its log, that log's variance and the
    passes it was taken over (and the degrees of freedom of that variance,
    passes - 1 where not given), or (None, None) from too few passes."""
    if variance is None or passes < MIN_PASSES_FOR_EFFECT:
        return None, None
    half = t_quantile(passes - 1 if degrees is None else degrees, confidence) * math.sqrt(variance)
    return math.exp(log_ratio - half), math.exp(log_ratio + half)


def effect_interval(logs, variances, passes, shared=1.0, shared_passes=None, confidence=CONFIDENCE, degrees=None):
    """(low, high, standard error of the mean log, degrees of freedom) of the
    geometric mean of pair ratios from each pair's log ratio, its variance
    and the passes it was taken over (and its variance's degrees of freedom,
    each passes - 1 where not given); None where a pair has too few passes.
    shared: how many times that the pairs' noise is, as the passes that
    every pair ran (shared_passes of them) show it; where more than once,
    the error is widened so, with only the degrees of freedom those passes give."""
    if not logs or any(v is None for v in variances) or min(passes) < MIN_PASSES_FOR_EFFECT:
        return None
    n, total = len(logs), sum(variances)
    centre = statistics.fmean(logs)
    if total <= 0:
        return math.exp(centre), math.exp(centre), 0.0, math.inf
    own = [k - 1 for k in passes] if degrees is None else degrees
    degrees = total ** 2 / sum(v * v / d for v, d in zip(variances, own))
    error = math.sqrt(total) / n
    if shared > 1 and shared_passes:
        error *= math.sqrt(shared)
        degrees = min(degrees, shared_passes - 1)
    half = t_quantile(degrees, confidence) * error
    return math.exp(centre - half), math.exp(centre + half), error, degrees


def geometric_mean_ci(ratios, confidence=CONFIDENCE):
    """(geometric mean, low, high) of positive ratios; the interval is a t
    interval of their logarithms and needs at least 2 ratios."""
    logs = [math.log(r) for r in ratios if r and r > 0]
    if not logs:
        return None, None, None
    centre = statistics.fmean(logs)
    if len(logs) < 2:
        return math.exp(centre), None, None
    sem = stddev(logs) / math.sqrt(len(logs))
    if sem == 0:
        return math.exp(centre), math.exp(centre), math.exp(centre)
    t = t_quantile(len(logs) - 1, confidence)
    return math.exp(centre), math.exp(centre - t * sem), math.exp(centre + t * sem)


def t_quantile(degrees, confidence=CONFIDENCE):
    """The t distribution's quantile for a two-sided interval of this confidence."""
    # Rounded down, so that the quantile is never the smaller; past 1000 degrees it hardly moves.
    degrees = min(degrees, 1000.0)
    return _t_quantile(math.floor(degrees * 10) / 10 if degrees < 30 else float(math.floor(degrees)), confidence)


def lowest_error(error, degrees, confidence):
    """The least a standard error told with these degrees of freedom may
    truly be, with this confidence: error * sqrt(degrees / chi2 quantile)."""
    degrees = min(degrees, 1000.0)
    return error * math.sqrt(degrees / _chi2_quantile(math.floor(degrees * 10) / 10, confidence))


@functools.lru_cache(maxsize=None)
def _chi2_quantile(degrees, confidence):
    return float(_scipy_stats().chi2.ppf(confidence, degrees))


@functools.lru_cache(maxsize=None)
def _t_quantile(degrees, confidence):
    return float(_scipy_stats().t.ppf(0.5 + confidence / 2, degrees))


MIN_RUNS_FOR_TEST = 4


def mann_whitney_p(xs, ys):
    """Two-sided p-value that xs and ys come from one distribution, or None
    when either side has fewer than 4 runs."""
    if len(xs) < MIN_RUNS_FOR_TEST or len(ys) < MIN_RUNS_FOR_TEST:
        return None
    if len(set(xs) | set(ys)) == 1:
        return 1.0
    return float(_scipy_stats().mannwhitneyu(xs, ys, alternative="two-sided").pvalue)


def smallest_p(n1, n2):
    """The smallest two-sided p-value the exact test can give n1 against n2
    runs: all of one side below all of the other."""
    return 2 / math.comb(n1 + n2, n1)


def holm(p_values, alpha=1 - CONFIDENCE):
    """Holm's step-down correction: for each p-value (None stays None),
    whether it is significant with the family-wise error rate held at alpha."""
    tested = sorted((p, i) for i, p in enumerate(p_values) if p is not None)
    significant = [None if p is None else False for p in p_values]
    m = len(tested)
    for rank, (p, i) in enumerate(tested):
        if p > alpha / (m - rank):
            break
        significant[i] = True
    return significant


def holm_adjusted(p_values):
    """Holm's adjusted p-values (None stays None): each the smallest family-wise
    level at which Holm's correction would call it significant."""
    tested = sorted((p, i) for i, p in enumerate(p_values) if p is not None)
    adjusted = [None] * len(p_values)
    m, running = len(tested), 0.0
    for rank, (p, i) in enumerate(tested):
        running = max(running, min(1.0, (m - rank) * p))
        adjusted[i] = running
    return adjusted


def runs_to_tell(programs, alpha):
    """The fewest runs a side with which the exact test's most extreme result
    passes Holm's first, strictest level (alpha over the programs)."""
    k = MIN_RUNS_FOR_TEST
    while smallest_p(k, k) > alpha / programs:
        k += 1
    return k


def rank_correlation(xs, ys):
    """Spearman's rho and its two-sided p-value."""
    if len(set(xs)) < 2 or len(set(ys)) < 2:
        return 0.0, 1.0
    result = _scipy_stats().spearmanr(xs, ys)
    return float(result.correlation), float(result.pvalue)
