"""./forkbench scale: the selection at several processor counts, every
(program, count) pair one more entry of the same interleaved passes."""

import contextlib
import os
from dataclasses import dataclass

from .. import RunnerError
from ..measuring.measure import measure_begun
from ..measuring.session import begin
from ..options import DEFAULTS
from ..reporting import finish
from ..units import cpu_ranges


def default_steps(most):
    steps, k = set(), 1
    while k < most:
        steps.add(k)
        k *= 2
    steps.add(most)
    return sorted(steps)


def parse_steps(text, available):
    """'1,2,4,all' -> sorted distinct processor counts, each at most the
    processors this process may use."""
    most = len(available)
    if text == DEFAULTS.cpus_steps:  # powers of two below the processors this process may use, and all of them
        return default_steps(most)
    steps = set()
    for part in text.split(","):
        part = part.strip()
        if part == "all":
            k = most
        else:
            try:
                k = int(part)
            except ValueError:
                raise RunnerError(f"--cpus-steps takes processor counts like 1,2,4,all, not {part!r}") from None
        if k in steps:
            raise RunnerError(f"--cpus-steps names {k} processors twice ({text}); give each step once")
        if k < 1:
            raise RunnerError(f"--cpus-steps: {k} processors cannot run anything; the smallest step is 1")
        if k > most:
            raise RunnerError(f"--cpus-steps: {k} processors asked, this process may use {most} "
                              f"({cpu_ranges(available)}); give steps up to {most}, or 'all'")
        steps.add(k)
    return sorted(steps)


def processors_for(step, available):
    """The first `step` of the processors this process may use."""
    return set(sorted(available)[:step])


@dataclass(frozen=True)
class Pinned:
    """One program at one processor count; reads as a deliverable."""
    deliverable: object
    processors: int
    cpus: frozenset

    @property
    def name(self):
        return f"{self.deliverable.name}@{self.processors}"

    @property
    def label(self):
        return f"{self.deliverable.label}@{self.processors}"

    def __getattr__(self, attribute):
        return getattr(self.deliverable, attribute)


def units(deliverables, steps, available):
    return [Pinned(d, k, frozenset(processors_for(k, available))) for k in steps for d in deliverables]


def run(options, context):
    """./forkbench scale: the selection pinned to each processor count."""
    available = os.sched_getaffinity(0)

    def pinned(options, deliverables):
        return units(deliverables, parse_steps(options.cpus_steps, available), available)

    begun = begin(options, context, pinned)
    with contextlib.closing(begun.session):
        options, header = begun.options, begun.header
        steps = sorted({u.processors for u in begun.entries})
        header["cpus_steps"] = ",".join(str(k) for k in steps)
        runs, stop = measure_begun(begun, context, ("program at a processor count", "programs at processor counts"),
                                   cpus_of=lambda u: set(u.cpus))
        return finish.finish_scale(options, header, begun.entries, steps, runs, stop, begun.folder, context)
