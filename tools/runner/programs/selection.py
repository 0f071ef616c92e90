"""Which builds and programs a command runs: the bin folder of each build
asked for, the selected programs of all of them, the launcher, and building
what is selected."""

import os

from .. import RunnerError
from ..terminal import say
from .builds import BY_ARCH, DEFAULT, LAUNCHER, launcher_path, parse_arches
from .discover import discover, select, sort_key


def bin_dirs_of(options, default_bin):
    """arch -> the bin folder of its build. The builds lie side by side, each
    in the folder of its preset beside the default one's."""
    builds = parse_arches(options.arch)
    if options.bin:
        if len(builds) > 1:
            raise RunnerError("--bin names one build; give it with one --arch, not several")
        return {builds[0].arch: os.path.abspath(options.bin)}
    root = os.path.dirname(os.path.dirname(default_bin))
    return {b.arch: default_bin if b is DEFAULT else os.path.join(root, b.preset, "bin") for b in builds}


def find_launcher(bin_dirs, given=None):
    candidates = [given] if given else [os.path.join(b, LAUNCHER) for b in bin_dirs.values()]
    candidates.append(launcher_path())
    for path in candidates:
        if os.access(path, os.X_OK):
            # Recorded in the plan for the reader; a resume finds its own again.
            return os.path.abspath(path)
    raise RunnerError(f"the launcher {LAUNCHER} is not built; run './forkbench build'")


def selected(options, bin_dirs, require_built=True):
    """The selected programs of every build asked for, each build's copy of a
    program next to the other's, so that a pass runs them back to back. Only
    the selected programs need to be built. A --baseline given by name is
    settled to the label it names."""
    found = []
    for arch, bin_dir in bin_dirs.items():
        found += discover(bin_dir, arch=arch)
    deliverables = sorted(select(found, options.only, options.with_references, options.kinds), key=sort_key)
    if require_built:
        for d in deliverables:
            if not os.access(d.path, os.X_OK):
                hint = "drop --no-build, or run './forkbench build'" if options.no_build else "run './forkbench build'"
                raise RunnerError(f"{d.label} is listed but not built; {hint}")
    if options.baseline:
        named = [d for d in deliverables if options.baseline in (d.label, d.name)]
        if not named:
            raise RunnerError(f"--baseline {options.baseline!r} is not among the selected deliverables: "
                              + " ".join(d.label for d in deliverables))
        options.baseline = named[0].label
    return deliverables


def list_programs(deliverables, out):
    width = max([28] + [len(d.label) for d in deliverables])
    kind_width = max([8] + [len(d.lock_kind) for d in deliverables])
    say(out, "\n".join(f"{d.label:<{width}} {d.list_line(kind_width)}" for d in deliverables))


def build_selection(options, bin_dirs, builder, configure_only=False):
    """Builds what the command runs, for every build it runs: each build's
    selected programs, and the launcher. Nothing is built with --no-build,
    for a --bin folder, or without a builder (the programs are as they are)."""
    if builder is None or options.no_build or options.bin:
        return
    for arch in bin_dirs:
        builder.configure(BY_ARCH[arch].preset)
    if configure_only:
        return
    targets = {}
    for d in selected(options, bin_dirs, require_built=False):
        targets.setdefault(BY_ARCH[d.arch].preset, []).append(d.name)
    targets.setdefault(DEFAULT.preset, []).append(LAUNCHER)
    for preset, names in targets.items():
        builder.build(preset, names)
