"""chart.png: medians with their 95% intervals as whiskers and every run as a
dot, a panel for each philosopher count and padding, a colour for each lock
kind, yield drawn hatched beside."""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

KIND_COLOURS = {"count": "#1f77b4", "bts": "#ff7f0e", "cs": "#2ca02c"}
KINDS = ("count", "bts", "cs")


def panels(rows):
    counts = sorted({r.deliverable.philosopher_count for r in rows})
    pads = sorted({r.deliverable.chopstick_padding for r in rows}, reverse=True)
    return counts, pads


def title_of(rows, header, partial=False):
    counts = sorted({len(r.times) for r in rows if r.times})
    runs = str(counts[0]) if len(counts) == 1 else f"{counts[0]}-{counts[-1]}"
    return (f"forkbench, {runs} runs of each, --cpus {header.get('cpus', 'all')}, {header.get('date', '')}"
            + (" (partial)" if partial else ""))


def build_figure(rows, title):
    measured = [r for r in rows if r.times]
    counts, pads = panels(measured)
    fig, axes = plt.subplots(len(pads) or 1, len(counts) or 1, squeeze=False, sharey=True,
                             figsize=(4.2 * max(1, len(counts)), 3.6 * max(1, len(pads))))
    fig.suptitle(title)
    for i, pad in enumerate(pads):
        for j, count in enumerate(counts):
            ax = axes[i][j]
            ax.set_title(f"{count} philosophers, {'padded' if pad else 'no padding'}")
            if j == 0:
                ax.set_ylabel("seconds, lower is better\n(median, 95% interval, runs)")
            labels, x = [], 0
            for kind in KINDS:
                for yields in (False, True):
                    match = [r for r in measured if r.deliverable.settings == (kind, yields, count, pad)]
                    if not match:
                        continue
                    r = match[0]
                    ci = r.median_ci
                    ax.bar(x, r.median, color=KIND_COLOURS[kind], hatch="//" if yields else None,
                           edgecolor="black", linewidth=0.6, label=r.deliverable.name,
                           yerr=None if ci is None else [[r.median - ci[0]], [ci[1] - r.median]], capsize=4)
                    offsets = [0.3 * ((i % 7) / 6 - 0.5) for i in range(len(r.times))]
                    ax.scatter([x + o for o in offsets], r.times, s=6, color="black", zorder=3)
                    labels.append((x, f"{kind}\n{'yield' if yields else 'no yield'}"))
                    x += 1
            ax.set_xticks([p for p, _ in labels], [t for _, t in labels], fontsize=8)
    # One scale for every panel, so that bars compare across panels too.
    axes[0][0].set_ylim(0, 1.08 * max((r.max for r in measured), default=1.0))
    present = [k for k in KINDS if any(r.deliverable.lock_kind == k for r in measured)]
    handles = [plt.Rectangle((0, 0), 1, 1, color=KIND_COLOURS[k]) for k in present]
    handles.append(plt.Rectangle((0, 0), 1, 1, facecolor="white", edgecolor="black", hatch="//"))
    handles.append(plt.Line2D([], [], marker="o", markersize=3, color="black", linestyle=""))
    fig.legend(handles, present + ["yield between attempts", "one run"], loc="lower center",
               ncol=len(present) + 2)
    fig.tight_layout(rect=(0, 0.06, 1, 0.95))
    return fig


def write_chart(path, rows, header, partial=False):
    fig = build_figure(rows, title_of(rows, header, partial))
    tmp = path + ".tmp.png"
    fig.savefig(tmp, dpi=110)
    plt.close(fig)
    os.replace(tmp, path)
