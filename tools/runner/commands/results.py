"""./forkbench results: the result folders under results/, a line each
(what made it, when, its programs and runs, whether it is complete, cut or
still being run, its size), and the removal of those a user no longer wants."""

import csv
import datetime
import os
import shutil
import stat

from .. import RunnerError, plain
from ..args import caller_path
from ..files.reading import read_json, read_text
from ..fleet.record import FLEET, comparison_folders, known_nodes, read_record
from ..measuring.filelocks import folder_busy
from ..measuring.result_folder import MARKERS, PLAN, RUNS, is_complete, point_latest
from ..terminal import say, visible

ACROSS = "across.json"
# The links that name the newest whole folder of a kind.
LATEST = {"compare": "latest", "import": "latest", "scale": "latest-scale"}


def _size(folder):
    total = 0
    for root, dirs, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def _shown_size(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def _runs(folder):
    try:
        return sum(1 for row in csv.DictReader(read_text(os.path.join(folder, RUNS)).splitlines())
                   if not row.get("made_again"))
    except (OSError, RunnerError, csv.Error):
        return None


DATE = "%Y-%m-%d %H:%M:%S UTC"


def _when(text):
    """A date as the runner writes it, or None for any other text."""
    try:
        return datetime.datetime.strptime(text, DATE).replace(tzinfo=datetime.timezone.utc)
    except (TypeError, ValueError):
        return None


def _fleet(folder, record):
    """A fleet's folder: when it was submitted, the runs of its nodes'
    comparisons, and whether all of them are complete or any is being run."""
    record["command"] = "fleet"
    try:
        fleet = read_record(folder, identified=False)
    except RunnerError:
        record["state"] = "damaged"
        return record
    record["date"] = fleet.get("submitted") if isinstance(fleet.get("submitted"), str) else None
    comparisons = [c for node in known_nodes(folder, fleet) for c in comparison_folders(folder, node, fleet["repeats"])
                   if os.path.isdir(c) and not os.path.islink(c)]
    counts = [n for n in (_runs(c) for c in comparisons) if n is not None]
    record["runs"] = sum(counts) if counts else None
    if any(folder_busy(c) for c in comparisons):
        record["state"] = "being run"
    elif not comparisons or not all(is_complete(c) for c in comparisons):
        record["state"] = "cut"
    return record


def listing_of(folder):
    """What the listing says of one folder, or None when it holds no result."""
    name = os.path.basename(folder)
    record = {"name": name, "path": folder, "command": "?", "date": None, "programs": None, "runs": None,
              "state": "complete", "size": _size(folder)}
    if os.path.isfile(os.path.join(folder, FLEET)):
        _fleet(folder, record)
    elif os.path.isfile(os.path.join(folder, ACROSS)):
        record["command"] = "across"
    elif any(os.path.exists(os.path.join(folder, m)) for m in MARKERS):
        try:
            plan = read_json(os.path.join(folder, PLAN))
        except (OSError, RunnerError):
            plan = {}
        plan = plan if isinstance(plan, dict) else {}
        header = plan.get("header") if isinstance(plan.get("header"), dict) else {}
        record["command"] = "import" if plan.get("imported_from") else str(plan.get("command", "?"))
        record["date"] = visible(str(header.get("date")))[:40] if header.get("date") else None
        selection = plan.get("selection")
        record["programs"] = len(selection) if isinstance(selection, list) else None
        record["runs"] = _runs(folder)
        if folder_busy(folder):
            record["state"] = "being run"
        elif not is_complete(folder):
            record["state"] = "cut"
    else:
        return None
    when = _when(record["date"])
    if when is None:
        # No date of the runner's own: the folder's last change, in the same form, so that the listing sorts.
        when = datetime.datetime.fromtimestamp(os.lstat(folder).st_mtime, datetime.timezone.utc)
    record["date"], record["when"] = when.strftime(DATE), when
    return record


def listing(results_root):
    """A record for each result folder directly under results_root, oldest first."""
    if not os.path.isdir(results_root):
        return []
    found = []
    for name in os.listdir(results_root):
        path = os.path.join(results_root, name)
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        record = listing_of(path)
        if record:
            found.append(record)
    return sorted(found, key=lambda r: (r["when"], r["name"]))


def table(records):
    if not records:
        return "no result folders yet"
    heads = ("folder", "command", "date", "programs", "runs", "state", "size")
    rows = [heads] + [(visible(r["name"], True), visible(r["command"], True), r["date"], "-" if r["programs"] is None else str(r["programs"]),
                       "-" if r["runs"] is None else str(r["runs"]), r["state"], _shown_size(r["size"]))
                      for r in records]
    widths = [max(len(row[i]) for row in rows) for i in range(len(heads))]
    right = {3, 4, 6}
    return "\n".join("  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths)))
                     .rstrip() for row in rows)


def remove(results_root, names):
    """Removes the folders named (a name under results_root, or a path to one
    there); refuses, before removing any, one that is not a result folder
    there or that is being run. Returns their records."""
    root = os.path.realpath(results_root)
    chosen = []
    for name in names:
        given = caller_path(name) if os.sep in name else os.path.join(results_root, name)
        path = os.path.join(results_root, os.path.basename(given))
        if os.path.realpath(os.path.dirname(given)) != root or os.path.basename(given) in ("", ".", ".."):
            raise RunnerError(f"{name} is not a folder of {results_root}; only result folders there are removed")
        try:
            mode = os.lstat(path).st_mode
        except OSError as e:
            raise RunnerError(f"cannot remove {name}: {plain(e)}") from None
        if not stat.S_ISDIR(mode):
            raise RunnerError(f"{name} is not a result folder (a link or a file); nothing was removed")
        record = listing_of(path)
        if record is None:
            raise RunnerError(f"{name} holds no result of forkbench; nothing was removed")
        if record["state"] == "being run":
            raise RunnerError(f"{folder_busy(path)}; nothing was removed")
        chosen.append(record)
    for record in chosen:
        try:
            shutil.rmtree(record["path"])
        except OSError as e:
            raise RunnerError(f"cannot remove {record['name']}: {plain(e)}") from None
    _mend_latest(results_root)
    return chosen


def _mend_latest(results_root):
    """A `latest` link whose folder is gone points at the newest whole folder of its kind, or goes."""
    remaining = listing(results_root)
    for link in set(LATEST.values()):
        path = os.path.join(results_root, link)
        if not os.path.islink(path) or os.path.exists(path):
            continue
        kinds = [k for k, v in LATEST.items() if v == link]
        whole = [r for r in remaining if r["command"] in kinds and r["state"] == "complete"]
        os.remove(path)
        if whole:
            point_latest(results_root, whole[-1]["path"], link)


def run(args, context):
    """./forkbench results [--remove NAME...]"""
    if args.remove:
        gone = remove(context.results_root, args.remove)
        print("\n".join(f"removed {visible(r['name'], True)} ({visible(r['command'], True)}, {r['state']}, {_shown_size(r['size'])})"
                        for r in gone), file=context.out)
        return 0
    say(context.out, table(listing(context.results_root)))
    return 0
