"""The cluster tests' wait for a fleet, on a clock of the test's own: it
waits for as long as the fleet moves, and fails, naming why, for a fleet
that stands still, one that goes back and forth, and one that never ends."""

import itertools
import unittest

from tests.runner.fleet.cluster import ASK_EVERY, CEILING, WATCHDOG, wait_while_moving


class Clock:
    """Time that passes only as the wait sleeps."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


# Looks beyond any the wait should make: the test's own watchdog, so that a
# wait that never fails ends the test, failed, in place of hanging it.
MOST_LOOKS = int(3 * CEILING / ASK_EVERY)


def looking(statuses):
    """look() for the wait: the statuses in turn, and a failure once too many were asked for."""
    asked = enumerate(statuses)

    def look():
        i, status = next(asked)
        if i >= MOST_LOOKS:
            raise RuntimeError("the wait looked on and on: it would never have ended")
        return status
    return look


class WaitWhileMoving(unittest.TestCase):
    def wait(self, statuses, ready=lambda status: status == "done"):
        clock = Clock()
        return clock, wait_while_moving(looking(statuses), ready, "the fleet", clock=clock, sleep=clock.sleep)

    def test_a_fleet_that_moves_slowly_is_waited_for_past_the_watchdog(self):
        # A new status every 0.4 watchdog, to past the watchdog in all: slow, as a loaded machine is, but moving.
        steps = int(0.4 * WATCHDOG / ASK_EVERY)
        statuses = [f"{n} runs" for n in range(3) for _ in range(steps)] + ["done"]
        clock, seen = self.wait(statuses)
        self.assertEqual(seen, statuses)
        self.assertGreater(clock.now, WATCHDOG)
        self.assertLess(clock.now, CEILING)

    def test_a_fleet_that_stands_still_or_goes_back_and_forth_or_never_ends_fails_named_within_its_bound(self):
        for name, statuses, said, bound in (
                ("still", itertools.repeat("1 run"), "nothing new for", WATCHDOG),
                ("back and forth", itertools.cycle(["n1 RUNNING", "n1 COMPLETING"]), "nothing new for", WATCHDOG),
                ("never ends", (f"requeued {n} times" for n in itertools.count()), "still changing after", CEILING)):
            with self.subTest(name):
                clock = Clock()
                with self.assertRaises(AssertionError) as caught:
                    wait_while_moving(looking(statuses), lambda status: status == "done", "the fleet", clock=clock,
                                      sleep=clock.sleep)
                self.assertRegex(str(caught.exception), f"^the fleet: {said} .*; last seen:\n")
                self.assertGreater(clock.now, bound)
                self.assertLessEqual(clock.now, bound + 2 * ASK_EVERY)


if __name__ == "__main__":
    unittest.main()
