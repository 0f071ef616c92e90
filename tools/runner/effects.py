"""What each setting does: the time per meal with one setting changed and the
other three held fixed, over every pair of programs that differ so."""

from dataclasses import dataclass

from .stats import geometric_mean_ci, verdict

# (name, setting index in Deliverable.settings, value, compared against)
COMPARISONS = (
    ("padding vs none", 3, 8000, 0),
    ("yield vs none", 1, True, False),
    ("16 vs 5 philosophers", 2, 16, 5),
    ("32 vs 5 philosophers", 2, 32, 5),
    ("bts vs count", 0, "bts", "count"),
    ("cs vs count", 0, "cs", "count"),
    ("cs vs bts", 0, "cs", "bts"),
    # The standard library's mutex against each kind, when the references ran.
    ("std vs count", 0, "std", "count"),
    ("std vs bts", 0, "std", "bts"),
    ("std vs cs", 0, "std", "cs"),
    # The same program built for 32-bit and for 64-bit x86, when both ran.
    ("32-bit vs 64-bit", 4, "i686", "x86_64"),
)
# Comparisons made only when their first value ran (the references), or only
# when both of their values did (the two builds).
OPTIONAL = ("std",)
BOTH_NEEDED = ("i686",)


@dataclass
class Effect:
    name: str
    ratio: float = None       # geometric mean of the pair ratios
    ci_low: float = None
    ci_high: float = None
    pairs: int = 0
    faster_pairs: int = 0     # pairs in which the first value took less time per meal
    slower_pairs: int = 0
    smallest: float = None    # the smallest and largest pair ratio
    largest: float = None

    @property
    def verdict(self):
        if not self.pairs:
            return "not measured"
        return verdict(self.ci_low, self.ci_high)


def effects(per_meal_by_settings):
    """per_meal_by_settings: (the four settings, the build) -> median ns per
    meal. One Effect per comparison, in the order above."""
    found = []
    def ran(index, value):
        return any(settings[index:index + 1] == (value,) for settings in per_meal_by_settings)

    for name, index, value, against in COMPARISONS:
        if value in OPTIONAL and not ran(index, value):
            continue
        if value in BOTH_NEEDED and not (ran(index, value) and ran(index, against)):
            continue
        ratios = []
        for settings, per_meal in per_meal_by_settings.items():
            if settings[index] != value:
                continue
            other = settings[:index] + (against,) + settings[index + 1:]
            if per_meal_by_settings.get(other):
                ratios.append(per_meal / per_meal_by_settings[other])
        effect = Effect(name, pairs=len(ratios))
        if ratios:
            effect.ratio, effect.ci_low, effect.ci_high = geometric_mean_ci(ratios)
            effect.faster_pairs = sum(r < 1 for r in ratios)
            effect.slower_pairs = sum(r > 1 for r in ratios)
            effect.smallest, effect.largest = min(ratios), max(ratios)
        found.append(effect)
    return found
