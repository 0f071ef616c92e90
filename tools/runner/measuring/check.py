"""Decides whether one run's output is a valid measurement."""

import math
import re

from ..analysis.fairness import PHILOSOPHER_LINE
from ..stop import signal_name
from .execute import MAX_REPORT, MAX_STDERR, MAX_STDOUT

_TIME = re.compile(r"^ time = (-?[0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?)$")


# A printed time must fit the run's wall time as the runner measured it, which
# also holds the program's start before its first clock read and its exit
# after its time line: 18-25 ms natively here, 62-93 ms for a Windows program
# under Wine (its server already running). It may exceed the wall time only by
# clock granularity. It may fall short of it by a few times what a program of
# the build that does nothing takes to start and exit, measured when the
# comparison begins (on this machine, under its load then), and never by less
# than a floor, nor by more than the platform's bound: the larger of a time
# and a share of the wall time, which is also all that a run whose start was
# not measured (an imported one, a journal read back) gets.
SHORTFALL = {False: (0.25, 0.10), True: (0.5, 0.10)}   # by whether the program is a Windows one
START_AND_EXIT_TIMES = 5   # what a run's start and exit may take, in times the measured one
START_AND_EXIT_FLOOR = {False: 0.05, True: 0.15}
EXCESS_SECONDS = 0.05
# Where the lines' arrivals are seen, the first philosopher's starting line
# comes after the program's first clock read and its time line after the
# second, so the printed time is at least the span between them, less the
# terminal's delivery (printed less span: 0.2-0.7 ms here).
SPAN_SLACK = (0.02, 0.01)


def allowance(measured, windows=False):
    """How far a printed time may fall short of its run, given what a program
    of the build that does nothing took to start and exit (seconds)."""
    return max(START_AND_EXIT_FLOOR[windows], START_AND_EXIT_TIMES * measured)


def plausible_time(printed, wall, windows=False, start_and_exit=None, allowed=None):
    """None when a printed time can be true of a run that took `wall`
    seconds, else why not; start_and_exit: what the build says its
    programs' start and exit take, in place of the platform's time;
    allowed, where the build says nothing: the shortfall allowance() gave
    from its measured start and exit."""
    if not math.isfinite(printed) or printed <= 0:
        return f"printed time {printed:g} s is not a positive number"
    if printed > wall + EXCESS_SECONDS:
        return f"printed {printed:g} s, but the run took {wall:.3f} s"
    seconds, share = SHORTFALL[windows]
    short = max(start_and_exit if start_and_exit is not None else seconds, share * wall)
    if start_and_exit is None and allowed is not None:
        short = min(short, allowed)
    if printed < wall - short:
        return f"printed {printed:g} s, far less than the {wall:.3f} s the run took"
    return None


def _span_fits(printed, arrivals, text_stream):
    """None when the printed time covers the span from the first starting
    line to the time line, as they arrived, else why not."""
    if not arrivals:
        return None
    ends = "\r" if text_stream else ""
    first = next((at for at, line in arrivals if PHILOSOPHER_LINE.match(line.rstrip(ends))), None)
    last = next((at for at, line in reversed(arrivals) if _TIME.match(line.rstrip(ends))), None)
    if first is None or last is None:
        return None
    span = last - first
    if printed < span - max(SPAN_SLACK[0], SPAN_SLACK[1] * span):
        return f"printed {printed:g} s, but its lines took {span:.3f} s to come"
    return None


def check_run(outcome, philosopher_count, text_stream=False, start_and_exit=None, allowed=None):
    """(printed seconds, None) for a valid run, else (None, reason).
    text_stream: the program writes through a Windows text stream, which
    ends every line with CR LF; start_and_exit and allowed as
    plausible_time's."""
    if outcome.flooded:
        limit = {"standard output": MAX_STDOUT, "standard error": MAX_STDERR,
                 "its launcher's report": MAX_REPORT}[outcome.flooded]
        return None, f"wrote more than {limit / 1024:g} KiB to {outcome.flooded}"
    if outcome.report_problem:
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
        m = PHILOSOPHER_LINE.match(line)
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
    why = (plausible_time(printed, outcome.wall_seconds, windows=text_stream, start_and_exit=start_and_exit,
                          allowed=allowed)
           or _span_fits(printed, outcome.line_arrivals, text_stream))
    if why:
        return None, why
    return printed, None
