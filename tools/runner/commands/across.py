"""./forkbench across DIR DIR...: which effects hold on every setup, and which
depend on it (pooling.py, setups.py), read from the folders' results and handed to
reporting/ as an Across, written as a report, CSV, JSON and a forest chart."""

import datetime
import os
from dataclasses import dataclass

from .. import RunnerError, plain, read_back
from ..analysis.setups import analyse
from ..files.folders import check_links
from ..files.reading import read_json
from ..files.writing import check_output_folder, make_output_folder
from ..measuring.filelocks import folder_busy
from ..options import MARGIN, fits
from ..programs.builds import BY_ARCH, DEFAULT
from ..programs.settings import ARCH
from ..reporting.export import ACROSS_OUTPUTS, write_outputs
from ..reporting.finish import files_line
from ..reporting.report import across_report
from ..reporting.views.across import Across
from ..terminal import say, visible


@dataclass
class Folder:
    """One build of a comparison's folder: a folder of several builds is a
    setup for each, as the kinds' standing is the platform's."""
    path: str
    header: dict
    partial: bool
    per_meal: dict          # (kind, yield, count, padding, arch) -> ns per meal
    programs: dict          # program name -> ns per meal
    kinds: list             # (lock_kind, role) in the table's order
    timed: dict             # (kind, yield, count, padding, arch) -> {pass: ns per meal} of the valid runs
    margin: float           # what the comparison judged the same within
    arch: str = DEFAULT.arch
    of_several: bool = False  # its folder holds other builds too
    kind: str = None          # what its machine is, where a fleet says it: pooled by that, not by machine id
    named: frozenset = None   # the effects its compare measured, by name; None where it lists none

    @property
    def name(self):
        shown = os.path.basename(os.path.normpath(self.path))
        return f"{shown} ({self.arch})" if self.of_several else shown

    @property
    def setup(self):
        h = self.header
        cpus = h.get("cpus") or "all"
        if cpus == "all":
            processors = h.get("allowed_processors") or f"all {h.get('logical_processors', '?')}"
        else:
            processors = cpus
        build = BY_ARCH.get(self.arch)
        platform = h.get("measured_on") or ("Wine " + h["wine"] if h.get("wine") and build and build.wine
                                            else "Linux")
        return (self.kind or h.get("machine", "?"), str(processors), self.arch, platform)


def _settings(row, kind):
    """A record's program settings and build, checked."""
    return (kind, row["yield_between_attempts"] is True or row["yield_between_attempts"] == "on",
            read_back.count(row["philosopher_count"], "philosopher_count", low=1, high=read_back.MAX_PHILOSOPHERS,
                         optional=False),
            read_back.count(row["chopstick_padding"], "chopstick_padding", high=1 << 20, optional=False),
            read_back.text(row.get("arch", DEFAULT.arch), "arch", limit=32))


def _kind(value):
    """A lock kind's name as read, made visible at once: it names effects in the
    terminal, the files and the chart, and a folder's text never steers a terminal."""
    return visible(read_back.text(value, "lock_kind", limit=64), one_line=True)


def _timed(runs):
    """(settings and build) -> {pass: ns per meal} of the valid runs, as a
    comparison reads its own."""
    if not isinstance(runs, list):
        raise read_back.Bad("its runs are not a list")
    if len(runs) > read_back.MAX_RUNS * read_back.MAX_PROGRAMS // 10:
        raise read_back.Bad("it holds more runs than any comparison makes")
    timed = {}
    for run in runs:
        if not isinstance(run, dict):
            raise read_back.Bad("a run is not a record")
        if run.get("valid") is not True:
            continue
        settings = _settings(run, _kind(run["lock_kind"]))
        index = read_back.count(run["pass"], "pass", low=1, high=read_back.MAX_RUNS, optional=False)
        timed.setdefault(settings, {})[index] = read_back.number(run["ns_per_meal"], "a run's ns_per_meal",
                                                              above=True, high=1e12, optional=False)
    return timed


def load_folder(path):
    """The folder's builds, a Folder each."""
    check_links(path)
    results = os.path.join(path, "results.json")
    if not os.path.lexists(results):
        busy = folder_busy(path)
        if busy:
            raise RunnerError(f"{busy}; it has no results until it ends")
        if os.path.exists(os.path.join(path, "scale.json")):
            raise RunnerError(f"{path} holds a scale run; across compares folders that './forkbench compare' wrote")
        raise RunnerError(f"{path} is not a result folder of './forkbench compare' (no results.json)")
    doc = read_json(results)
    try:
        if not isinstance(doc, dict) or not isinstance(doc.get("summary"), list) \
                or not isinstance(doc.get("header"), dict):
            raise read_back.Bad("it has no summary or no header")
        if len(doc["summary"]) > read_back.MAX_PROGRAMS:
            raise read_back.Bad(f"it holds more than {read_back.MAX_PROGRAMS} programs")
        per_meal, programs, kinds = {}, {}, []
        for row in doc["summary"]:
            if not isinstance(row, dict):
                raise read_back.Bad("a row of its summary is not a record")
            kind = _kind(row["lock_kind"])
            role = read_back.text(row.get("lock_role") or "program", "lock_role", limit=64)
            if (kind, role) not in kinds:
                kinds.append((kind, role))
            if row.get("ns_per_meal") is None:
                continue
            ns = read_back.number(row["ns_per_meal"], f"{row.get('deliverable')}'s ns_per_meal", above=True,
                               high=1e12, optional=False)
            settings = _settings(row, kind)
            per_meal[settings] = ns
            programs[(read_back.text(row["deliverable"], "deliverable", limit=100), settings[ARCH.index])] = ns
        timed = _timed(doc.get("runs", []))
        named = _named(doc.get("effects"))
        margin = doc["header"].get("margin")
        if margin is None or not fits("margin", margin):
            margin = MARGIN   # a folder from before the margin, as compare reads it
    except (KeyError, read_back.Bad) as e:
        why = f": {visible(str(e))}" if isinstance(e, read_back.Bad) else ""
        raise RunnerError(f"{results} is damaged or not a comparison's results{why}") from None
    if per_meal and not timed:
        raise RunnerError(f"{results} lists medians but no valid runs; across judges each effect from the runs, "
                          "as compare does: give the folder that compare wrote")
    arches = sorted({s[ARCH.index] for s in per_meal}, key=lambda a: (a not in BY_ARCH, a)) or [DEFAULT.arch]
    return [Folder(path, read_back.header(doc["header"]), doc.get("partial") is True,
                   {s: v for s, v in per_meal.items() if s[ARCH.index] == arch},
                   {name: v for (name, a), v in programs.items() if a == arch}, kinds,
                   {s: v for s, v in timed.items() if s[ARCH.index] == arch}, margin, arch, len(arches) > 1,
                   named=named)
            for arch in arches]


def _named(effects):
    """The names of the effects a folder's compare measured, or None where
    it lists none: a selection of a build's programs is judged by the
    build's settings, so that its programs may hold pairs (32 against 16
    philosophers) of an effect compare never named."""
    if not isinstance(effects, list) or not effects:
        return None
    if len(effects) > read_back.MAX_PROGRAMS or not all(isinstance(e, dict) for e in effects):
        raise read_back.Bad("its effects are not a list of records")
    return frozenset(read_back.text(e.get("name"), "an effect's name", limit=200) for e in effects)


def run(args, context):
    """./forkbench across DIR DIR...: its report printed and written into a folder of its own."""
    if len(args.folders) < 2:
        raise RunnerError("across compares two or more result folders; give at least two")
    given = {}
    for p in args.folders:
        real = os.path.realpath(p)
        if real in given:
            raise RunnerError(f"{p} is given twice (as {given[real]} too); give each folder once")
        given[real] = p
    if args.out:
        check_output_folder(args.out, [o.name for o in ACROSS_OUTPUTS], "across.json")
    folders = [f for p in args.folders for f in load_folder(p)]
    kinds = getattr(args, "kinds", None) or {}
    for f in folders:
        f.kind = kinds.get(f.path)
    setups, names, found, partial_effects = analyse(folders)
    stamp = datetime.datetime.now(datetime.timezone.utc)
    report = Across(folders, setups, names, found, partial_effects, args.programs,
                    f"forkbench across {len(folders)} comparisons, {stamp.strftime('%Y-%m-%d %H:%M UTC')}",
                    list(getattr(args, "left_out", None) or []))
    folder = args.out or os.path.join(context.results_root, "across-" + stamp.strftime("%Y%m%dT%H%M%SZ"))
    try:
        make_output_folder(folder)
        files = write_outputs(folder, ACROSS_OUTPUTS, report)
    except OSError as e:
        raise RunnerError(f"cannot write {folder}: {plain(e)}; give another --out") from None
    say(context.out, "\n".join(across_report(report)))
    say(context.out, files_line(folder, files))
    return 0
