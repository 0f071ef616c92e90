"""Durations and processor sets in words, one form for each place they show."""


def short(seconds):
    """Progress lines: 73 -> "1m13s", 9 -> "9s"."""
    seconds = int(round(max(0, seconds)))
    return f"{seconds // 60}m{seconds % 60:02d}s" if seconds >= 60 else f"{seconds}s"


def clock(seconds):
    """A column of times that line up: 41.7 -> "0m41s", 601 -> "10m01s"."""
    seconds = int(seconds)
    return f"{seconds // 60}m{seconds % 60:02d}s"


def minutes(seconds):
    """A budget or a span in a sentence: 900 -> "15 min", 100 -> "1 min 40 s"."""
    whole, rest = divmod(int(round(seconds)), 60)
    return f"{whole} min" + (f" {rest} s" if rest else "") if whole else f"{rest} s"


def rough(seconds):
    """A projection, no more exact than it is: 1500 -> "25 min", 7200 -> "2.0 h"."""
    return f"{seconds / 60:.0f} min" if seconds < 5940 else f"{seconds / 3600:.1f} h"


def cpu_ranges(cpus):
    """{0, 1, 2, 5} -> "0-2,5"."""
    cpus = sorted(cpus)
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)
