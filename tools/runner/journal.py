"""The record of a comparison, written ahead of everything derived from it.

A result folder is made at the start, uniquely, and holds from then on
plan.json (the options, the selection and the identity of every program)
and runs.csv, to which each finished run is appended and flushed to disk the
moment it ends. The report, the JSON, the summary and the charts are made
from these two files, at the end or on any interruption; and a cut
comparison goes on from them (--resume)."""

import csv
import datetime
import hashlib
import json
import os
import signal

from . import RunnerError, plain
from .filelocks import folder_busy
from .stop import STOPPING_SIGNALS
from .summary import Run

PLAN = "plan.json"
RUNS = "runs.csv"
COMPLETE = "COMPLETE"  # made once a comparison has ended whole
# A folder holding any of these holds a comparison (results.json and
# scale.json also from before the journal).
MARKERS = (PLAN, RUNS, "results.json", "scale.json")

SETTING_FIELDS = ("deliverable", "arch", "lock_kind", "yield_between_attempts", "philosopher_count", "chopstick_padding")
OUTCOME_FIELDS = ("wall_seconds", "user_seconds", "system_seconds", "voluntary_switches", "involuntary_switches",
                  "max_rss_kib", "exit_code", "placement", "fixed_layout", "steal_share", "other_work_share",
                  "helper_seconds", "contained")
RUN_FIELDS = SETTING_FIELDS + ("pass", "valid", "reason", "printed_seconds", "ns_per_meal",
                               "finish_spread") + OUTCOME_FIELDS + ("waited_seconds", "wait_limit_reached",
                                                                    "made_again", "under_load")
JOURNAL_FIELDS = ("label",) + RUN_FIELDS + ("philosophers",)


def settings_record(d):
    """The settings that make a program, as the records name them."""
    return {"deliverable": d.name, "arch": d.arch, "lock_kind": d.lock_kind,
            "yield_between_attempts": d.yield_between_attempts,
            "philosopher_count": d.philosopher_count, "chopstick_padding": d.chopstick_padding}


def run_record(run):
    o = run.outcome
    d = run.deliverable
    rec = settings_record(d)
    meals = d.philosopher_count * d.meal_count
    rec.update({"pass": run.index, "valid": run.valid, "reason": run.reason or "",
                "printed_seconds": run.printed_seconds,
                "ns_per_meal": run.printed_seconds / meals * 1e9 if run.valid and meals else None,
                "finish_spread": run.finish_spread})
    for f in OUTCOME_FIELDS:
        rec[f] = getattr(o, f) if o is not None else None
    rec.update({"waited_seconds": round(run.waited or 0.0, 2), "wait_limit_reached": run.wait_limit_reached,
                "made_again": run.made_again or "", "under_load": run.under_load or ""})
    return rec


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
    return any(os.path.exists(os.path.join(folder, m)) for m in MARKERS)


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
        try:
            os.makedirs(requested, exist_ok=True)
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
            return out
        except FileExistsError:
            continue
        except OSError as e:
            raise RunnerError(f"cannot make the result folder {out}: {plain(e)}; give one with --out") from None
    raise RunnerError(f"no free result folder name under {results_root}; give one with --out")


def identity(path):
    """What a program is: its size and content hash."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return {"size": os.path.getsize(path), "sha256": digest.hexdigest()}


def _write_durably(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


class Journal:
    """runs.csv of one result folder, appended one durable line at a time."""

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, RUNS)
        fresh = not os.path.exists(self.path) or os.path.getsize(self.path) == 0
        # A journal goes on with the columns it was begun with.
        fields = JOURNAL_FIELDS if fresh else self._columns() or JOURNAL_FIELDS
        try:
            self._file = open(self.path, "a", newline="", encoding="utf-8")
            self._writer = csv.DictWriter(self._file, fieldnames=fields, extrasaction="ignore")
            if fresh:
                self._writer.writeheader()
                self._sync()
        except OSError as e:
            raise RunnerError(f"cannot write {self.path}: {plain(e)}") from None

    def _columns(self):
        try:
            with open(self.path, newline="", encoding="utf-8") as f:
                return next(csv.reader(f), None)
        except OSError:
            return None

    def _sync(self):
        self._file.flush()
        os.fsync(self._file.fileno())

    def append(self, run):
        """Records one finished run; raises OSError when the disk refuses it."""
        rec = run_record(run)
        rec["label"] = run.deliverable.label
        rec["philosophers"] = json.dumps(run.philosophers) if run.philosophers else ""
        row = {k: "" if rec.get(k) is None else rec[k] for k in self._writer.fieldnames}
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
        try:
            self._writer.writerow(row)
            self._sync()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def close(self):
        try:
            self._file.close()
        except OSError:
            pass


def write_plan(folder, plan):
    try:
        _write_durably(os.path.join(folder, PLAN), json.dumps(plan, indent=2) + "\n")
    except OSError as e:
        raise RunnerError(f"cannot write the plan to {folder}: {plain(e)}; choose another --out") from None


def read_plan(folder):
    path = os.path.join(folder, PLAN)
    try:
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
    except FileNotFoundError:
        raise RunnerError(f"{folder} holds no comparison to resume (no {PLAN})") from None
    except (OSError, ValueError) as e:
        raise RunnerError(f"cannot read {path}: {e}") from None
    if not isinstance(plan, dict) or "argv" not in plan or "programs" not in plan:
        raise RunnerError(f"{path} is not the plan of a forkbench comparison")
    return plan


def _number(text, kind=float):
    return None if text in ("", None) else kind(text)


class RecordedOutcome:
    """What runs.csv keeps of a run's outcome: enough for every figure."""

    def __init__(self, row):
        self.wall_seconds = _number(row["wall_seconds"]) or 0.0
        self.user_seconds = _number(row["user_seconds"])
        self.system_seconds = _number(row["system_seconds"])
        self.voluntary_switches = _number(row["voluntary_switches"], int)
        self.involuntary_switches = _number(row["involuntary_switches"], int)
        self.max_rss_kib = _number(row["max_rss_kib"], int)
        self.exit_code = _number(row["exit_code"], int)
        self.placement = _number(row["placement"], int)
        self.fixed_layout = {"True": True, "False": False}.get(row["fixed_layout"])
        self.steal_share = _number(row.get("steal_share"))
        self.other_work_share = _number(row.get("other_work_share"))
        self.helper_seconds = _number(row.get("helper_seconds"))
        self.contained = row.get("contained") or None
        self.line_arrivals = None


def read_runs(folder, by_label):
    """The runs recorded in folder's runs.csv, for the programs in by_label
    (label -> deliverable). A last line cut off by a crash is dropped."""
    path = os.path.join(folder, RUNS)
    if not os.path.exists(path):
        return []
    runs = []
    try:
        with open(path, newline="", encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise RunnerError(f"cannot read {path}: {plain(e)}") from None
    if text and not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]  # the line a crash cut off
    for row in csv.DictReader(text.splitlines()):
        d = by_label.get(row.get("label"))
        if d is None:
            raise RunnerError(f"{path} records {row.get('label')!r}, which is not among the programs planned")
        try:
            printed = _number(row["printed_seconds"])
            run = Run(d, int(row["pass"]), printed, row["reason"] or None, RecordedOutcome(row),
                      waited=_number(row.get("waited_seconds")) or 0.0,
                      wait_limit_reached=row.get("wait_limit_reached") == "True",
                      made_again=row.get("made_again") or None, under_load=row.get("under_load") or None)
            if row.get("philosophers"):
                run.recorded_philosophers = json.loads(row["philosophers"])
        except (KeyError, ValueError):
            raise RunnerError(f"{path} is damaged near a run of {row.get('label')}") from None
        runs.append(run)
    return runs
