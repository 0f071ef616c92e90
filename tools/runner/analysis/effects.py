"""What each setting does: the time per meal with one setting changed and the
other three held fixed, over every pair of programs that differ so."""

from dataclasses import dataclass

from ..programs.builds import build_comparisons
from .stats import geometric_mean_ci, verdict

from ..programs.kinds import comparisons as kind_comparisons

# (name, setting index in Deliverable.settings_and_arch, value, compared against)
SETTING_COMPARISONS = (
    ("padding vs none", 3, 8000, 0),
    ("yield vs none", 1, True, False),
    ("16 vs 5 philosophers", 2, 16, 5),
    ("32 vs 5 philosophers", 2, 32, 5),
)
# The same program in one build against another, when both ran.
BUILD_COMPARISONS = tuple((name, 4, arch, against) for name, arch, against in build_comparisons())
# When a comparison is made: always, when its first value ran, when both did.
ALWAYS, WHEN_RAN, WHEN_BOTH_RAN = "always", "when ran", "when both ran"


def comparisons(kinds):
    """(name, setting index, value, against, when) of every effect, in the
    order they are shown: the settings, the lock kinds (the table's), the build."""
    return ([c + (ALWAYS,) for c in SETTING_COMPARISONS]
            + [(name, 0, value, against, WHEN_RAN if needs_run else ALWAYS)
               for name, value, against, needs_run in kind_comparisons(kinds)]
            + [c + (WHEN_BOTH_RAN,) for c in BUILD_COMPARISONS])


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
    settled_after: int = None     # the pass after which more runs could no longer move it (settle.py)
    settled_minute: float = None  # minutes of runs to that pass's end
    unsettled: str = None         # what more runs could still do to it, when not settled

    @property
    def settling(self):
        """The effect's settling in words, or "" where it was not looked at."""
        if self.settled_after is not None:
            return f"settled after pass {self.settled_after}, at {self.settled_minute:.1f} min"
        return f"not settled: {self.unsettled}" if self.unsettled else ""

    @property
    def verdict(self):
        if not self.pairs:
            return "not measured"
        return verdict(self.ci_low, self.ci_high)


def pair_ratios(per_meal_by_settings, index, value, against):
    """{the settings of one side: its time per meal over the other side's}
    for every pair of programs that differ only in setting `index`, `value`
    against `against`."""
    found = {}
    for settings, per_meal in per_meal_by_settings.items():
        if settings[index] != value:
            continue
        other = settings[:index] + (against,) + settings[index + 1:]
        if per_meal_by_settings.get(other):
            found[settings] = per_meal / per_meal_by_settings[other]
    return found


def paired(per_meal_by_settings, kinds):
    """(name, [(settings, the other side's settings), ...]) for each effect
    that these programs can show, in the order of comparisons(): every pair
    that differs only in the effect's setting, both sides measured."""
    def ran(index, value):
        return any(settings[index:index + 1] == (value,) for settings in per_meal_by_settings)

    for name, index, value, against, when in comparisons(kinds):
        if when == WHEN_RAN and not ran(index, value):
            continue
        if when == WHEN_BOTH_RAN and not (ran(index, value) and ran(index, against)):
            continue
        pairs = []
        for settings in per_meal_by_settings:
            if settings[index] != value:
                continue
            other = settings[:index] + (against,) + settings[index + 1:]
            if per_meal_by_settings.get(other):
                pairs.append((settings, other))
        yield name, pairs


def effects(per_meal_by_settings, kinds):
    """per_meal_by_settings: (the four settings, the build) -> median ns per
    meal; kinds: the lock kinds of the build's table (LockKind). One Effect per
    comparison, in the order of comparisons()."""
    found = []
    for name, pairs in paired(per_meal_by_settings, kinds):
        ratios = [per_meal_by_settings[a] / per_meal_by_settings[b] for a, b in pairs]
        effect = Effect(name, pairs=len(ratios))
        if ratios:
            effect.ratio, effect.ci_low, effect.ci_high = geometric_mean_ci(ratios)
            effect.faster_pairs = sum(r < 1 for r in ratios)
            effect.slower_pairs = sum(r > 1 for r in ratios)
            effect.smallest, effect.largest = min(ratios), max(ratios)
        found.append(effect)
    return found
