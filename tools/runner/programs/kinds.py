"""The lock kinds as the build's manifest lists them: their order, roles,
labels and colours, and the comparisons between them. Nothing here names a
kind: a kind added to the build's table is drawn, ordered and compared too."""

import re
from dataclasses import dataclass

# A lock kind's name, as the build's table of kinds allows it.
KIND_NAME = re.compile(r"[a-z][a-z0-9]*")
# The roles of the build's table: the kinds of the 35 programs, references
# run only when asked for, and a user's own kinds, run by default.
PROGRAM, REFERENCE, EXTRA = "program", "reference", "extra"
ROLES = (PROGRAM, REFERENCE, EXTRA)
# Colours for the kinds that are not references, in the table's order, and
# the references' own: greys and dark muted tones, none of the palette's, so
# that the references stand apart from the kinds measured and from each other.
PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf")
REFERENCE_PALETTE = ("#7f7f7f", "#393b79", "#8c6d31", "#637939", "#843c39", "#3b3b3b", "#7b4173")


@dataclass(frozen=True)
class LockKind:
    name: str
    role: str = PROGRAM
    label: str = ""
    rank: int = 0          # its row in the build's table
    colour: str = PALETTE[0]

    @property
    def reference(self):
        return self.role == REFERENCE


def from_manifest(rows):
    """{kind name: LockKind} from the manifest's (lock_kind, lock_role,
    lock_label) triples, in the order the rows list them."""
    kinds, coloured, references = {}, 0, 0
    for name, role, label in rows:
        if name in kinds:
            continue
        if role == REFERENCE:
            colour = REFERENCE_PALETTE[references % len(REFERENCE_PALETTE)]
            references += 1
        else:
            colour = PALETTE[coloured % len(PALETTE)]
            coloured += 1
        kinds[name] = LockKind(name, role, label or name, len(kinds), colour)
    return kinds


def kinds_of(deliverables):
    """The kinds of these deliverables, in the table's order."""
    return sorted({d.kind for d in deliverables}, key=lambda k: k.rank)


def comparisons(kinds):
    """(name, value, against, needs value to have run) for every pair of kinds
    worth comparing: each kind of the programs against every earlier one, and
    every other kind against each kind of the programs, when it ran."""
    programs = [k for k in kinds if k.role == PROGRAM]
    others = [k for k in kinds if k.role != PROGRAM]
    pairs = [(f"{k.name} vs {earlier.name}", k.name, earlier.name, False)
             for i, k in enumerate(programs) for earlier in programs[:i]]
    # A user's kinds first: they are what was asked for; the references last.
    for k in sorted(others, key=lambda k: (k.reference, k.rank)):
        pairs += [(f"{k.name} vs {p.name}", k.name, p.name, True) for p in programs]
    return pairs
