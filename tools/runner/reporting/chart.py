"""The charts, each drawn by matplotlib as a PNG: chart.png (medians with
their 95% intervals as whiskers and every run as a dot, a panel for each
philosopher count and padding, a colour for each lock kind, yield drawn
hatched beside), fairness.png and scale.png (across's forest chart is in forest.py)."""

import io
import math
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

from ..analysis.fairness import philosophers  # noqa: E402
from ..programs.builds import ARCH_LABELS, ARCHES  # noqa: E402
from ..programs.kinds import kinds_of  # noqa: E402

# How each build is told apart where several ran, in the builds' order: the
# default one plain; the others lighter, with an edge and a marker of their own.
_BUILD_STYLES = ((1.0, "-", "o"), (0.55, "--", "s"), (0.75, ":", "^"), (0.4, "-.", "D"))


def build_style(arch):
    """(alpha, edge line style, marker) of a build."""
    return _BUILD_STYLES[ARCHES.index(arch) % len(_BUILD_STYLES)]


def _build_handles(arches):
    """Legend entries for the builds, when several ran or the one that ran is
    not the default (its bars are drawn in its own style)."""
    if len(arches) < 2 and arches in ([], [ARCHES[0]]):
        return [], []
    handles = [plt.Rectangle((0, 0), 1, 1, facecolor="#999999", alpha=build_style(a)[0], edgecolor="black",
                             linestyle=build_style(a)[1]) for a in arches]
    return handles, [f"{ARCH_LABELS[a]} build" for a in arches]


def variants(rows):
    """(lock kind, yield, build) in drawing order (the kinds in the order of
    the build's table); the build only matters when both ran, and then the
    32-bit bar stands lighter beside the 64-bit one."""
    arches = [a for a in ARCHES if any(r.deliverable.arch == a for r in rows)]
    kinds = kinds_of(r.deliverable for r in rows)
    return [(kind, yields, arch) for kind in kinds for yields in (False, True) for arch in arches], len(arches) > 1


def _variant_label(kind, yields, arch, both):
    return f"{kind.name}\n{'yield' if yields else 'no yield'}" + (f"\n{ARCH_LABELS[arch]}" if both else "")


def _matching(rows, variant, count, pad):
    kind, yields, arch = variant
    return [r for r in rows if r.deliverable.settings == (kind.name, yields, count, pad) and r.deliverable.arch == arch]


def panels(rows):
    counts = sorted({r.deliverable.philosopher_count for r in rows})
    pads = sorted({r.deliverable.chopstick_padding for r in rows}, reverse=True)
    return counts, pads


def processors_of(header):
    """The processors the runs used, as a title names them: --cpus, or those the process might use."""
    cpus = header.get("cpus") or "all"
    if cpus != "all":
        return f"processors {cpus}"
    allowed = header.get("allowed_processors")
    return f"processors {allowed}" if allowed else "all processors"


def title_of(rows, header, partial=False):
    counts = sorted({len(r.times) for r in rows if r.times})
    runs = str(counts[0]) if len(counts) == 1 else f"{counts[0]}-{counts[-1]}"
    where = f", measured on {header['measured_on']}" if header.get("measured_on") else \
        (f", Windows programs under {header['wine']}" if header.get("wine") else "")
    return (f"forkbench, {runs} runs of each, {processors_of(header)}{where}, {header.get('date', '')}"
            + (" (partial)" if partial else ""))


def panel_grid(counts, pads, title, width, height, **shared):
    """A panel per philosopher count (columns) and padding (rows); yields
    (row index, column index, count, padding, axes) and returns the figure."""
    fig, axes = plt.subplots(len(pads) or 1, len(counts) or 1, squeeze=False,
                             figsize=(width * max(1, len(counts)), height * max(1, len(pads))), **shared)
    fig.suptitle(title, wrap=True)  # a narrow figure (one column of panels) wraps it
    cells = []
    for i, pad in enumerate(pads):
        for j, count in enumerate(counts):
            ax = axes[i][j]
            ax.set_title(f"{count} philosophers, {'padded' if pad else 'no padding'}")
            cells.append((i, j, count, pad, ax))
    return fig, axes, cells


def build_figure(rows, title):
    measured = [r for r in rows if r.times]
    counts, pads = panels(measured)
    order, both = variants(measured)
    fig, axes, cells = panel_grid(counts, pads, title, 4.2 * (1.6 if both else 1), 3.6, sharey=True)
    for i, j, count, pad, ax in cells:
        if j == 0:
            ax.set_ylabel("seconds, lower is better\n(median, 95% interval, runs)")
        labels, x = [], 0
        for variant in order:
            match = _matching(measured, variant, count, pad)
            if not match:
                continue
            kind, yields, arch = variant
            r = match[0]
            ci = r.median_ci
            alpha, edge, _ = build_style(arch)
            ax.bar(x, r.median, color=kind.colour, hatch="//" if yields else None, alpha=alpha,
                   edgecolor="black", linewidth=0.6 if edge == "-" else 1.2, linestyle=edge,
                   label=r.deliverable.label,
                   yerr=None if ci is None else [[r.median - ci[0]], [ci[1] - r.median]], capsize=4)
            offsets = [0.3 * ((i % 7) / 6 - 0.5) for i in range(len(r.times))]
            ax.scatter([x + o for o in offsets], r.times, s=6, color="black", zorder=3)
            labels.append((x, _variant_label(kind, yields, arch, both)))
            x += 1
        ax.set_xticks([p for p, _ in labels], [t for _, t in labels], fontsize=8)
    # One scale for every panel, so that bars compare across panels too.
    axes[0][0].set_ylim(0, 1.08 * max((r.max for r in measured), default=1.0))
    present = kinds_of(r.deliverable for r in measured)
    handles = [plt.Rectangle((0, 0), 1, 1, color=k.colour) for k in present]
    handles.append(plt.Rectangle((0, 0), 1, 1, facecolor="white", edgecolor="black", hatch="//"))
    handles.append(plt.Line2D([], [], marker="o", markersize=3, color="black", linestyle=""))
    names = [k.name for k in present] + ["yield between attempts", "one run"]
    builds, build_names = _build_handles([a for a in ARCHES if any(r.deliverable.arch == a for r in measured)])
    # A narrow figure takes the legend in rows, so that no entry falls off its edges.
    entries = len(names) + len(build_names)
    columns = min(entries, max(2, int(fig.get_figwidth() / 1.7)))
    fig.legend(handles + builds, names + build_names, loc="lower center", ncol=columns)
    fig.tight_layout(rect=(0, 0.02 + 0.04 * math.ceil(entries / columns) * 6 / fig.get_figheight(), 1, 0.95))
    return fig


def save(fig, path, keep=False):
    """Draws fig as a PNG at path (callers place it: writing.place); keep:
    it is drawn again elsewhere (a page), and closed by its owner."""
    fig.savefig(path, dpi=110, format="png")
    if not keep:
        plt.close(fig)


def close(fig):
    plt.close(fig)


def svg(fig, name, keep=False):
    """fig as an <svg> element to put inside a page: its text drawn as paths,
    so that it reads the same without the fonts it was drawn with, and the
    ids of its clip paths salted by name, so that several charts on one page
    never share one."""
    with matplotlib.rc_context({"svg.fonttype": "path", "svg.hashsalt": name}):
        out = io.StringIO()
        fig.savefig(out, format="svg")
    if not keep:
        plt.close(fig)
    text = out.getvalue()
    # The XML prologue has no place inside a page, nor the metadata (its namespaces are addresses).
    return re.sub(r"\s*<metadata>.*?</metadata>", "", text[text.index("<svg"):], count=1, flags=re.S)


def comparison_figure(rows, header, partial=False):
    return build_figure(rows, title_of(rows, header, partial))



def _median_run_philosophers(row):
    """The philosophers' times of the valid run closest to the median."""
    timed = [(abs(t - row.median), philosophers(o)) for t, o in zip(row.times, row.outcomes)]
    timed = [(gap, p) for gap, p in timed if p]
    return min(timed, key=lambda x: x[0])[1] if timed else None


def build_fairness_figure(rows, title):
    """Per program, when each philosopher finished in its median run: a strip
    of dots. Bunched dots mean they finished together; dots spread over the
    run mean some were done long before others."""
    timed = [(r, _median_run_philosophers(r)) for r in rows if r.times]
    timed = [(r, p) for r, p in timed if p]
    counts, pads = panels([r for r, _ in timed])
    order, both = variants([r for r, _ in timed])
    fig, axes, cells = panel_grid(counts, pads, title, 4.6, 3.2, sharex=True)
    for i, j, count, pad, ax in cells:
        labels = []
        for variant in order:
            match = [(r, p) for r, p in timed if _matching([r], variant, count, pad)]
            if not match:
                continue
            kind, yields, arch = variant
            r, records = match[0]
            y = len(labels)
            ends = [p["end_s"] for p in records]
            ax.hlines(y, 0, max(ends), color=kind.colour, linewidth=1,
                      linestyle="--" if yields else "-")
            ax.scatter(ends, [y] * len(ends), s=10, color=kind.colour, zorder=3, marker=build_style(arch)[2])
            labels.append(f"{kind.name}{' yield' if yields else ''}{' ' + ARCH_LABELS[arch] if both else ''}"
                          f" ({r.finish_spread:.2f})")
        ax.set_yticks(range(len(labels)), labels, fontsize=8)
        ax.set_ylim(-0.7, max(len(labels), 1) - 0.3)
        if i == len(pads) - 1:
            ax.set_xlabel("seconds from the first start")
    present = kinds_of(r.deliverable for r, _ in timed)
    handles = [plt.Line2D([], [], color=k.colour, linewidth=2) for k in present]
    names = [k.name for k in present]
    handles += [plt.Line2D([], [], color="black", linewidth=1, linestyle="-"),
                plt.Line2D([], [], color="black", linewidth=1, linestyle="--"),
                plt.Line2D([], [], color="black", marker="o", markersize=3, linestyle="")]
    names += ["no yield", "yield between attempts", "one philosopher's end"]
    arches = [a for a in ARCHES if any(r.deliverable.arch == a for r, _ in timed)]
    if len(arches) > 1:
        handles += [plt.Line2D([], [], color="black", marker=build_style(a)[2], markersize=4, linestyle="")
                    for a in arches]
        names += [f"{ARCH_LABELS[a]} build" for a in arches]
    fig.legend(handles, names, loc="lower center", ncol=min(len(names), 8))
    fig.tight_layout(rect=(0, 0.07, 1, 0.94))
    return fig


def fairness_figure(rows, header, partial=False):
    title = ("When each philosopher finished (median run; finish spread in parentheses), "
             f"{processors_of(header)}" + (" (partial)" if partial else ""))
    return build_fairness_figure(rows, title)



def build_scale_figure(records, title, kinds):
    """Time per meal against processors: a line per lock kind (yield dashed),
    a panel per philosopher count and padding, the 95% interval as a band.
    kinds: the LockKinds of the records, in the order to draw them."""
    counts = sorted({r["philosopher_count"] for r in records})
    pads = sorted({r["chopstick_padding"] for r in records}, reverse=True)
    fig, axes, cells = panel_grid(counts, pads, title, 4.4, 3.6, sharex=True)
    steps = sorted({r["processors"] for r in records})
    arches = [a for a in ARCHES if any(r.get("arch", ARCHES[0]) == a for r in records)]
    for i, j, count, pad, ax in cells:
        for kind, yields, arch in ((k, y, a) for k in kinds for y in (False, True) for a in arches):
            line = sorted((r for r in records if r["lock_kind"] == kind.name
                           and r["yield_between_attempts"] == yields and r["philosopher_count"] == count
                           and r["chopstick_padding"] == pad and r.get("arch", ARCHES[0]) == arch
                           and r["ns_per_meal"] is not None),
                          key=lambda r: r["processors"])
            if not line:
                continue
            xs = [r["processors"] for r in line]
            ax.plot(xs, [r["ns_per_meal"] for r in line], marker=build_style(arch)[2],
                    markersize=3, color=kind.colour, linestyle="--" if yields else "-",
                    alpha=build_style(arch)[0],
                    label=f"{kind.name}{' yield' if yields else ''}"
                          + (f" {ARCH_LABELS[arch]}" if len(arches) > 1 else ""))
            banded = [r for r in line if r["ns_per_meal_ci_low"] is not None]
            if banded:
                ax.fill_between([r["processors"] for r in banded],
                                [r["ns_per_meal_ci_low"] for r in banded],
                                [r["ns_per_meal_ci_high"] for r in banded],
                                color=kind.colour, alpha=0.15, linewidth=0)
        ax.set_xscale("log", base=2)
        ax.set_xticks(steps, [str(s) for s in steps])
        ax.set_ylim(bottom=0)
        if j == 0:
            ax.set_ylabel("ns per meal, lower is better")
        if i == len(pads) - 1:
            ax.set_xlabel("processors")
    handles, labels = [], []
    for ax in fig.axes:
        for h, l in zip(*ax.get_legend_handles_labels()):
            if l not in labels:
                handles.append(h)
                labels.append(l)
    fig.legend(handles, labels, loc="lower center", ncol=max(1, len(labels)))
    fig.tight_layout(rect=(0, 0.07, 1, 0.94))
    return fig


def scale_figure(records, header, kinds, partial=False):
    runs = sorted({r["valid_runs"] for r in records})
    shown = "-" if not runs else (str(runs[0]) if len(runs) == 1 else f"{runs[0]}-{runs[-1]}")
    return build_scale_figure(records, f"forkbench scale, {shown} runs of each, {header.get('date', '')}"
                              + (" (partial)" if partial else ""), kinds)
