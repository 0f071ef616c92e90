"""fleet node DIR NODE: one node's part of a fleet, run by the batch
script's step on that node: its build, its comparisons (going on from their
journals after a requeue), and a note of how it ended."""

import datetime
import functools
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from .. import RunnerError, plain
from ..files.writing import make_folders, place, write_json
from ..install import lacking, lacking_said
from ..measuring.machine import cpu_model, git_commit
from ..measuring.result_folder import PLAN, is_complete
from ..programs.builds import REPO, CMake, parse_arches
from ..programs.selection import build_selection
from ..terminal import visible
from .build_folder import build_root as build_folder_of
from .record import FLEET, NODE_NAME, NODES, comparison_folders, hold_own, read_record
from .slurm import is_the_warning, node_features, processors_given, restarts, this_job, warning
from .submit import check_compare


def _node_record(folder, node, **fields):
    path_folder = os.path.join(folder, NODES)
    make_folders(path_folder)
    record = dict(node=node, at=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"),
                  job=this_job(), restarts=restarts(), host=socket.gethostname(), kind=_kind(node), **fields)
    place(path_folder, node + ".json", lambda path: write_json(path, record))


@functools.cache
def _kind(node):
    """What the node is, for across to pool the nodes of one kind: its
    processor and the features Slurm knows it by."""
    try:
        features = node_features(node)
    except RunnerError:
        features = ""  # no scontrol here: the processor alone
    # The processors Slurm gives the job, not all the machine's (a node configured with fewer).
    processors = processors_given() or len(os.sched_getaffinity(0))
    return {"cpu_model": cpu_model(), "logical_processors": processors, "features": features}


def node(argv, context):
    """fleet node DIR NODE: one node's part, run by the batch script's step."""
    set_up = argv[2:]
    if len(argv) not in (2, 5) or not NODE_NAME.match(argv[1]) or set_up and (
            set_up[0] != "--set-up-failed" or not all(a.isdigit() for a in set_up[1:])):
        raise RunnerError("fleet node DIR NODE is run by the fleet's batch script")
    folder, name = os.path.abspath(argv[0]), argv[1]
    if set_up:
        return _set_up_failed(folder, name, int(set_up[1]), int(set_up[2]))
    started = time.monotonic()
    if not os.path.isfile(os.path.join(folder, FLEET)):
        print(f"forkbench: node {name} cannot see {folder}: the fleet's folder must be on a filesystem the nodes "
              "share", file=sys.stderr)
        return 3
    # The record says what to measure, never what to run: the code is this checkout's, the one the batch
    # script started, and the folder must be this user's alone.
    hold_own(folder, "node")
    record = read_record(folder)
    compare_argv = list(record["compare"])
    options = check_compare(compare_argv)
    env = dict(os.environ)
    # Nodes of a test cluster share one host: each its own machine-wide lock.
    if env.get("FORKBENCH_LOCK_DIR"):
        env["FORKBENCH_LOCK_DIR"] = os.path.join(env["FORKBENCH_LOCK_DIR"], name)
        os.makedirs(env["FORKBENCH_LOCK_DIR"], exist_ok=True)
    pinned, now = record.get("commit"), git_commit(REPO)
    if isinstance(pinned, str) and pinned not in ("", "unknown") and now != pinned:
        # A requeue or a resubmit after the checkout moved would measure other code under the same name.
        _node_record(folder, name, state="failed",
                     why=f"the checkout {REPO} is at commit {visible(now)[:12]}, and the fleet was "
                         f"submitted at {visible(pinned)[:12]}: check that commit out there, or submit a new fleet")
        return 1
    lack = lacking(builds=not options.bin)
    if lack:
        _node_record(folder, name, state="failed", why=lacking_said(lack, "the node"))
        return 1
    state = {"stop": None}

    def stopping(signum, frame):
        state["stop"], state["at"] = signum, time.monotonic()  # the comparison has it too and saves its runs
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stopping)
    _node_record(folder, name, state="running")
    if not options.bin:
        # The programs for this node's processor, in a build folder of its own.
        try:
            build_root = build_folder_of(folder, record, name)
        except (OSError, RunnerError) as e:
            _node_record(folder, name, state="failed", why=f"its build folder: {e}")
            return 1
        builder = CMake(REPO, build_root=build_root)
        build = parse_arches(options.arch)[0]
        bin_dir = os.path.join(builder.binary_dir(build.preset), "bin")
        try:
            build_selection(options, {build.arch: bin_dir}, builder)
        except (RunnerError, KeyboardInterrupt) as e:
            _node_record(folder, name, state="stopped" if state["stop"] else "failed",
                         why="stopped while building" if state["stop"] else f"its build failed: {e}")
            return 1
        compare_argv += ["--bin", bin_dir, "--no-build"]
    for out in comparison_folders(folder, name, record["repeats"]):
        if is_complete(out):
            continue
        again = os.path.isfile(os.path.join(out, PLAN))
        argv_now = ["compare", "--resume", out] if again else ["compare", *compare_argv, "--out", out]
        code = _step([sys.executable, "-m", "tools.runner", *argv_now], env, REPO, state)
        if state["stop"]:
            limit = _job_limit(record)
            if is_the_warning(state["stop"], state["at"] - started, limit):
                _node_record(folder, name, state="stopped", time_limit=True,
                             why=f"stopped at Slurm's warning {warning(limit)} s before the job's time limit; its "
                                 f"runs are kept, and './forkbench fleet resubmit {folder}' goes on from them")
            else:
                _node_record(folder, name, state="stopped", why=f"stopped by {signal.Signals(state['stop']).name} "
                             "(cancelled, preempted or requeued); its runs are kept")
            return 128 + state["stop"]
        if code not in (0, 1) or not is_complete(out):
            _node_record(folder, name, state="failed", why=ended(code))
            return 1
    if not options.bin and record.get("build_dir"):
        # Scratch is the node's, shared with other users and jobs: the build goes once the node is done.
        shutil.rmtree(build_root, ignore_errors=True)
        try:
            os.rmdir(os.path.dirname(build_root))  # the fleet's folder in scratch, once no node builds there
        except OSError:
            pass
    _node_record(folder, name, state="done")
    return 0


def _job_limit(record):
    """This job's time limit in seconds: the one it was resubmitted with, else the fleet's."""
    given = (record.get("job_time_limits") or {}) if isinstance(record.get("job_time_limits"), dict) else {}
    limit = given.get(this_job() or "")
    ok = isinstance(limit, (int, float)) and not isinstance(limit, bool) and 0 < limit <= 366 * 86400
    return limit if ok else record["time_limit"]


def _set_up_failed(folder, name, line, status):
    """The note of a node whose job stopped at a site set-up line that failed."""
    before = read_record(folder).get("before")
    command = before[line - 1] if isinstance(before, list) and 0 < line <= len(before) else None
    said = f" ({visible(command)[:200]!r})" if isinstance(command, str) else ""
    _node_record(folder, name, state="failed",
                 why=f"its set-up line {line}{said} failed with exit status {status}, so the job stopped before "
                     "anything was built or measured; mend the node's set-up, or submit the fleet again with another --before")
    return 1


def ended(code):
    """How a comparison that did not end whole ended, in words."""
    if code < 0:
        try:
            return f"its comparison was killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"its comparison was killed by signal {-code}"
    return f"its comparison ended with exit status {code}"


def _step(argv, env, cwd, state):
    """Runs one part of a node's work to its end, a stop included."""
    try:
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=sys.stderr.fileno(), stderr=sys.stderr.fileno())
    except OSError as e:
        print(f"forkbench: cannot run {argv[0]}: {plain(e)}", file=sys.stderr)
        return 127
    return proc.wait()  # a stop's signal is noted by its handler, and the wait goes on
