"""When each philosopher started and finished, from the arrival times of a
run's lines on a terminal, and how unevenly they finished."""

import re

# A philosopher's line, as every program prints it.
PHILOSOPHER_LINE = re.compile(r"^Thread ([1-9][0-9]*) (starting|ending)$")


def philosophers(outcome):
    """[{number, start_s, end_s}] in philosopher order, offsets from the
    first start; None when the run's lines were not timed."""
    arrivals = getattr(outcome, "line_arrivals", None)
    if not arrivals:
        return None
    seen = {}
    for at, line in arrivals:
        m = PHILOSOPHER_LINE.match(line)
        if m:
            seen.setdefault((int(m.group(1)), m.group(2)), at)
    starts = [at for (n, event), at in seen.items() if event == "starting"]
    if not starts:
        return None
    first = min(starts)
    numbers = sorted({n for n, _ in seen})
    if any((n, "starting") not in seen or (n, "ending") not in seen for n in numbers):
        return None
    return [{"number": n, "start_s": seen[(n, "starting")] - first, "end_s": seen[(n, "ending")] - first}
            for n in numbers]


def finish_spread(records):
    """(last end - first end) / (last end - first start): 0 when every
    philosopher finished together, near 1 when some were done almost at once
    while others ate for nearly the whole run. None without records."""
    if not records:
        return None
    ends = [r["end_s"] for r in records]
    span = max(ends) - min(r["start_s"] for r in records)
    return (max(ends) - min(ends)) / span if span > 0 else 0.0
