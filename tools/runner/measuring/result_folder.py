"""A result folder: its name, made new and unique at the start of a
comparison (or the one --out asks for, which must hold none), the files
that mark it as a comparison's, COMPLETE once it has ended whole, and
results/latest, which points at the last whole one."""

import datetime
import os

from .. import RunnerError, plain
from ..files.folders import hold
from ..files.reading import is_file, lexists
from ..files.writing import check_output_folder, make_output_folder, place
from .filelocks import folder_busy


PLAN = "plan.json"
RUNS = "runs.csv"
COMPLETE = "COMPLETE"  # made once a comparison has ended whole
# A folder holding any of these holds a comparison (results.json and
# scale.json also from before the journal).
MARKERS = (PLAN, RUNS, "results.json", "scale.json")


# The result folder this process made or reopened, for a stop that comes
# before the report can name it.
_made = None


def last_made():
    return _made


def remember(folder):
    global _made
    _made = folder


def make_folder(requested, results_root, kind="compare"):
    """A new result folder: the one asked for (which must not hold a
    comparison already), or results/<kind>-<UTC time> (compare, scale,
    import), with a suffix when another took that name in the same second."""
    folder = _make_folder(requested, results_root, kind)
    remember(folder)
    return folder


def holds_comparison(folder):
    return any(lexists(os.path.join(folder, m)) for m in MARKERS)


def is_complete(folder):
    return is_file(os.path.join(folder, COMPLETE))


def mark_complete(folder):
    """COMPLETE in the folder: its comparison has ended whole. Without it
    (a disk that refuses it) the folder reads as cut, and a --resume ends it."""
    try:
        place(folder, COMPLETE, lambda path: None)
    except OSError:
        pass


def point_latest(results_root, out, name="latest"):
    latest = os.path.join(results_root, name)
    try:
        if os.path.islink(latest) or not os.path.exists(latest):
            tmp = f"{latest}.{os.getpid()}.tmp"
            if os.path.lexists(tmp):
                os.remove(tmp)
            os.symlink(os.path.relpath(out, results_root), tmp)
            os.replace(tmp, latest)
    except OSError:
        pass


def refuse_taken(requested):
    """Refuses an --out folder that another process runs in or that holds a comparison already."""
    busy = folder_busy(requested)
    if busy:
        raise RunnerError(busy)
    if holds_comparison(requested):
        raise RunnerError(f"{requested} already holds a comparison; choose another --out, "
                          f"or go on with it: --resume {requested}")


def _make_folder(requested, results_root, kind):
    if requested:
        refuse_taken(requested)
        check_output_folder(requested)
        try:
            make_output_folder(requested)
        except OSError as e:
            raise RunnerError(f"cannot make the result folder {requested}: {plain(e)}; choose another --out") \
                from None
        return requested
    stamp = kind + "-" + datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    try:
        os.makedirs(results_root, exist_ok=True)
    except OSError as e:
        raise RunnerError(f"cannot make {results_root}: {plain(e)}; give a folder with --out") from None
    for n in range(1, 1000):
        out = os.path.join(results_root, stamp if n == 1 else f"{stamp}-{n}")
        try:
            os.mkdir(out)  # atomic: exactly one comparison gets each name
            hold(out)
            return out
        except FileExistsError:
            continue
        except OSError as e:
            raise RunnerError(f"cannot make the result folder {out}: {plain(e)}; give one with --out") from None
    raise RunnerError(f"no free result folder name under {results_root}; give one with --out")
