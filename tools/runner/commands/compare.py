"""./forkbench compare: every selected program in passes, its runs
journalled, the comparison's files and report at the end; --list, and
--import of a comparison that the Windows package made."""

import contextlib
import sys

from .. import RunnerError, plain
from ..measuring.journal import Journal, write_plan
from ..measuring.measure import layout, measure_begun
from ..measuring.result_folder import make_folder
from ..measuring.session import Session, begin
from ..option_values import parse_cpus
from ..programs.selection import bin_dirs_of, build_selection, list_programs, selected
from ..reporting import finish
from . import imported


def run(options, context):
    if options.import_source:
        return _import(options, context)
    if options.list:
        bin_dirs = bin_dirs_of(options, context.default_bin)
        build_selection(options, bin_dirs, context.builder, configure_only=True)
        list_programs(selected(options, bin_dirs, require_built=False), context.out)
        return 0
    begun = begin(options, context)
    with contextlib.closing(begun.session):
        options = begun.options
        cpus = parse_cpus(options.cpus) if options.cpus else None
        runs, stop = measure_begun(begun, context, ("program", "programs"), terminal=options.fairness,
                                   cpus_of=lambda d: cpus, effects=True)
        return finish.finish_compare(options, begun.header, begun.entries, runs, stop, begun.folder, context)


def _import(options, context):
    """A comparison made on a Windows machine, read back into a result folder."""
    folder, deliverables, runs, header = imported.load(options.import_source)
    session = Session("compare", context.progress, beside_others=True)
    session.notes.pop("machine_lock", None)  # nothing is measured here
    with contextlib.closing(session):
        out_dir = make_folder(options.out, context.results_root, "import")
        session.hold_folder(out_dir)
        header.update(session.notes)
        write_plan(out_dir, {"command": "compare", "argv": sys.argv[1:], "imported_from": folder,
                             "options": options.to_plan(), "bin_dirs": {},
                             "selection": [d.label for d in deliverables], "header": header, "programs": {}})
        context.progress(f"forkbench: {len(runs)} runs of {len(deliverables)} programs from {folder}; "
                         f"results in {out_dir}")
        journal = Journal(out_dir)
        try:
            for r in runs:
                journal.append(r)
        except OSError as e:
            raise RunnerError(f"cannot write {journal.path}: {plain(e)}") from None
        finally:
            journal.close()
        if any(r.outcome and r.outcome.fixed_layout is not None for r in runs):
            header["layout"] = layout(runs)
        return finish.finish_compare(options, header, deliverables, runs, None, out_dir, context)
