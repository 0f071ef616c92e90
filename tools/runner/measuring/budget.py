"""A comparison's budget: the time its runs may take in all, on one clock.
Made once from the options (a resumed comparison's are its plan.json's, read
back into the same options), it says what is spent, what is left, and
whether a run would overrun it; the passes stop where it refuses a run, and
the header keeps what the report's advice reads of it."""

import math
import time

from ..analysis.stats import median

# The clock the budget is spent on, replaceable by tests.
budget_clock = time.monotonic


def spent_by(runs):
    """What runs already made took of the budget: each counted one's cost,
    which holds its tries made again (those are in the journal beside it)."""
    return sum(r.cost for r in runs if not r.made_again)


def fitting(need):
    """A --budget that fits runs that need `need` seconds, with a margin."""
    return f"{math.ceil(need * 1.1 / 60)}m"


class Budget:
    """seconds: the whole budget (None: a fixed number of runs, which no
    budget bounds); spent: what runs made before this process took of it.
    Each figure reads the clock once."""

    def __init__(self, seconds, spent=0.0, clock=None):
        self.seconds = seconds
        self._clock = clock
        self._start = self.now() - spent
        self.stopped = False            # it refused a run: the budget stopped the comparison
        self.first_passes_need = None   # what the first passes need, once told that it is more than the budget

    @classmethod
    def of(cls, options, done=()):
        """The budget of a comparison's options, less what its runs in `done` took."""
        return cls(None if options.runs else options.budget, spent_by(done))

    def now(self):
        return (self._clock or budget_clock)()

    def spent(self):
        return self.now() - self._start

    def refuses(self, walls):
        """Whether a program's next run, as long as its median run so far
        (walls: what each took of the budget), would end past the budget: it
        is not started, and the comparison stops. A program not run yet is
        never refused, so that the first pass runs every program whatever
        it costs."""
        if self.seconds is None or not walls:
            return False
        if self.spent() + median(walls) > self.seconds:
            self.stopped = True
        return self.stopped

    def noise_left(self, passes):
        """The share of a median's noise that remains after the passes the
        rest of the budget has room for, at the pace of the `passes` made
        so far (no budget: as many as it takes)."""
        if self.seconds is None:
            return 0.0
        spent = self.spent()
        if passes <= 0 or spent <= 0:
            return 1.0
        more = max(0.0, self.seconds - spent) / (spent / passes)
        return passes / (passes + more)

    def header(self):
        """What the header keeps of the budget, for the report and its advice."""
        return {"stopped_by_budget": self.stopped,
                "first_passes_need": None if self.first_passes_need is None else round(self.first_passes_need, 1),
                "budget": self.seconds}
