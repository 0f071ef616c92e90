"""Slurm's time limits: read as a user gives one (90m, or as Slurm writes
it), written as sbatch takes one."""

import argparse
import re

from ...option_values import duration


_SLURM_TIME = re.compile(r"^(?:(\d+)-)?(\d+)(?::(\d+))?(?::(\d+))?$")


def slurm_time(text):
    """A job's time limit in seconds: a duration with its unit (90s, 15m,
    2h), or as Slurm writes one: minutes, MM:SS, HH:MM:SS, D-HH, D-HH:MM,
    D-HH:MM:SS."""
    m = _SLURM_TIME.match(text.strip())
    if not m:
        try:
            return duration(text)
        except argparse.ArgumentTypeError:
            raise argparse.ArgumentTypeError(f"takes a time limit like 15m, 2h, 90 (minutes), 1:30:00 or "
                                             f"1-00:00:00, not {text!r}") from None
    days, first, second, third = (int(g) if g is not None else None for g in m.groups())
    if days is not None:          # D-HH[:MM[:SS]]
        seconds = days * 86400 + first * 3600 + (second or 0) * 60 + (third or 0)
    elif third is not None:       # HH:MM:SS
        seconds = first * 3600 + second * 60 + third
    elif second is not None:      # MM:SS
        seconds = first * 60 + second
    else:                         # minutes
        seconds = first * 60
    if seconds <= 0:
        raise argparse.ArgumentTypeError(f"must be more than no time, not {text!r}")
    return float(seconds)


def h_mm_ss(seconds):
    """A Slurm time limit, rounded up to a whole minute: 3601 -> "1:01:00"."""
    seconds = int(seconds + 59) // 60 * 60
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:00"
