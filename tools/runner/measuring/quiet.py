"""Measuring on a shared machine: before a run, wait until other work on the
run's processors has fallen below a threshold; after it, make the run again
when other work or the hypervisor's steal took more than that share of its
processors while it ran. Both are bounded, and both are counted, so that the
report says what it cost and what could not be avoided."""

import time
from dataclasses import dataclass

from ..options import DEFAULTS
from ..stop import check_stop
from . import machine

MORE_TRIES = 2         # a spoiled run is made again at most this many times
LOOK = 0.1             # seconds of the processors' time looked at before a run
WAIT_STEP = 0.5        # seconds between looks while waiting
TELL_EVERY = 5.0       # seconds between the waiting lines


def shown_against(share, limit):
    """A share in percent, to as many places as it takes to tell it from the
    limit it was compared with (10.3% above 10%, never a rounded 10%)."""
    for places in range(0, 4):
        text = f"{100 * share:.{places}f}"
        if share == limit or text != f"{100 * limit:.{places}f}":
            return text + "%"
    return f"{100 * share:.3f}%"


@dataclass
class Quiet:
    """The waiting and repeating of one comparison."""
    below: float = DEFAULTS.quiet_below   # other work's share of the run's processors that spoils a run
    limit: float = DEFAULTS.wait_limit    # seconds a run waits for quiet at most, then runs anyway
    progress: object = print
    clock: object = time.monotonic
    sleep: object = time.sleep

    def wait(self, cpus):
        """Returns once other work on cpus is at most the threshold, or the
        limit has passed (the run then goes ahead, and its figures say so):
        (seconds waited, whether the limit was reached). A look that finds
        the processors quiet is not a wait."""
        other, _ = machine.share_of_other_work(cpus, LOOK, self.sleep)
        if other is None or other <= self.below:
            return 0.0, False
        start = told = self.clock()
        self.progress(f"forkbench: waiting: other work {shown_against(other, self.below)} on the run's processors "
                      f"(runs wait until it is at most {100 * self.below:.0f}%, for up to {self.limit:g} s)")
        while True:
            check_stop()
            other, _ = machine.share_of_other_work(cpus, WAIT_STEP, self.sleep)
            now = self.clock()
            if other is None or other <= self.below:
                return now - start, False
            if now - start >= self.limit:
                self.progress(f"forkbench: other work still {shown_against(other, self.below)} after {self.limit:g} s; "
                              "running anyway")
                return now - start, True
            if now - told >= TELL_EVERY:
                told = now
                self.progress(f"forkbench: waiting: other work {shown_against(other, self.below)} on the run's "
                              f"processors, {now - start:.0f} s so far")

    def spoiled(self, outcome):
        """Why a run's figures are not its own (other work or steal above the
        threshold while it ran), or None."""
        other = outcome.other_work_share or 0.0
        steal = outcome.steal_share or 0.0
        if other <= self.below and steal <= self.below:
            return None
        return (f"steal {shown_against(steal, self.below)}" if steal > other else
                f"other work {shown_against(other, self.below)}")
