"""What an option's value may be: each of these takes the text given and
returns the value, or says in a few words what is wrong with it."""

import argparse
import math
import os
import re

from . import RunnerError
from .programs.kinds import KIND_NAME
from .units import cpu_ranges


def _whole(text, least):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes a whole number, not {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be at least {least}, not {value}")
    return value


def positive_int(text):
    return _whole(text, 1)


def count_int(text):
    return _whole(text, 0)


def _share(text, example, zero):
    """'10' or '10%' -> 0.10, below 100%, and above 0% unless zero may be."""
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes a percentage like {example} or {example}%, not {text!r}") from None
    if not (0 <= value if zero else 0 < value) or not value < 100:
        raise argparse.ArgumentTypeError(f"must be {'at least' if zero else 'more than'} 0% and less than 100%, "
                                         f"not {text}")
    return value / 100


def percentage(text):
    """'10' or '10%' -> 0.10."""
    return _share(text, 10, zero=False)


def margin(text):
    """'5' or '5%' -> 0.05; 0 is no margin."""
    return _share(text, 5, zero=True)


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes seconds, not {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds, not {text}")
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds, not {text}")
    return value


_DURATION = re.compile(r"^\s*(-?\d+(?:\.\d+)?)\s*([smh]?)\s*$")


def duration(text):
    """'90s', '15m', '1.5h' -> seconds; a number needs its unit."""
    m = _DURATION.match(text)
    if not m:
        raise argparse.ArgumentTypeError(f"takes a duration like 15m, 900s or 1h, not {text!r}")
    # A duration of no time is refused before its unit is asked for: "0s, 0m or 0h" would all be refused too.
    if float(m.group(1)) <= 0:
        raise argparse.ArgumentTypeError(f"must be more than no time, not {text!r}")
    if not m.group(2):
        raise argparse.ArgumentTypeError(f"takes a duration with its unit: {m.group(1)}s, {m.group(1)}m or "
                                         f"{m.group(1)}h, not {text!r}")
    return float(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)]


def parse_cpus(text):
    """'0-1,4' -> {0, 1, 4}, limited to the processors this process may use."""
    cpus = set()
    try:
        for part in text.split(","):
            lo, _, hi = part.strip().partition("-")
            lo, hi = int(lo), int(hi or lo)
            if lo < 0 or hi < lo:
                raise ValueError
            if cpus & set(range(lo, hi + 1)):
                twice = min(cpus & set(range(lo, hi + 1)))
                raise RunnerError(f"--cpus names processor {twice} twice ({text}); give each processor once")
            cpus.update(range(lo, hi + 1))
    except ValueError:
        raise RunnerError(f"--cpus takes a list like 0-1 or 0,2,4, not {text!r}") from None
    allowed = os.sched_getaffinity(0)
    if not cpus <= allowed:
        extra = ",".join(str(c) for c in sorted(cpus - allowed))
        raise RunnerError(f"--cpus names processors {extra} that this process may not run on "
                          f"(it may use {cpu_ranges(allowed)})")
    return cpus


def kind_names(text):
    """'ticket,mcs' -> ['ticket', 'mcs']: lock kinds' names, each once."""
    names = [n.strip() for n in text.split(",")]
    bad = [n for n in names if not KIND_NAME.fullmatch(n)]
    if bad:
        raise argparse.ArgumentTypeError(f"takes lock kinds' names separated by commas, e.g. ticket,mcs, "
                                         f"not {text!r}")
    return list(dict.fromkeys(names))
