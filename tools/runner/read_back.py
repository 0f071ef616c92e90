"""Figures read back from a folder are checked as they were when measured:
a folder may be damaged, or made by someone else, and a figure that no run
can have must stop the reading, not reach a table."""

import math

from .terminal import visible

# What a run can take, and what a program can be: far beyond any real one,
# short of what would overflow a sum or a product of them.
MAX_SECONDS = 1e6
MAX_COUNT = 10 ** 15
MAX_PHILOSOPHERS = 4096
MAX_MEALS = 10 ** 12
MIN_SECONDS = 1e-6   # the resolution of the clock the programs time themselves on
MAX_RUNS = 10000     # of one program in one comparison
MAX_PROGRAMS = 1000


class Bad(ValueError):
    """A value no run or program can have; its text names it."""


def number(value, name, low=0.0, high=MAX_SECONDS, kind=float, optional=True, above=False):
    """value (text, or a number from JSON) as kind, within [low, high] (or
    (low, high] with above); None for an empty one when optional."""
    if value in ("", None):
        if optional:
            return None
        raise Bad(f"{name} is missing")
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise Bad(f"{name} is {type(value).__name__}, not a number")
    if isinstance(value, str) and len(value) > 40:
        raise Bad(f"{name} is {len(value)} characters long, not a number")
    if kind is int and (isinstance(value, int) or (isinstance(value, str) and value.strip().lstrip("-").isdigit())):
        parsed = int(value)  # exactly: a count of 100 ns ticks is past a float's 53 bits
    else:
        try:
            parsed = float(value)
        except (ValueError, OverflowError):
            raise Bad(f"{name} {str(value)[:40]!r} is not a number") from None
        if not math.isfinite(parsed):
            raise Bad(f"{name} is {parsed}, not a finite number")
        if kind is int:
            if parsed != int(parsed):
                raise Bad(f"{name} {value!r} is not a whole number")
            parsed = int(parsed)
    shown = "d" if kind is int else "g"
    if parsed < low or parsed > high or (above and parsed == low):
        raise Bad(f"{name} {parsed:{shown}} is outside what a run can have "
                  f"({'above' if above else 'from'} {low:{shown}} to {high:{shown}})")
    return parsed


def seconds(value, name, optional=True):
    """A duration of a run: positive, finite, no shorter than the clock can tell."""
    return number(value, name, low=MIN_SECONDS, optional=optional)


def share(value, name):
    return number(value, name, high=1.0)


def count(value, name, low=0, high=MAX_COUNT, optional=True):
    return number(value, name, low=low, high=high, kind=int, optional=optional)


def header(value, depth=1):
    """A header read back: text, numbers and flags (and, one level down,
    records of them) only, its text with control characters shown, not
    obeyed."""
    if not isinstance(value, dict):
        return {}
    kept = {}
    for k, v in list(value.items())[:500]:
        if not isinstance(k, str):
            continue
        if isinstance(v, str):
            kept[k] = visible(v[:2000], one_line=True)
        elif v is None or isinstance(v, bool) or (isinstance(v, (int, float)) and math.isfinite(v)):
            kept[k] = v
        elif isinstance(v, dict) and depth > 0:
            kept[k] = header(v, depth - 1)
    return kept


def text(value, name, limit=200):
    """A text read back (a name, a reason): one line, whatever the file held,
    a line end in it shown as \\x0a as every control character is."""
    if not isinstance(value, str):
        raise Bad(f"{name} is {type(value).__name__}, not text")
    if len(value) > limit:
        raise Bad(f"{name} is {len(value)} characters long")
    return visible(value, one_line=True)
