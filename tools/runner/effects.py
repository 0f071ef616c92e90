"""What each setting does: the geometric mean of time ratios between its
values, the other three settings held fixed."""

from .stats import geometric_mean

# (label, setting index in Deliverable.settings, value, compared against)
COMPARISONS = (
    ("padding vs none", 3, 8000, 0),
    ("yield vs none", 1, True, False),
    ("16 vs 5 philosophers", 2, 16, 5),
    ("32 vs 5 philosophers", 2, 32, 5),
    ("bts vs count", 0, "bts", "count"),
    ("cs vs count", 0, "cs", "count"),
    ("cs vs bts", 0, "cs", "bts"),
)


def effects(medians_by_settings):
    """medians_by_settings: settings tuple -> median seconds.

    Returns rows (label, geometric mean ratio or None, number of pairs)."""
    rows = []
    for label, index, value, against in COMPARISONS:
        ratios = []
        for settings, seconds in medians_by_settings.items():
            if settings[index] != value:
                continue
            other = settings[:index] + (against,) + settings[index + 1:]
            if other in medians_by_settings and medians_by_settings[other] > 0:
                ratios.append(seconds / medians_by_settings[other])
        rows.append((label, geometric_mean(ratios), len(ratios)))
    return rows
