"""A verdict in words: the one table from which the terminal, results.md,
results.json, the CSV files, the pages and the progress lines of every
command word a verdict (verdict.py), so that it reads the same wherever it
is shown. Nothing here decides a verdict, and nothing else words one."""

from .verdict import AcrossVerdict, Change, Kind, Side

SIDES = {Side.FASTER: "faster", Side.SLOWER: "slower"}
PAIR_UNCLEAR = "not clear by itself"
ON_AVERAGE = " on average"


def _percent(margin):
    return f"{100 * margin:g}%"


def _verdict(v):
    side = SIDES.get(v.side)
    return {
        Kind.NOT_MEASURED: lambda: "not measured",
        Kind.TOO_FEW: lambda: "too few runs to tell",
        Kind.UNCLEAR: lambda: "no clear difference",
        Kind.SAME: lambda: f"the same within ±{_percent(v.margin)}",
        Kind.BEYOND: lambda: side,
        Kind.PERHAPS_WITHIN: lambda: f"{side}, perhaps within ±{_percent(v.margin)}",
        Kind.AT_EDGE: lambda: f"at the margin's edge, about {_percent(v.margin)} {side}",
    }[v.kind]()


def of_setups(v):
    """A verdict as said of setups: faster and slower clear of the margin say so."""
    if v.kind is Kind.BEYOND and v.margin > 0:
        return f"{SIDES[v.side]} by more than {_percent(v.margin)}"
    return _verdict(v)


def _across(a):
    if a.setups == 1:
        return f"{of_setups(a.parts[0][0])} on the one setup that has it"
    if len(a.parts) == 1:
        v = a.parts[0][0]
        return f"{of_setups(v)} on {'every' if v.tells else 'any'} setup"
    said = []
    for v, setups in a.parts:
        mine = [f"setup {n}" for n in setups]
        said.append(f"{of_setups(v)} on {' and '.join(mine) if len(mine) < 3 else ', '.join(mine)}")
    return ("depends on the setup: " if a.depends else "") + "; ".join(said)


def _change(c):
    said = _verdict(c.verdict)
    if c.verdict.kind is Kind.TOO_FEW:
        return f"{said} ({c.runs[0]} and {c.runs[1]})"
    said += f" (adjusted p={c.p:.2g})"
    return said + (f" - may be {c.may_be}" if c.may_be and c.changed else "")


def words(v):
    """A Verdict, an AcrossVerdict or a Change in words; None (no verdict) is ""."""
    if v is None:
        return ""
    if isinstance(v, AcrossVerdict):
        return _across(v)
    if isinstance(v, Change):
        return _change(v)
    return _verdict(v)


def on_average(v):
    """A geometric mean's verdict over many programs: what they did together."""
    return _verdict(v) + (ON_AVERAGE if v.tells else "")


def pair_words(v):
    """A pair's own Verdict, with no margin: its side, or not clear by itself."""
    return SIDES.get(v.side, PAIR_UNCLEAR)


def way(v):
    """The colour a page gives a verdict: "faster", "slower", "same" or
    "unclear"; at the margin's edge, its side."""
    if isinstance(v, AcrossVerdict):
        v = v.lead
    if isinstance(v, Change):
        v = v.verdict
    if v is None or not v.tells:
        return "unclear"
    return "same" if v.kind is Kind.SAME else SIDES[v.side]

