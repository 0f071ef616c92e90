"""Decides whether one run's output is a valid measurement."""

import math
import re

from .execute import MAX_REPORT, MAX_STDERR, MAX_STDOUT
from .stop import signal_name

_PHILOSOPHER = re.compile(r"^Thread ([1-9][0-9]*) (starting|ending)$")
_TIME = re.compile(r"^ time = (-?[0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?)$")


# A printed time must fit the run's wall time as the runner measured it, which
# also holds the program's start, its destruction of the table and its exit:
# a few milliseconds on a real run. It may exceed the wall time only by clock
# granularity, and fall short of it by at most this much:
SHORTFALL_SECONDS = 0.5
SHORTFALL_SHARE = 0.25   # or this share of the wall time, if that is more
EXCESS_SECONDS = 0.05


def plausible_time(printed, wall):
    """None when a printed time can be true of a run that took `wall`
    seconds, else why not."""
    if not math.isfinite(printed) or printed <= 0:
        return f"printed time {printed:g} s is not a positive number"
    if printed > wall + EXCESS_SECONDS:
        return f"printed {printed:g} s, but the run took {wall:.3f} s"
    if printed < wall - max(SHORTFALL_SECONDS, SHORTFALL_SHARE * wall):
        return f"printed {printed:g} s, far less than the {wall:.3f} s the run took"
    return None


def check_run(outcome, philosopher_count, text_stream=False):
    """(printed seconds, None) for a valid run, else (None, reason).
    text_stream: the program writes through a Windows text stream, which
    ends every line with CR LF."""
    if outcome.flooded:
        limit = {"standard output": MAX_STDOUT, "standard error": MAX_STDERR,
                 "its launcher's report": MAX_REPORT}[outcome.flooded]
        return None, f"wrote more than {limit / 1024:g} KiB to {outcome.flooded}"
    if getattr(outcome, "report_problem", None):
        return None, outcome.report_problem
    if outcome.timed_out:
        return None, f"timed out after {outcome.timeout:g} s"
    if outcome.left_behind:
        return None, "left a process running after it ended"
    if outcome.signal:
        return None, f"exit by signal {signal_name(outcome.signal)}"
    if outcome.exit_code != 0:
        return None, f"exit status {outcome.exit_code}"
    if outcome.stderr:
        first = outcome.stderr.strip().splitlines()[0] if outcome.stderr.strip() else "blank output"
        return None, f"wrote to standard error: {first[:80]}"
    text = outcome.stdout
    if text_stream:
        text = text.replace("\r\n", "\n")
    if text and not text.endswith("\n"):
        return None, "last line cut off"
    lines = text.splitlines()
    expected = 2 * philosopher_count + 1
    if len(lines) != expected:
        return None, f"{len(lines)} lines, expected {expected}"
    seen = {}
    for index, line in enumerate(lines[:-1]):
        m = _PHILOSOPHER.match(line)
        if not m:
            return None, f"line {index + 1} malformed: {line[:60]!r}"
        number, event = int(m.group(1)), m.group(2)
        if number > philosopher_count:
            return None, f"philosopher {number} of {philosopher_count}"
        if (number, event) in seen:
            return None, f"line {line!r} twice"
        seen[(number, event)] = index
    for n in range(1, philosopher_count + 1):
        if (n, "starting") not in seen or (n, "ending") not in seen:
            return None, f"philosopher {n} is missing a line"
        if seen[(n, "starting")] > seen[(n, "ending")]:
            return None, f"philosopher {n} ended before it started"
    m = _TIME.match(lines[-1])
    if not m:
        return None, f"last line is not the time line: {lines[-1][:60]!r}"
    printed = float(m.group(1))
    why = plausible_time(printed, outcome.wall_seconds)
    if why:
        return None, why
    return printed, None
