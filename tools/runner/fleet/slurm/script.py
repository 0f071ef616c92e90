"""The batch script of each node's job and the sbatch options it holds:
the fleet's own, the site's (--sbatch) checked, the site's set-up lines
(--before), and when Slurm warns the nodes before the time limit."""

import os
import re
import shlex
import signal

from ... import RunnerError
from ...programs.builds import REPO
from ...terminal import visible
from ..record import FLEET, NODES, SCRIPT, job_name
from .jobs import end_note
from .times import h_mm_ss


# Slurm warns the nodes this long before the job's time limit (a fifth of a
# short limit), so that each comparison stops and writes its report within it.
WARNING = 300
# What a line of the batch script may not hold: a control character would
# end it (a newline there starts a command); nor may a path it names hold a
# quote, which would end its directive.
CONTROL = re.compile(r"[\x00-\x1f\x7f]")
UNSCRIPTABLE = re.compile(r'[\x00-\x1f\x7f"]')
# What Slurm's names of partitions, accounts and constraints are made of.
SLURM_NAME = re.compile(r"^[A-Za-z0-9_.,&|()\[\]*:=-]+$")
# The sbatch options the fleet sets itself, or that would change what its job is.
OWN_SBATCH = ("job-name", "exclusive", "requeue", "time", "nodes", "nodelist", "constraint", "partition",
              "account", "output", "error", "open-mode", "array", "wrap", "parsable", "test-only", "hold",
              "chdir", "ntasks", "export", "signal", "dependency")
SBATCH_OPTION = re.compile(r"^--([a-z][a-z0-9-]*)(=[^\x00-\x1f\x7f\"\s]+)?$")
# The sbatch options that would break what the fleet promises, and how.
BREAKING_SBATCH = {
    "no-requeue": "a requeued or preempted node goes on from its journal; without a requeue it would end with its "
                  "runs cut (resubmit the fleet instead)",
    "time-min": "a job started with less than its --time could be cut before its comparisons end, and the nodes "
                "would then measure for unequal times; give the fleet's own --time",
}


def check_slurm_name(key, value):
    """A value given for Slurm (a partition, features), or read from a
    fleet's record, refused where it holds what Slurm's names do not."""
    if value and not (isinstance(value, str) and SLURM_NAME.match(value)):
        raise RunnerError(f"--{key.replace('_', '-')} {visible(str(value))[:200]!r} holds characters Slurm's names "
                          "do not")


def site_options(given):
    """The --sbatch options as sbatch takes them, each checked: an option's
    shape, never one the fleet sets, nothing that ends a script's line."""
    found = []
    for option in given:
        option = option if option.startswith("--") else "--" + option
        m = SBATCH_OPTION.match(option)
        if not m:
            raise RunnerError(f"--sbatch {visible(option)!r} is no sbatch option (give it as --sbatch=--qos=high)")
        if m.group(1) in BREAKING_SBATCH:
            raise RunnerError(f"--sbatch {visible(option)!r} is refused: {BREAKING_SBATCH[m.group(1)]}")
        if m.group(1) in OWN_SBATCH:
            raise RunnerError(f"--sbatch {visible(option)!r}: the fleet sets --{m.group(1)} itself"
                              + (" (give the fleet's own --time)" if m.group(1) == "time" else ""))
        found.append(option)
    return found


def before_commands(given):
    """The --before commands, each one line of the batch script."""
    for command in given:
        if not isinstance(command, str) or CONTROL.search(command) or not command.strip():
            raise RunnerError(f"--before {visible(str(command))[:200]!r} is not one line of a shell script")
    return list(given)


def warning(limit):
    """Seconds before a time limit at which Slurm signals the nodes."""
    return int(min(WARNING, limit // 5))


# Slurm may signal up to a minute before the warning's time, and the step starts a little after the job.
LATE_WARNING = 90


def is_the_warning(signum, ran, limit):
    """Whether a stop by this signal, this many seconds after the node's step
    started, is Slurm's warning before the job's time limit (limit seconds,
    or None)."""
    return signum == signal.SIGTERM and bool(limit) and ran >= limit - warning(limit) - LATE_WARNING


def job_options(record, partition=True):
    """What each node's job asks of Slurm, as sbatch options (its one node
    and its output aside; its partition too, where not partition)."""
    options = [f"--job-name={job_name(record)}", "--exclusive", "--requeue", f"--time={h_mm_ss(record['time_limit'])}",
               # SIGTERM to the node's step that long before the limit: its comparison stops and reports.
               f"--signal=TERM@{warning(record['time_limit'])}"]
    for key in ("constraint", "partition", "account"):
        if record.get(key) and (partition or key != "partition"):
            options.append(f"--{key}={record[key]}")
    return options + list(record.get("sbatch") or [])


def batch_script(folder, record):
    """The batch script of each node's job, made from the fleet's record by
    this code (never read back from the folder), to run this checkout:
    readable, and runnable by hand. Each value the record gives it is checked
    as submit checked it."""
    try:
        if not (isinstance(record.get("sbatch") or [], list) and isinstance(record.get("before") or [], list)):
            raise RunnerError("its site options are not lists")
        if not record.get("time_limit"):
            raise RunnerError("it holds no time limit")
        site_options(record.get("sbatch") or [])
        before_commands(record.get("before") or [])
        for key in ("constraint", "partition", "account"):
            check_slurm_name(key, record.get(key))
        for what, path in (("the fleet's folder", folder), ("the checkout's folder", REPO)):
            if UNSCRIPTABLE.search(path):
                raise RunnerError(f"{what} {visible(path)!r} holds a control character or a quote")
    except RunnerError as e:
        raise RunnerError(f"{os.path.join(folder, FLEET)} is damaged: {e}") from None
    q = shlex.quote
    directives = ["--nodes=1", *job_options(record), "--open-mode=append",
                  f'--output="{os.path.join(folder, "slurm-%j.out")}"']
    lines = ["#!/bin/bash",
             "# A forkbench fleet, written by './forkbench fleet submit': a job a node, each of this script.",
             "# A node's job can be submitted again by hand:",
             f"#     sbatch --nodelist=NODE {q(os.path.join(folder, SCRIPT))}",
             "# It runs one step on its node: the build, the comparison (going on from its journal when the",
             "# job was requeued) and a note of how it ended; the last node to end makes the across report."]
    lines += [f"#SBATCH {d}" for d in directives]
    lines += ["set -u",
              "umask 022  # what the job writes into the fleet's folder is its owner's alone",
              f"repo={q(REPO)}",
              f"fleet={q(folder)}",
              *_set_up_lines(record.get("before") or []),
              'node="$SLURMD_NODENAME"',
              'srun --whole --nodes=1 --ntasks=1 --job-name="forkbench-$node" \\',
              '    "$repo/forkbench" fleet node "$fleet" "$node"',
              "ended=$?",
              "# Made once every node's comparisons have ended; until then it says which it waits for.",
              '"$repo/forkbench" fleet across --last "$fleet"',
              "# The script's end, for the status once Slurm has forgotten the job.",
              f'echo "$ended" > "$fleet/{NODES}/{end_note("$SLURM_JOB_ID")}"',
              'exit "$ended"',
              ""]
    return "\n".join(lines)


def _set_up_lines(before):
    """The site's set-up commands, each followed by its check: one that fails
    stops the job, and the node's note says which."""
    if not before:
        return []
    lines = ["# What the site wants run first; the node's step inherits its environment. A line that fails",
             "# stops the job, and the node notes which.",
             "set_up_failed() {",
             '    "$repo/forkbench" fleet node "$fleet" "$SLURMD_NODENAME" --set-up-failed "$1" "$2"',
             "    exit 1",
             "}"]
    for i, command in enumerate(before, 1):
        lines += [command, f'set_up=$?; [ "$set_up" -eq 0 ] || set_up_failed {i} "$set_up"']
    return lines
