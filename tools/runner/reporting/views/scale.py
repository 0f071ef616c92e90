"""A scale run as its formats read it: each program's figures at each
processor count, as a record and on a grid, its warnings and its chart,
made once from its runs."""

from dataclasses import dataclass, field
from typing import NamedTuple

from ...measuring.journal import settings_record
from ...programs.builds import program_label
from ..advice import more_runs_advice, resume_notes
from .drawings import Drawings


def scale_record(row):
    u = row.deliverable
    ci = row.median_ci
    ns_ci = None if ci is None else (row.per_meal_ns(ci[0]), row.per_meal_ns(ci[1]))
    return {**settings_record(u.deliverable), "processors": u.processors,
            "valid_runs": len(row.times), "invalid_runs": len(row.failures), "median": row.median,
            "median_ci_low": None if ci is None else ci[0], "median_ci_high": None if ci is None else ci[1],
            "ns_per_meal": row.ns_per_meal, "ns_per_meal_ci_low": None if ns_ci is None else ns_ci[0],
            "ns_per_meal_ci_high": None if ns_ci is None else ns_ci[1], "failures": "; ".join(row.failures)}


@dataclass
class Scaled:
    """What a scale run's files are made of."""
    header: dict
    steps: list
    rows: list
    runs: list
    partial: bool
    kinds: object = None
    drawings: Drawings = field(default_factory=Drawings, repr=False)

    def __post_init__(self):
        self.records = [scale_record(r) for r in self.rows]

    @property
    def measured(self):
        return any(r.times for r in self.rows)

    def chart(self):
        from ..chart import scale_figure  # matplotlib, loaded when first needed
        return self.drawings.of("scale", lambda: scale_figure(self.records, self.header, self.kinds, self.partial))


FEW_RUNS = 6  # fewer valid runs than this give a median without an interval


def scale_warnings(records, header, partial=False):
    """What makes the table's figures less trustworthy, one line each."""
    notes = []
    if partial:
        notes.append("interrupted: these figures cover only the runs that finished")
    measured = [r for r in records if r["valid_runs"]]
    few = [r for r in measured if r["valid_runs"] < FEW_RUNS]
    if few:
        least = min(r["valid_runs"] for r in few)
        most = max(r["valid_runs"] for r in few)
        counts = str(least) if least == most else f"{least}-{most}"
        advice = more_runs_advice(header, partial, for_interval=True)
        notes.append(f"{len(few)} of {len(records)} program and processor pairs have {counts} valid run"
                     f"{'s' if most != 1 else ''}, fewer than {FEW_RUNS}: their medians have no interval and may "
                     f"be far off; {advice}")
    return notes + resume_notes(header, "scale run")


class Cell(NamedTuple):
    """A program's figure at one processor count."""
    ns_per_meal: float
    half: float        # its interval's half-width as a share, or None
    runs: int          # the valid runs behind it


def scale_grid(records, steps):
    """(program, [a Cell, or None, at each step]) a program, in the records' order."""
    def label(r):
        return program_label(r["deliverable"], r.get("arch"))

    names = []
    for r in records:
        if label(r) not in names:
            names.append(label(r))
    by = {(label(r), r["processors"]): r for r in records}
    grid = []
    for n in names:
        cells = []
        for k in steps:
            r = by.get((n, k))
            if r is None or r["ns_per_meal"] is None:
                cells.append(None)
            elif r["ns_per_meal_ci_low"] is None:
                cells.append(Cell(r["ns_per_meal"], None, r["valid_runs"]))
            else:
                half = (r["ns_per_meal_ci_high"] - r["ns_per_meal_ci_low"]) / 2 / r["ns_per_meal"]
                cells.append(Cell(r["ns_per_meal"], half, r["valid_runs"]))
        grid.append((n, cells))
    return grid


def scale_failures(records):
    """A line for each program and processor count with invalid runs."""
    return [f"INVALID: {program_label(r['deliverable'], r.get('arch'))} at {r['processors']} cpu: "
            f"{r['invalid_runs']} of {r['valid_runs'] + r['invalid_runs']} runs "
            f"({'; '.join(sorted(set(r['failures'].split('; '))))})" for r in records if r["invalid_runs"]]



