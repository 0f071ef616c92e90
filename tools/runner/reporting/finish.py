"""The end of a measuring command: its files and report from the runs it
has (all of them, or those before a stop), the report printed, `latest`
pointed at a whole comparison, and the exit status."""

import os

from .. import plain
from ..analysis.stats import MIN_RUNS_FOR_INTERVAL
from ..analysis.summary import summarise
from ..files.folders import moved
from ..measuring.result_folder import mark_complete, point_latest
from ..programs.kinds import kinds_of
from ..stop import exit_status_of, signal_name
from ..terminal import say
from . import export
from .export import PAGES, SCALE_OUTPUTS, write_outputs
from .report import scale_report, terminal_report
from .views.comparison import compared
from .views.scale import Scaled


def files_line(folder, files):
    """The last lines of the answer: the folder's files, and the page to open."""
    line = f"\nfiles: {folder}/ ({' '.join(files)})"
    pages = [f for f in files if f in PAGES]
    return line + "".join(f"\nreport: {os.path.join(folder, page)}" for page in pages)


def stopped_before_any_run(command):
    """The answer of a command stopped before any run finished: a line, not a table of dashes."""
    return f"forkbench {command} (PARTIAL): stopped before any run finished; there is nothing to compare yet"


def close(options, runs, stop, folder, context, latest, files, text, error=None):
    """Prints the report, names the files, points `latest` at a whole run,
    and gives the exit status. Runs while this process still holds the folder."""
    progress, command = context.progress, options.command
    say(context.out, text)
    if error:
        progress(f"forkbench: {error}; the runs that finished are in {folder}/runs.csv; "
                 f"go on with: ./forkbench {command} --resume {folder}")
        return 1
    say(context.out, files_line(folder, files))
    if moved(folder):
        progress(f"forkbench: warning: {folder} was moved away while the comparison ran, and what is there now is "
                 "not its folder; its files went with it, wherever it was moved")
    if stop is not None:
        if isinstance(stop, str):
            progress(f"forkbench: {stop}; the runs before it are kept in {folder}/runs.csv, the report "
                     f"marked partial; free some space and go on with: ./forkbench {command} --resume {folder}")
            return 1
        progress(f"forkbench: stopped by {signal_name(stop.signum)}; the runs that finished are saved and the "
                 f"report marked partial; go on with: ./forkbench {command} --resume {folder}")
        return exit_status_of(stop)
    mark_complete(folder)
    if not options.out or options.resume:
        if folder.startswith(os.path.abspath(context.results_root) + os.sep):
            point_latest(context.results_root, folder, latest)  # a partial run never replaces the last whole one
    invalid = sum(1 for r in runs if not r.valid)
    if invalid:
        progress(f"forkbench: {invalid} invalid run(s), named in the table; they are left out of the figures")
        return 1
    return 0


def finish_compare(options, header, deliverables, runs, stop, folder, context):
    partial = stop is not None
    header["resume_hint"] = f"./forkbench compare --resume {folder}" if partial else None
    if not partial and not header.get("imported_from"):
        header["extend_hint"] = f"./forkbench compare --resume {folder} --budget 10m"
        if header.get("fixed_runs"):
            # Never fewer than an interval needs: the warning that quotes it says so.
            more = max(2 * header["fixed_runs"], MIN_RUNS_FOR_INTERVAL)
            header["extend_runs_hint"] = f"./forkbench compare --resume {folder} --runs {more}"
    comparison = compared(header, deliverables, runs, options.baseline, partial)
    files, error = [], None
    try:
        files = export.write_results(folder, comparison)
        if not comparison.measured:
            context.progress("forkbench: no valid run, so no chart")
    except OSError as e:
        error = f"cannot write the report to {folder}: {plain(e)}"
    text = terminal_report(comparison) if runs or not partial else stopped_before_any_run("compare")
    return close(options, runs, stop, folder, context, "latest", files, text, error)


def finish_scale(options, header, pinned, steps, runs, stop, folder, context):
    partial = stop is not None
    header["resume_hint"] = f"./forkbench scale --resume {folder}" if partial else None
    rows, _ = summarise(pinned, runs)
    scaled = Scaled(header, steps, rows, runs, partial, kinds_of(u.deliverable for u in pinned))
    files, error = [], None
    try:
        files = write_outputs(folder, SCALE_OUTPUTS, scaled)
    except OSError as e:
        error = f"cannot write the report to {folder}: {plain(e)}"
    text = scale_report(scaled) if runs or not partial else stopped_before_any_run("scale")
    return close(options, runs, stop, folder, context, "latest-scale", files, text, error)
