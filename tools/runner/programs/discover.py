"""Finds the deliverables and their settings in a build's manifest."""

import dataclasses
import fnmatch
import os
import re
from dataclasses import dataclass

from .. import RunnerError, read_back
from ..files.folders import pinned
from ..files.reading import read_text
from ..terminal import visible
from .builds import ARCHES, BY_ARCH, program_label
from .kinds import EXTRA, KIND_NAME, REFERENCE, ROLES, LockKind, from_manifest
from .settings import Values, values_of

MANIFEST = "deliverables.tsv"
# A build lists 35 programs and the references, a build with kinds of a
# user's own some more.
MAX_PROGRAMS = 1000
MAX_MANIFEST = 1024 * 1024
_NAME = re.compile(r"^forkbench[a-z0-9_]*$")
# The manifest's yield values (deliverables.cmake's), without and with.
YIELD_VALUES = ("off", "on")
MAX_START_AND_EXIT = 2.0   # seconds a build may claim its programs' start and exit take


@dataclass(frozen=True)
class Deliverable:
    name: str
    lock_kind: str
    yield_between_attempts: bool
    philosopher_count: int
    chopstick_padding: int
    path: str
    meal_count: int = 9999999
    arch: str = ARCHES[0]
    kind: LockKind = None  # the lock kind's row of the build's table
    # What the program's start and exit may take beyond its printed time, where
    # its build says (programs that start slowly, as scripts); else the platform's.
    start_and_exit: float = None
    values: Values = None  # the values of every setting its build has, from the manifest

    def __post_init__(self):
        if self.kind is None:
            object.__setattr__(self, "kind", LockKind(self.lock_kind))

    @property
    def label(self):
        return program_label(self.name, self.arch)

    @property
    def settings(self):
        return (self.lock_kind, self.yield_between_attempts, self.philosopher_count, self.chopstick_padding)

    @property
    def settings_and_arch(self):
        """What the effects compare: the four settings and the build."""
        return self.settings + (self.arch,)

    @property
    def reference(self):
        return self.kind.reference

    def ns_per_meal(self, seconds):
        """A time of the whole program as nanoseconds a meal, every philosopher's meals counted."""
        meals = self.philosopher_count * self.meal_count
        return None if seconds is None or not meals else seconds / meals * 1e9

    def list_line(self, kind_width=8):
        return "{:<{w}} {:<6} {:>3} philosophers  {:<10}{}".format(
            self.lock_kind, "yield" if self.yield_between_attempts else "-", self.philosopher_count,
            "padded" if self.chopstick_padding else "no padding",
            {REFERENCE: "  (reference)", EXTRA: f"  (your kind: {self.kind.label})"}.get(self.kind.role, ""),
            w=kind_width).rstrip()


def sort_key(d):
    """The build's table of kinds, then yield, philosophers, padding, build."""
    return (d.kind.rank, d.lock_kind, d.yield_between_attempts, d.philosopher_count, -d.chopstick_padding,
            ARCHES.index(d.arch))


def discover(bin_dir, arch=ARCHES[0]):
    """Every deliverable listed in bin_dir's manifest, grouped by lock kind,
    built or not (the caller checks the ones it runs).

    Only programs that lie in bin_dir itself are accepted, so that nothing
    outside the build folder is ever started."""
    manifest = os.path.join(bin_dir, MANIFEST)
    if not os.path.isfile(manifest):
        raise RunnerError(f"no build found in {bin_dir}; run './forkbench build'")
    # A pinned folder is reached through its descriptor, which resolving it
    # by path again would give up; a program there may be no link at all.
    real_dir = bin_dir if pinned(bin_dir) else os.path.realpath(bin_dir)
    lines = read_text(manifest, MAX_MANIFEST).splitlines()
    header = lines[0].split("\t") if lines else []
    # Its kinds and labels are drawn on the charts too, whose glyphs no writer's boundary sees.
    rows = [dict(zip(header, visible(line).split("\t"))) for line in lines[1:MAX_PROGRAMS + 2]]
    if len(lines) > MAX_PROGRAMS + 1:
        raise RunnerError(f"{manifest} lists more than {MAX_PROGRAMS} programs; it is no forkbench build's")
    if "lock_role" not in header:
        raise RunnerError(f"{manifest} is from an older build (no lock_role column); "
                          "rebuild with './forkbench build'")
    for row in rows:
        name = row.get("name", "")
        if not _NAME.match(name):
            raise RunnerError(f"{manifest} lists an unexpected name {name!r}; rebuild with './forkbench build'")
        if row.get("lock_role") not in ROLES:
            raise RunnerError(f"{manifest} is damaged at {name} (role {row.get('lock_role')!r}); "
                              "rebuild with './forkbench build'")
        if not KIND_NAME.fullmatch(row.get("lock_kind", "")):
            raise RunnerError(f"{manifest} is damaged at {name} (lock kind {row.get('lock_kind')!r}); "
                              "rebuild with './forkbench build'")
        if row.get("yield_between_attempts") not in YIELD_VALUES:
            raise RunnerError(f"{manifest} is damaged at {name} (yield {row.get('yield_between_attempts')!r}, "
                              f"not {' or '.join(YIELD_VALUES)}); rebuild with './forkbench build'")
    kinds = from_manifest((row.get("lock_kind", ""), row["lock_role"], row.get("lock_label", "")) for row in rows)
    suffix = BY_ARCH[arch].suffix if arch in BY_ARCH else ""
    found = []
    for row in rows:
        name = row["name"]
        path = os.path.join(real_dir, name + suffix)
        if os.path.islink(path) if pinned(bin_dir) else os.path.dirname(os.path.realpath(path)) != real_dir:
            raise RunnerError(f"{path} points outside the build folder; rebuild with './forkbench build'")
        try:
            found.append(Deliverable(
                name, row["lock_kind"], row["yield_between_attempts"] == YIELD_VALUES[1],
                read_back.count(row["philosopher_count"], "philosopher_count", low=1, high=read_back.MAX_PHILOSOPHERS,
                             optional=False),
                read_back.count(row["chopstick_padding"], "chopstick_padding", high=1 << 20, optional=False), path,
                read_back.count(row.get("meal_count") or 9999999, "meal_count", low=1, high=read_back.MAX_MEALS), arch,
                kinds[row["lock_kind"]],
                read_back.number(row.get("start_and_exit_seconds"), "start_and_exit_seconds",
                              high=MAX_START_AND_EXIT)))
        except (KeyError, ValueError) as e:
            why = f" ({e})" if isinstance(e, read_back.Bad) else ""
            raise RunnerError(f"{manifest} is damaged at {name}{why}; rebuild with './forkbench build'") from None
    if not found:
        raise RunnerError(f"{manifest} lists no deliverables; run './forkbench build'")
    table = values_of(d.settings for d in found)
    return sorted((dataclasses.replace(d, values=table) for d in found), key=sort_key)


def select(deliverables, globs, with_references=False, kinds=()):
    """The deliverables matching any glob (all when there is none); the
    reference programs only when asked for: all of them, or those of the
    reference kinds named."""
    everything = list(deliverables)
    references = sorted({d.lock_kind for d in everything if d.reference})
    for name in kinds:
        if name not in references:
            known = {d.lock_kind for d in everything}
            why = "its programs run without it" if name in known else "this build has no such kind"
            raise RunnerError(f"--kinds {name}: {why}; the reference kinds are {', '.join(references) or 'none'}")
    deliverables = [d for d in everything if with_references or not d.reference or d.lock_kind in kinds]
    if not globs:
        return deliverables
    chosen = [d for d in deliverables if any(fnmatch.fnmatchcase(d.name, g) for g in globs)]
    for g in globs:
        if not any(fnmatch.fnmatchcase(d.name, g) for d in deliverables):
            theirs = sorted({d.lock_kind for d in everything if fnmatch.fnmatchcase(d.name, g)})
            if theirs:
                raise RunnerError(f"--only {g!r} matches only reference programs; add --kinds {','.join(theirs)} "
                                  "(or --with-references)")
            if "," in g:
                each = " ".join(f"--only {p.strip()!r}" for p in g.split(",") if p.strip())
                raise RunnerError(f"--only takes one name or pattern, not a list ({g!r}); repeat --only for each: "
                                  f"{each}")
            names = " ".join(d.name for d in deliverables)
            raise RunnerError(f"--only {g!r} matches no deliverable; valid names: {names}")
    return chosen
