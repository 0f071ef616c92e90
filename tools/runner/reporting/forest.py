"""across's forest chart: a panel per effect, each setup's ratio with its
interval, the mean over the setups as a diamond, what another setup would
show as a bar beneath it, a line at 1.0."""

import math
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

from ..analysis.verdict_words import words  # noqa: E402
from ..programs.kinds import PALETTE  # noqa: E402

_NICE_RATIOS = (0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0, 3.0, 5.0, 10.0)


def forest_figure(names, found, title):
    """A panel per effect: each setup's ratio with its interval, the mean
    over the setups below as a diamond and what another setup would show
    under it, a line at 1.0."""
    columns = min(4, len(found))
    rows = math.ceil(len(found) / columns)
    fig, axes = plt.subplots(rows, columns, squeeze=False, figsize=(4.6 * columns, 0.5 + (0.45 * len(names) + 2.2) * rows))
    fig.suptitle(title)
    for n, e in enumerate(found):
        ax = axes[n // columns][n % columns]
        ax.set_title("\n".join([e.name] + textwrap.wrap(words(e.verdict), 52)), fontsize=9)
        ys, labels = [], []
        for k, row in enumerate(e.rows):
            y = len(e.rows) - k
            colour = PALETTE[row.setup % len(PALETTE)]
            if row.ci_low is not None:
                ax.hlines(y, row.ci_low, row.ci_high, color=colour, linewidth=2)
            ax.plot([row.ratio], [y], "o", color=colour)
            ys.append(y)
            labels.append(f"setup {row.setup + 1}")
        if e.ratio is not None:
            ax.fill([e.ci_low, e.ratio, e.ci_high, e.ratio], [0, 0.25, 0, -0.25], color="black")
            ys.append(0)
            labels.append("mean")
        if e.predicted_low is not None:
            ax.hlines(-0.6, e.predicted_low, e.predicted_high, color="black", linewidth=4, alpha=0.35)
            ys.append(-0.6)
            labels.append("another")
        ax.axvline(1.0, color="grey", linestyle="--", linewidth=1)
        ax.set_xscale("log")
        low, high = ax.get_xlim()
        ticks = [t for t in _NICE_RATIOS if low <= t <= high] or [1.0]
        while len(ticks) > 5:  # thinned, keeping 1x
            ticks = [t for i, t in enumerate(ticks) if i % 2 == 0 or t == 1.0]
        ax.set_xticks(ticks, [f"{t:g}x" for t in ticks])
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_yticks(ys, labels, fontsize=8)
        ax.set_ylim(-1.2, len(e.rows) + 0.8)
        ax.tick_params(axis="x", labelsize=8)
    for n in range(len(found), rows * columns):
        axes[n // columns][n % columns].axis("off")
    handles = [plt.Line2D([], [], color=PALETTE[i % len(PALETTE)], marker="o", linewidth=2) for i in range(len(names))]
    fig.legend(handles, [f"setup {i + 1}: {name}" for i, name in enumerate(names)], loc="lower center",
               ncol=min(3, len(names)), fontsize=8)
    fig.text(0.01, 0.005, "time per meal, ratio (log scale); lower is faster", fontsize=8)
    fig.tight_layout(rect=(0, 0.08, 1, 0.95))
    return fig
