"""Folders into setups, for `across`: what makes two folders the same
setup and how each is named, the lock kinds in one order that keeps every
folder's own, the folders of one setup taken together as one comparison's
runs, and the Across of each effect they share (pooling.py)."""

from .. import RunnerError
from ..programs.kinds import from_manifest
from ..programs.settings import values_of
from .effects import comparisons, effects
from .pooling import across, setup_effect

# What makes two folders the same setup, and how a setup is named by what differs.
SETUP_FIELDS = (("machine", "machine"), ("processors", "processors"), ("arch", "build"), ("platform", "platform"))


def table_order(orders):
    """The kinds of several folders in one order that keeps each folder's own
    (its build's table order), so that an effect is named and turned the same
    way whatever the order the folders are given in; where two folders' orders
    disagree, the kind seen first goes first."""
    seen = []
    for order in orders:
        seen += [k for k in order if k not in seen]
    before = {k: set() for k in seen}   # kind -> the kinds some folder lists before it
    for order in orders:
        for i, k in enumerate(order):
            before[k].update(order[:i])
    placed = []
    while len(placed) < len(seen):
        left = [k for k in seen if k not in placed]
        ready = [k for k in left if before[k] <= set(placed)]
        placed.append((ready or left)[0])
    return placed


def taken_together(timed_of_folders):
    """settings -> {pass: ns per meal} of several folders' runs as one
    comparison's: each folder's passes kept apart (folder, pass); one
    folder's as they are, so that its effects are its own comparison's."""
    if len(timed_of_folders) == 1:
        return timed_of_folders[0]
    together = {}
    for n, timed in enumerate(timed_of_folders):
        for settings, by_pass in timed.items():
            together.setdefault(settings, {}).update({(n, p): v for p, v in by_pass.items()})
    return together


def common_margin(folders):
    margins = sorted({f.margin for f in folders})
    if len(margins) > 1:
        raise RunnerError("the folders were judged with different margins ("
                          + ", ".join(f"{100 * m:g}%" for m in margins)
                          + "); across judges every setup by one: give folders of one margin")
    return margins[0]


def analyse(folders):
    """(setups, setup names, Across per effect, effects only some folders
    have); folders: each with .setup, .kinds, .timed, .margin and .named."""
    setups = []
    for f in folders:
        if f.setup not in setups:
            setups.append(f.setup)
    names = setup_names(setups)
    margin = common_margin(folders)
    kinds = list(from_manifest((name, role, "") for name, role in table_order([f.kinds for f in folders])).values())
    # The settings' values of every folder's programs, so that each folder names its effects alike.
    values = values_of(k for f in folders for k in f.timed)
    own = [{e.name: e for e in effects(f.timed, kinds, margin, values=values) if e.pairs} for f in folders]
    together = [{e.name: e for e in effects(taken_together([f.timed for f in folders if f.setup == s]), kinds, margin,
                                            values=values) if e.pairs} for s in setups]
    found, partial_effects, having_counts = [], [], {}
    # An effect compare named in none of the folders is not across's to name either.
    named = None if any(f.named is None for f in folders) else frozenset().union(*(f.named for f in folders))
    for name in [c.name for c in comparisons(kinds, values) if any(c.name in mine for mine in own)
                 and (named is None or c.name in named)]:
        having = sum(name in mine for mine in own)
        having_counts[name] = having
        if having < len(folders):
            partial_effects.append((name, having, len(folders)))
        rows = []
        for i, setup in enumerate(setups):
            repeats = [mine[name] for f, mine in zip(folders, own) if f.setup == setup and name in mine]
            if repeats and name in together[i]:
                rows.append(setup_effect(i, together[i][name], repeats))
        found.append(across(name, rows, margin))
    if not found:
        raise RunnerError("the folders share no effect: each needs programs that differ in one setting")
    if len(folders) > 1 and max(having_counts.values()) < 2:
        raise RunnerError("the folders share no effect: none is measured in two of them")
    return setups, names, found, partial_effects


def setup_names(setups):
    """Each setup named by the fields in which the setups differ."""
    differing = [i for i in range(len(SETUP_FIELDS)) if len({s[i] for s in setups}) > 1]
    names = []
    for s in setups:
        parts = [f"{SETUP_FIELDS[i][1]} {s[i]}" for i in differing]
        names.append(", ".join(parts) if parts else "one setup")
    return names
