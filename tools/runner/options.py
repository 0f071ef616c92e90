"""The options of a measuring command (compare, scale), their defaults, and
their record in a result folder's plan.json, from which --resume goes on
with the options a comparison began with."""

import dataclasses
import math
from dataclasses import dataclass, field

from . import RunnerError
from .programs.builds import DEFAULT
from .programs.kinds import KIND_NAME

# A plan's record of its options changes shape only with a new version here,
# and every older shape is upgraded explicitly (upgrade, below).
VERSION = 3
# What an adaptive comparison runs for (--until).
MEDIANS, EFFECTS = "medians", "effects"
UNTIL = (MEDIANS, EFFECTS)
# Passes made in any case before an adaptive comparison may stop: enough for
# an interval of the median, and for diff to tell a change across every program.
MIN_PASSES = 8
# Passes before --until effects may stop: the fewest that give an effect an interval.
SETTLING_FLOOR = 3
# Within this share either way of 1 an effect is too small to matter: the
# same (--margin).
MARGIN = 0.05
# The commands that measure, and take these options.
MEASURING = ("compare", "scale")


@dataclass
class Options:
    command: str = "compare"            # compare or scale
    only: list = field(default_factory=list)
    runs: int = None                    # exactly this many passes; None: until precise, within the budget
    budget: float = 15 * 60.0           # seconds of runs when runs is None
    warmup: int = 0
    timeout: float = 600.0              # seconds before a run and all it started are killed
    out: str = None
    arch: str = DEFAULT.arch
    bin: str = None
    no_build: bool = False
    resume: str = None
    with_references: bool = False      # every reference kind's programs too
    kinds: list = field(default_factory=list)  # these reference kinds' programs too
    quiet_below: float = 0.10           # other work's share of a run's processors that spoils it
    wait_limit: float = 30.0            # seconds a run waits for quiet at most
    as_it_comes: bool = False
    beside_others: bool = False
    # compare only
    cpus: str = None
    baseline: str = None
    fairness: bool = True               # standard output on a terminal, each philosopher's lines timed
    list: bool = False
    import_source: str = None
    until: str = MEDIANS                # what an adaptive comparison runs for: precise medians, or settled effects
    margin: float = MARGIN              # an effect within this share either way of 1 is the same
    # scale only
    cpus_steps: str = "default"
    # with --resume: runs added to the comparison, complete or not
    more_budget: float = None           # a further budget, on top of what its runs took
    more_runs: int = None               # runs of each up to this many

    @classmethod
    def of(cls, namespace):
        """The options of a parsed command line (the fields its command has)."""
        return cls(**{f.name: getattr(namespace, f.name) for f in dataclasses.fields(cls)
                      if hasattr(namespace, f.name)})

    def to_plan(self):
        """The record plan.json keeps: what a resume goes on with."""
        record = dataclasses.asdict(self)
        for transient in ("resume", "list", "import_source", "more_budget", "more_runs"):
            del record[transient]
        return {"version": VERSION, **record}

    @classmethod
    def from_plan(cls, record, where):
        """The options a plan was begun with, its older shapes upgraded;
        a value of the wrong type is refused in one line naming the plan."""
        if not isinstance(record, dict):
            raise RunnerError(f"{where} is damaged: its options are not a record")
        version = record.get("version", 1)
        if not _whole(1)(version):
            raise RunnerError(f"{where} is damaged: its version is {_shown(version)}")
        if version > VERSION:
            raise RunnerError(f"{where} was made by a newer runner (its version {version}, this one reads up to "
                              f"{VERSION}); resume it with that runner, or start a new comparison")
        record = upgrade(record)
        options = cls()
        for f in dataclasses.fields(cls):
            if f.name not in record:
                continue
            value = record[f.name]
            if not _fits(value, f):
                raise RunnerError(f"{where} is damaged: its option {f.name} is {_shown(value)}")
            setattr(options, f.name, value)
        return options


def _shown(value, most=80):
    """A damaged value as a line can hold it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= most else text[:most] + f"... ({len(text)} characters)"


def _whole(least):
    return lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= least


def _positive(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and v > 0


# What each option may hold; a text or nothing where not named.
_VALID = {
    "only": lambda v: isinstance(v, list) and all(isinstance(g, str) for g in v),
    "runs": lambda v: v is None or _whole(1)(v),
    "warmup": _whole(0),
    "budget": _positive, "timeout": _positive, "wait_limit": _positive,
    "quiet_below": lambda v: _positive(v) and v < 1,
    "margin": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and 0 <= v < 1,
    "until": lambda v: v in UNTIL,
    "kinds": lambda v: isinstance(v, list) and all(isinstance(k, str) and KIND_NAME.fullmatch(k) for k in v),
    **{name: lambda v: isinstance(v, bool)
       for name in ("no_build", "with_references", "as_it_comes", "beside_others", "fairness", "list")},
}


def _fits(value, f):
    return fits(f.name, value)


def fits(name, value):
    """Whether an option's value is one it may hold (a text or nothing where not named)."""
    return _VALID.get(name, lambda v: v is None or isinstance(v, str))(value)


def upgrade(record):
    """An older plan's options in today's shape.

    Version 1 (no "version" field) kept the command line's namespace as it
    was; before the runner waited for quiet it had no quiet_below, wait_limit
    or as_it_comes, and such a comparison goes on as it began, measuring as
    the runs come. Before version 3 the build had one reference kind, asked
    for as with_std: that is the kind std by name, so that a resume selects
    the programs it planned, whatever references the build has since."""
    record = dict(record)
    version = record.pop("version", 1)
    if version == 1 and "as_it_comes" not in record:
        record["as_it_comes"] = True
    if version < 3 and "with_std" in record:
        asked = record.pop("with_std")
        if asked is True:
            record["kinds"] = ["std"]
        elif asked is not False:
            record["with_references"] = asked  # refused as damaged, under today's name
    return record


DEFAULTS = Options()
