"""An across as its formats read it: the folders and their setups, each
effect pooled over them, the effects only some folders have, and each
program's time per meal on each setup."""

import statistics
from dataclasses import dataclass, field

from .drawings import Drawings


@dataclass
class Across:
    folders: list
    setups: list
    names: list
    found: list
    partial_effects: list
    programs: bool
    title: str
    left_out: list = ()  # comparisons of a fleet that did not finish, each with why
    drawings: Drawings = field(default_factory=Drawings, repr=False)

    def forest(self):
        from ..forest import forest_figure  # matplotlib, loaded when first needed
        return self.drawings.of("forest", lambda: forest_figure(self.names, self.found, self.title))


def program_table(folders, setups):
    """label -> [ns per meal of each setup (geometric mean of its repeats), or None]."""
    labels = []
    for f in folders:
        labels += [p for p in f.programs if p not in labels]
    table = {}
    for label in labels:
        cells = []
        for setup in setups:
            values = [f.programs[label] for f in folders if f.setup == setup and label in f.programs]
            cells.append(statistics.geometric_mean(values) if values else None)
        if cells[0] is not None and sum(c is not None for c in cells) >= 2:
            table[label] = cells  # only what the first setup and another one ran
    return table
