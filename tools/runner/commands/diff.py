"""Compares two saved result folders, deliverable by deliverable.

A program counts as changed only when the Mann-Whitney U test, with Holm's
correction over all the programs compared, finds its runs different and its
ratio of medians is off 1 by more than the noise threshold."""

import dataclasses
import os
import re

from .. import RunnerError, plain, read_back
from ..analysis.stats import (geometric_mean_ci, holm, holm_adjusted, mann_whitney_p, median, ratio_ci, runs_to_tell,
                              smallest_p)
from ..analysis.verdict import Change, Kind, Side, Verdict, decided
from ..analysis.verdict_words import on_average, words
from ..files.folders import check_links
from ..files.reading import read_json
from ..files.writing import check_output_folder, make_output_folder
from ..measuring.filelocks import folder_busy
from ..programs.builds import ARCHES, DEFAULT, program_label
from ..reporting.export import DIFF_OUTPUTS, write_outputs
from ..reporting.finish import files_line
from ..reporting.report import diff_text
from ..reporting.views.diff import Diff, Program, counted
from ..terminal import say, visible
from .diff_headers import differences


SIGNIFICANCE = 0.05


FEW_PROGRAMS = 3         # fewer programs in common give the geometric mean no interval


NOISE_THRESHOLD = 0.02   # changes smaller than 2% are not reported as changes


# All programs moved together: the geometric mean outside this band, and
# at least this share of the programs on the same side of 1.
WHOLE_RUN_BAND = (0.98, 1.02)


WHOLE_RUN_SHARE = 0.8


# A program's label: its name, and its build in parentheses when that is not the default.
_LABEL = re.compile(r"^(.*?)(?: \(([a-z0-9_]+)\))?$")


def builds_of(times):
    return sorted({arch for _, arch in times}, key=lambda a: (ARCHES.index(a) if a in ARCHES else len(ARCHES), a))


def paired(old, new, build=None, old_dir="OLD", new_dir="NEW"):
    """(old, new, the builds' difference or None): the two sides' times by
    the labels the rows show. Each side's one build, or the build asked for
    on a side of several; sides of the same builds are paired build by build."""
    def side(times, where):
        arches = builds_of(times)
        if build and len(arches) > 1:
            if build not in arches:
                raise RunnerError(f"{where} has no {build} build; it holds {', '.join(arches)}")
            return {k: v for k, v in times.items() if k[1] == build}, build
        return times, arches[0] if len(arches) == 1 else None

    if build and build not in builds_of(old) + builds_of(new):
        raise RunnerError(f"{old_dir} has no {build} build (it holds {', '.join(builds_of(old))}), and {new_dir} has "
                          f"none either (it holds {', '.join(builds_of(new))})")
    old_times, old_build = side(old, old_dir)
    new_times, new_build = side(new, new_dir)
    if old_build and new_build:
        differs = None if old_build == new_build else (old_build, new_build)
        key = (lambda k: k[0]) if differs else (lambda k: program_label(*k))
        return ({key(k): v for k, v in old_times.items()}, {key(k): v for k, v in new_times.items()}, differs)
    if builds_of(old_times) == builds_of(new_times):
        return ({program_label(*k): v for k, v in old_times.items()},
                {program_label(*k): v for k, v in new_times.items()}, None)
    raise RunnerError(f"{old_dir} holds the builds {', '.join(builds_of(old_times))} and {new_dir} "
                      f"{', '.join(builds_of(new_times))}: choose the build to compare with --build, for example "
                      f"--build {builds_of(old_times)[-1]}")


def load_results(folder):
    if not os.path.lexists(folder):
        raise RunnerError(f"{folder} does not exist; give a folder that './forkbench compare' wrote")
    check_links(folder)
    path = os.path.join(folder, "results.json")
    busy = None if os.path.lexists(path) else folder_busy(folder)
    if busy:
        raise RunnerError(f"{busy}; it has no results until it ends")
    if not os.path.lexists(path) and os.path.lexists(os.path.join(folder, "scale.json")):
        raise RunnerError(f"{folder} holds a scale run; diff compares folders that './forkbench compare' wrote "
                          "(compare scale runs through their scale.csv)")
    try:
        doc = read_json(path)
    except FileNotFoundError:
        raise RunnerError(f"{folder} holds no results (no results.json); give a folder that "
                          "'./forkbench compare' wrote") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("results"), list):
        raise RunnerError(f"{path} is not a forkbench result file")
    if len(doc["results"]) > read_back.MAX_PROGRAMS:
        raise RunnerError(f"{path} is damaged: it holds more than {read_back.MAX_PROGRAMS} programs")
    times = {}
    try:
        for r in doc["results"]:
            if isinstance(r, dict) and r.get("times"):
                label = read_back.text(r["command"], "a result's command", limit=200)
                params = r.get("parameters") if isinstance(r.get("parameters"), dict) else {}
                found = _LABEL.match(label)
                if found is None:
                    raise read_back.Bad(f"{visible(label)!r} is no program's name")
                arch = read_back.text(params.get("arch") or (found.group(2) if found.group(2) else DEFAULT.arch),
                                   "arch", limit=32)
                shown = program_label(found.group(1), arch)
                if not isinstance(r["times"], list) or len(r["times"]) > read_back.MAX_RUNS:
                    raise read_back.Bad(f"{shown} has more than {read_back.MAX_RUNS} times, or no list of them")
                times[(found.group(1), arch)] = [read_back.seconds(t, f"a time of {shown}", optional=False)
                                                 for t in r["times"]]
    except (KeyError, read_back.Bad) as e:
        why = visible(str(e)) if isinstance(e, read_back.Bad) else "a result has no command or no times"
        raise RunnerError(f"{path} is damaged: {why}") from None
    if not times:
        raise RunnerError(f"{path} holds no measured runs")
    return times, read_back.header(doc.get("header")), doc.get("partial") is True


def program_changes(old, new):
    """A Program row over each deliverable both folders measured, and the
    geometric mean of the ratios with its interval."""
    names = sorted(set(old) & set(new))
    p_values = [mann_whitney_p(old[n], new[n]) for n in names]
    significant = holm(p_values, SIGNIFICANCE)
    rows = []
    # The verdicts are Holm's, so the p shown beside one is Holm's adjusted p.
    for name, p, sig in zip(names, holm_adjusted(p_values), significant):
        a, b = old[name], new[name]
        ratio = median(b) / median(a) if median(a) > 0 else None
        interval = ratio_ci(a, b)
        if p is None or smallest_p(len(a), len(b)) > SIGNIFICANCE / len(names):
            change = Change(Verdict(Kind.TOO_FEW), None, (len(a), len(b)))
        elif sig and ratio is not None and abs(ratio - 1) > NOISE_THRESHOLD:
            change = Change(Verdict(Kind.BEYOND, Side.SLOWER if ratio > 1 else Side.FASTER), p, (len(a), len(b)))
        else:
            change = Change(Verdict(Kind.UNCLEAR), p, (len(a), len(b)))
        rows.append(Program(name, median(a), median(b), ratio, interval, change))
    return rows, geometric_mean_ci([r.ratio for r in rows if r.ratio])


def diff_of(old_dir, new_dir, build=None):
    old, old_header, old_partial = load_results(old_dir)
    if os.path.realpath(old_dir) == os.path.realpath(new_dir):
        raise RunnerError(f"{old_dir} and {new_dir} are the same folder; give two comparisons to compare")
    new, new_header, new_partial = load_results(new_dir)
    old, new, builds = paired(old, new, build, old_dir, new_dir)
    rows, (gm, gm_low, gm_high) = program_changes(old, new)
    if not rows:
        raise RunnerError(f"{old_dir} and {new_dir} have no deliverable in common")
    notes, (machine, moved) = differences(old_header, new_header)
    if builds:
        # The programs are paired by name across the builds: the build is a difference that explains a change.
        notes = [n for n in notes if not n.startswith("build differs")]
        notes.insert(0, f"build differs: {builds[0]} -> {builds[1]} (the programs paired by name)")
        machine = machine + ["the build"]
    whose = "the build's" if machine == ["the build"] else "the machine's"
    if machine:
        rows = [r._replace(change=dataclasses.replace(r.change, may_be=whose)) for r in rows]
    if old_partial or new_partial:
        notes.append("a folder holds a partial (interrupted) comparison")
    blind = _blind(old, new, len(rows))
    if blind:
        notes.insert(0, blind)
    if len(rows) < FEW_PROGRAMS:
        # A t interval over one or two ratios spans orders of magnitude and says nothing.
        gm_low = gm_high = None
    interval = (f" [{gm_low:.3f}x, {gm_high:.3f}x]" if gm_low is not None
                else " (no interval: too few programs)" if len(rows) < FEW_PROGRAMS else "")
    together = f", {on_average(decided(gm_low, gm_high))}" if gm_low is not None else ""
    closing = [f"geometric mean of new/old: {gm:.3f}x{interval} over {len(rows)} deliverables{together}",
               f"verdicts: Mann-Whitney U, Holm-corrected over {len(rows)} programs at "
               f"{SIGNIFICANCE:g}, against the runs' noise, not the host's drift between the two comparisons; "
               f"changes within {100 * NOISE_THRESHOLD:g}% are not counted"]
    only = sorted(set(old) ^ set(new), key=str)
    if only:
        closing.append("measured on one side only: " + " ".join(only))
    slower = counted(rows, Kind.BEYOND, Side.SLOWER)
    faster = counted(rows, Kind.BEYOND, Side.FASTER)
    few = counted(rows, Kind.TOO_FEW)
    summary = f"{slower} slower, {faster} faster, {len(rows) - slower - faster - few} without a clear change"
    if few:
        summary += f", {few} with {words(Verdict(Kind.TOO_FEW))}"
    if machine:
        summary += ("; the two sides differ in " + ", ".join(machine) + f", so the changes may be {whose}"
                    + (": " + ", ".join(moved) + " on the new side" if moved else ""))
    closing.append(summary)
    ratios = [r.ratio for r in rows if r.ratio]
    same_way = max(sum(x > 1 for x in ratios), sum(x < 1 for x in ratios))
    if (gm < WHOLE_RUN_BAND[0] or gm > WHOLE_RUN_BAND[1]) and ratios and same_way >= WHOLE_RUN_SHARE * len(ratios):
        closing.append(f"the whole run moved: a machine difference is likelier than a change in every program "
                       f"({same_way} of {len(ratios)} programs {'slower' if gm > 1 else 'faster'}, "
                       f"geometric mean {gm:.3f}x)")
    return Diff(old_dir, new_dir, notes, rows, (gm, gm_low, gm_high), only, closing)


def _blind(old, new, programs):
    """What to say before the table when the runs are too few for any program
    to be flagged at all, whatever its runs, or None."""
    common = sorted(set(old) & set(new))
    if not common or any(smallest_p(len(old[n]), len(new[n])) <= SIGNIFICANCE / programs for n in common):
        return None
    fewest = min(min(len(old[n]), len(new[n])) for n in common)
    return (f"with {fewest} runs a side no program can be called slower or faster: even all of one side's runs "
            f"below all of the other's would not pass the test corrected over {programs} programs; "
            f"{runs_to_tell(programs, SIGNIFICANCE)} runs a side would be needed")


def run(args, context):
    """./forkbench diff OLD NEW [--out DIR]: exits 1 when a program got slower with confidence."""
    if args.out:
        check_output_folder(args.out, [o.name for o in DIFF_OUTPUTS], "diff.txt")
    d = diff_of(args.old, args.new, args.build)
    files = []
    if args.out:
        try:
            make_output_folder(args.out)
            files = write_outputs(args.out, DIFF_OUTPUTS, d)
        except OSError as e:
            raise RunnerError(f"cannot write {args.out}: {plain(e)}; give another --out") from None
    say(context.out, diff_text(d))
    if files:
        say(context.out, files_line(args.out, files))
    return 1 if d.slower else 0
