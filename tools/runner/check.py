"""Decides whether one run's output is a valid measurement."""

import re
import signal

_PHILOSOPHER = re.compile(r"^Thread ([1-9][0-9]*) (starting|ending)$")
_TIME = re.compile(r"^ time = (-?[0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?)$")


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def check_run(outcome, philosopher_count):
    """(printed seconds, None) for a valid run, else (None, reason)."""
    if outcome.timed_out:
        return None, f"timed out after {outcome.timeout:g} s"
    if outcome.signal:
        return None, f"exit by signal {signal_name(outcome.signal)}"
    if outcome.exit_code != 0:
        return None, f"exit status {outcome.exit_code}"
    if outcome.stderr:
        first = outcome.stderr.strip().splitlines()[0] if outcome.stderr.strip() else "blank output"
        return None, f"wrote to standard error: {first[:80]}"
    text = outcome.stdout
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
    return float(m.group(1)), None
