"""The record of a comparison, written ahead of everything derived from it.

A result folder is made at the start, uniquely, and holds from then on
plan.json (the options, the selection and the identity of every program)
and runs.csv, to which each finished run is appended and flushed to disk the
moment it ends. The report, the JSON, the summary and the charts are made
from these two files, at the end or on any interruption; and a cut
comparison goes on from them (--resume)."""

import csv
import hashlib
import json
import os
import signal

from .. import RunnerError, plain, read_back
from ..analysis.summary import Run
from ..files.reading import lexists, read_head, read_json, read_text
from ..files.writing import open_append, place
from ..programs.builds import WINDOWS_ARCHES
from ..stop import STOPPING_SIGNALS
from ..terminal import csv_cell, visible
from .check import plausible_time
from .execute import Outcome
from .result_folder import PLAN, RUNS


SETTING_FIELDS = ("deliverable", "arch", "lock_kind", "yield_between_attempts", "philosopher_count", "chopstick_padding")
# What runs.csv keeps of a run's outcome, and how each is read back: checked
# as it was when measured. The older columns must be there; the later ones
# may be missing from a journal written before them.
_RECORDED = {
    "wall_seconds": lambda row: read_back.number(row["wall_seconds"], "wall_seconds") or 0.0,
    "user_seconds": lambda row: read_back.number(row["user_seconds"], "user_seconds"),
    "system_seconds": lambda row: read_back.number(row["system_seconds"], "system_seconds"),
    "voluntary_switches": lambda row: read_back.count(row["voluntary_switches"], "voluntary_switches"),
    "involuntary_switches": lambda row: read_back.count(row["involuntary_switches"], "involuntary_switches"),
    "max_rss_kib": lambda row: read_back.count(row["max_rss_kib"], "max_rss_kib"),
    "exit_code": lambda row: read_back.count(row["exit_code"], "exit_code", low=-1, high=255),
    "placement": lambda row: read_back.count(row["placement"], "placement", high=1 << 20),
    "fixed_layout": lambda row: {"True": True, "False": False}.get(row["fixed_layout"]),
    "steal_share": lambda row: read_back.share(row.get("steal_share"), "steal_share"),
    "other_work_share": lambda row: read_back.share(row.get("other_work_share"), "other_work_share"),
    "helper_seconds": lambda row: read_back.number(row.get("helper_seconds"), "helper_seconds"),
    "contained": lambda row: row.get("contained") if row.get("contained") in ("namespace", "subreaper") else None,
}
OUTCOME_FIELDS = tuple(_RECORDED)
RUN_FIELDS = SETTING_FIELDS + ("pass", "valid", "reason", "printed_seconds", "ns_per_meal",
                               "finish_spread") + OUTCOME_FIELDS + ("waited_seconds", "wait_limit_reached",
                                                                    "made_again", "under_load",
                                                                    "spent_seconds")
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
    rec.update({"pass": run.index, "valid": run.valid, "reason": run.reason or "",
                "printed_seconds": run.printed_seconds,
                "ns_per_meal": d.ns_per_meal(run.printed_seconds) if run.valid else None,
                "finish_spread": run.finish_spread})
    for f in OUTCOME_FIELDS:
        rec[f] = getattr(o, f) if o is not None else None
    rec.update({"waited_seconds": round(run.waited or 0.0, 2), "wait_limit_reached": run.wait_limit_reached,
                "made_again": run.made_again or "", "under_load": run.under_load or "",
                # What the run took of the budget: its tries, its waits and the runner's time since the run before.
                "spent_seconds": None if run.spent is None else round(run.spent, 3)})
    return rec


def identity(path):
    """What a program is: its size and content hash."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return {"size": os.path.getsize(path), "sha256": digest.hexdigest()}


def _write_durably(path, text):
    def write(aside):
        with open(aside, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
    place(os.path.dirname(path), os.path.basename(path), write)


class Journal:
    """runs.csv of one result folder, appended one durable line at a time."""

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, RUNS)
        try:
            fresh = not lexists(self.path) or read_head(self.path, 0) == b""
        except RunnerError as e:
            raise RunnerError(f"cannot write {self.path}: {e}") from None
        # A journal goes on with the columns it was begun with.
        fields = JOURNAL_FIELDS if fresh else self._columns() or JOURNAL_FIELDS
        try:
            self._file = os.fdopen(open_append(self.path), "a", newline="", encoding="utf-8")
            self._writer = csv.DictWriter(self._file, fieldnames=fields, extrasaction="ignore")
            if fresh:
                self._writer.writeheader()
                self._sync()
        except OSError as e:
            raise RunnerError(f"cannot write {self.path}: {plain(e)}") from None

    def _columns(self):
        try:
            return next(csv.reader(read_text(self.path).splitlines()[:1]), None)
        except (OSError, RunnerError, csv.Error):
            return None

    def _sync(self):
        self._file.flush()
        os.fsync(self._file.fileno())

    def append(self, run):
        """Records one finished run; raises OSError when the disk refuses it."""
        rec = run_record(run)
        rec["label"] = run.deliverable.label
        rec["philosophers"] = json.dumps(run.philosophers) if run.philosophers else ""
        row = {k: csv_cell(rec.get(k)) for k in self._writer.fieldnames}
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
        plan = read_json(path)
    except FileNotFoundError:
        if not os.path.lexists(folder):
            raise RunnerError(f"{folder} does not exist; --resume takes a result folder, e.g. one that "
                              "'./forkbench results' lists") from None
        raise RunnerError(f"{folder} holds no comparison to resume (no {PLAN})") from None
    if not isinstance(plan, dict) or "argv" not in plan or not isinstance(plan.get("programs"), dict) \
            or not isinstance(plan.get("header", {}), dict):
        raise RunnerError(f"{path} is not the plan of a forkbench comparison")
    return plan


def recorded_outcome(row):
    """What runs.csv keeps of a run's outcome, as the Outcome it was: enough
    for every figure, each value checked as it was when measured; what the
    journal does not keep (the run's output) is empty."""
    return Outcome(stdout="", stderr="", signal=0, timed_out=False, timeout=None,
                   **{name: read(row) for name, read in _RECORDED.items()})


def _philosophers(text, count):
    records = json.loads(text)
    if not isinstance(records, list) or len(records) > count:
        raise read_back.Bad(f"philosophers is not a list of at most {count}")
    kept = []
    for r in records:
        if not isinstance(r, dict):
            raise read_back.Bad("philosophers holds something other than a philosopher")
        kept.append({"number": read_back.count(r.get("number"), "a philosopher's number", low=1, high=count,
                                            optional=False),
                     "start_s": read_back.number(r.get("start_s"), "a philosopher's start", optional=False),
                     "end_s": read_back.number(r.get("end_s"), "a philosopher's end", optional=False)})
    return kept


def recorded_run(row, d):
    """The run a journal's row records, its figures checked as a run's are
    when it is measured. Raises read_back.Bad."""
    outcome = recorded_outcome(row)
    reason = read_back.text(row["reason"], "reason", limit=500) or None
    printed = read_back.seconds(row["printed_seconds"], "printed_seconds")
    if reason is None:
        if printed is None:
            raise read_back.Bad("a valid run has no printed time")
        why = plausible_time(printed, outcome.wall_seconds, windows=d.arch in WINDOWS_ARCHES,
                             start_and_exit=d.start_and_exit)
        if why:
            raise read_back.Bad(why)
    run = Run(d, read_back.count(row["pass"], "pass", low=1, high=10 ** 6, optional=False), printed, reason, outcome,
              waited=read_back.number(row.get("waited_seconds"), "waited_seconds") or 0.0,
              wait_limit_reached=row.get("wait_limit_reached") == "True",
              made_again=read_back.text(row.get("made_again") or "", "made_again") or None,
              under_load=read_back.text(row.get("under_load") or "", "under_load") or None,
              spent=read_back.number(row.get("spent_seconds"), "spent_seconds"))
    if row.get("philosophers"):
        run.recorded_philosophers = _philosophers(row["philosophers"], d.philosopher_count)
    return run


def read_runs(folder, by_label):
    """The runs recorded in folder's runs.csv, for the programs in by_label
    (label -> deliverable). A last line cut off by a crash is dropped."""
    path = os.path.join(folder, RUNS)
    if not lexists(path):
        return []
    text = read_text(path)
    if text and not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]  # the line a crash cut off
    runs = []
    try:
        for line, row in enumerate(csv.DictReader(text.splitlines()), start=2):
            d = by_label.get(row.get("label"))
            if d is None:
                raise RunnerError(f"{path} records {visible(str(row.get('label'))[:80])!r}, which is not among "
                                  "the programs planned")
            try:
                runs.append(recorded_run(row, d))
            except (KeyError, TypeError, ValueError, RecursionError) as e:
                why = f": {e}" if isinstance(e, read_back.Bad) else ""
                raise RunnerError(f"{path} is damaged at line {line}, a run of {d.label}{why}") from None
    except csv.Error as e:
        raise RunnerError(f"{path} is damaged: {e}") from None
    return _spent_whole(runs)


def _spent_whole(runs):
    """The runs, each counted one carrying what it took of the budget: a
    journal begun before it kept that figure has it made of the run's own
    tries, those made again before it included."""
    aside = {}
    for run in runs:
        key = (run.deliverable.label, run.index)
        if run.made_again:
            if run.spent is None:
                aside[key] = aside.get(key, 0.0) + run.cost
            continue
        if run.spent is None:
            run.spent = run.cost + aside.get(key, 0.0)
        aside.pop(key, None)
    return runs
