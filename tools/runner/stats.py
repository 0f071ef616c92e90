"""Small, honest statistics: medians, spread, geometric means, and a
Mann-Whitney U test that says when it cannot tell."""

import math
from functools import lru_cache


def median(values):
    v = sorted(values)
    n = len(v)
    if n == 0:
        raise ValueError("median of nothing")
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def mean(values):
    return sum(values) / len(values)


def stddev(values):
    if len(values) < 2:
        return 0.0
    m = mean(values)
    return math.sqrt(sum((x - m) ** 2 for x in values) / (len(values) - 1))


def spread(values):
    """(max - min) / median: how far apart the runs of one deliverable lie."""
    m = median(values)
    return (max(values) - min(values)) / m if m else 0.0


def geometric_mean(ratios):
    ratios = [r for r in ratios if r > 0]
    if not ratios:
        return None
    return math.exp(sum(math.log(r) for r in ratios) / len(ratios))


@lru_cache(maxsize=None)
def _u_counts(n1, n2):
    """How many orderings give each U, for samples of n1 and n2 without ties."""
    if n1 == 0 or n2 == 0:
        return (1,)
    a = _u_counts(n1 - 1, n2)             # largest value from the first sample: adds n2
    b = _u_counts(n1, n2 - 1)
    size = n1 * n2 + 1
    counts = [0] * size
    for u, c in enumerate(a):
        counts[u + n2] += c
    for u, c in enumerate(b):
        counts[u] += c
    return tuple(counts)


MIN_RUNS_FOR_TEST = 4  # with 3 a side no difference can reach p < 0.05


def mann_whitney_p(xs, ys):
    """Two-sided p-value that xs and ys come from one distribution, or None
    when either side has too few runs to tell."""
    n1, n2 = len(xs), len(ys)
    if n1 < MIN_RUNS_FOR_TEST or n2 < MIN_RUNS_FOR_TEST:
        return None
    u = 0.0
    for x in xs:
        for y in ys:
            u += 1.0 if x > y else 0.5 if x == y else 0.0
    u_small = min(u, n1 * n2 - u)
    if n1 + n2 <= 24:
        counts = _u_counts(n1, n2)
        total = sum(counts)
        tail = sum(c for k, c in enumerate(counts) if k <= math.floor(u_small + 1e-9))
        return min(1.0, 2 * tail / total)
    mu = n1 * n2 / 2
    sigma = math.sqrt(n1 * n2 * (n1 + n2 + 1) / 12)
    z = (u_small - mu + 0.5) / sigma
    return min(1.0, math.erfc(-z / math.sqrt(2)))
