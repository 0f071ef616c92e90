"""A program's settings as the build's manifest lists them: each axis a
program is built along (its lock kind, yielding, the philosophers, the
padding, and its build), its place in a program's settings, what it is to a
user, and the effects of the three settings besides the lock kind. Nothing
here names a setting's value: the build's lists (builds/deliverables.cmake)
reach the runner through its manifest, as the lock kinds do (kinds.py)."""

from dataclasses import dataclass

# What each setting is to a user: a choice of design (the lock kind, yielding,
# padding), the workload (the table's size, not a choice), or the build.
KIND, DESIGN, WORKLOAD, BUILD = "lock kind", "design", "workload", "build"


@dataclass(frozen=True)
class Axis:
    name: str
    index: int      # its place in a program's settings and build (Deliverable.settings_and_arch)
    group: str      # KIND, DESIGN, WORKLOAD or BUILD
    column: str     # the manifest's column, and the results' field
    sides: tuple = None   # a design setting's two sides in words: (set, not set)


LOCK_KIND = Axis("lock kind", 0, KIND, "lock_kind")
YIELD = Axis("yield", 1, DESIGN, "yield_between_attempts", ("yield", "no yield"))
PHILOSOPHERS = Axis("philosophers", 2, WORKLOAD, "philosopher_count")
PADDING = Axis("padding", 3, DESIGN, "chopstick_padding", ("padding", "no padding"))
ARCH = Axis("build", 4, BUILD, "arch")
AXES = (LOCK_KIND, YIELD, PHILOSOPHERS, PADDING, ARCH)


@dataclass(frozen=True)
class Values:
    """The values a build has of the settings besides the lock kind, in the manifest's order."""
    yields: tuple = ()
    counts: tuple = ()
    paddings: tuple = ()

    def __or__(self, other):
        """Both builds' values, this one's first."""
        return Values(*(mine + tuple(v for v in theirs if v not in mine)
                        for mine, theirs in ((self.yields, other.yields), (self.counts, other.counts),
                                             (self.paddings, other.paddings))))


def values_of(settings):
    """The Values these programs' settings (and build) hold, in their order."""
    found = ([], [], [])
    for s in settings:
        for seen, axis in zip(found, (YIELD, PHILOSOPHERS, PADDING)):
            if s[axis.index] not in seen:
                seen.append(s[axis.index])
    return Values(*(tuple(f) for f in found))


def setting_comparisons(values):
    """(name, axis, value, against) of each effect of a setting besides the
    lock kind that these values allow, in the order they are shown: each
    padding against none, yielding against not, each philosopher count
    against the fewest."""
    found = []
    padded = [p for p in values.paddings if p]
    if 0 in values.paddings:
        found += [("padding vs none" if len(padded) == 1 else f"padding {p} vs none", PADDING, p, 0) for p in padded]
    if True in values.yields and False in values.yields:
        found.append(("yield vs none", YIELD, True, False))
    if values.counts:
        fewest = min(values.counts)
        found += [(f"{n} vs {fewest} philosophers", PHILOSOPHERS, n, fewest)
                  for n in sorted(values.counts) if n != fewest]
    return found


def build_values(deliverables):
    """The Values of the builds these programs are of, as their manifests
    list them (a selection's are its builds' whole); a program whose build
    says none adds its own settings."""
    found = Values()
    for d in deliverables:
        found = found | (d.values if d.values is not None else values_of([d.settings]))
    return found
