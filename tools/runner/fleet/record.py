"""A fleet's folder: what it holds, its record (fleet.json), and what the
nodes wrote of themselves into it; who may act on it."""

import os
import pwd
import re
import secrets
import stat

from .. import RunnerError, plain, read_back
from ..files.folders import hold, open_folder
from ..files.reading import read_json
from ..files.writing import place, write_json


FLEET = "fleet.json"
SCRIPT = "fleet.sbatch"
NODES = "nodes"
BUILDS = "builds"
ACROSS = "across"
ACROSS_LOCK = "across.lock"  # in NODES
NODE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
JOB_ID = re.compile(r"^[0-9]{1,20}$")
MAX_REPEATS = 1000  # comparisons one after another on a node
MAX_NODES = 4096  # a job each
VERSION = 3
# The fleet's own id, in the name of each of its jobs: what tells them from
# another fleet's, whatever a folder holds or links to.
FLEET_ID = re.compile(r"^[0-9a-f]{12}$")
JOB_NAME = "forkbench-fleet"
CLUSTER_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")
SUBMIT_TIME = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$")
# The files of a fleet's folder its commands act on (and their notes, in
# NODES): its owner's alone, none of them a link.
OWN_FILES = (FLEET, SCRIPT)
NOTE = re.compile(r"^(?:[A-Za-z0-9][A-Za-z0-9._-]{0,63}\.json|job-[0-9]{1,20}\.end)$")


def new_fleet_id():
    return secrets.token_hex(6)


def job_name(record):
    """The name each of the fleet's jobs has in Slurm (and in squeue)."""
    return f"{JOB_NAME}-{record['id']}"


def write_record(folder, record):
    place(folder, FLEET, lambda path: write_json(path, record))


def read_record(folder, identified=True):
    """The fleet's record, checked. Only identified, to act on the fleet's
    jobs, must it hold the fleet's id: an older fleet's folder is still
    listed and removed as a fleet's."""
    path = os.path.join(folder, FLEET)
    try:
        record = read_json(path, 1024 * 1024)
    except FileNotFoundError:
        if not os.path.lexists(folder):
            raise RunnerError(f"{folder} does not exist; give a fleet's folder, as 'fleet submit --out DIR' "
                              "made it") from None
        raise RunnerError(f"{folder} is not a fleet's folder (no {FLEET}); submit one with "
                          "'./forkbench fleet submit --out DIR'") from None
    if not isinstance(record, dict) or not isinstance(record.get("compare"), list) \
            or not all(isinstance(a, str) for a in record["compare"]):
        raise RunnerError(f"{path} is damaged: it is no fleet's record")
    jobs = record.get("jobs") or []
    # A job id reaches Slurm's commands: digits only, never an option.
    if not isinstance(jobs, list) or not all(isinstance(j, str) and JOB_ID.match(j) for j in jobs):
        raise RunnerError(f"{path} is damaged: its jobs are not Slurm job ids")
    # Each node's jobs, the latest last; a node's name reaches Slurm as a --nodelist.
    node_jobs = record.get("node_jobs") or {}
    if not isinstance(node_jobs, dict) or not all(
            isinstance(n, str) and NODE_NAME.match(n) and isinstance(js, list) and js
            and all(isinstance(j, str) and j in jobs for j in js) for n, js in node_jobs.items()):
        raise RunnerError(f"{path} is damaged: its nodes' jobs are not node names with the fleet's jobs")
    record["jobs"], record["node_jobs"] = list(jobs), {n: list(js) for n, js in node_jobs.items()}
    # The nodes picked at submit, a job each, whether or not Slurm took it.
    planned = record.get("planned") or []
    if not isinstance(planned, list) or not all(isinstance(n, str) and NODE_NAME.match(n) for n in planned):
        raise RunnerError(f"{path} is damaged: its planned nodes are not node names")
    record["planned"] = list(planned)
    if (identified or "id" in record) and not (isinstance(record.get("id"), str) and FLEET_ID.match(record["id"])):
        raise RunnerError(f"{path} holds no fleet id: a fleet submitted by an older forkbench, whose jobs cannot be "
                          "told from another fleet's; follow them with squeue, or submit the fleet again")
    cluster = record.get("cluster")
    if cluster is not None and not (isinstance(cluster, str) and CLUSTER_NAME.match(cluster)):
        raise RunnerError(f"{path} is damaged: its cluster is no cluster's name")
    # When Slurm took each job: a job of the same id submitted at another time is another's.
    submit_times = record.get("submit_times") or {}
    if not isinstance(submit_times, dict) or not all(
            j in jobs and isinstance(t, str) and SUBMIT_TIME.match(t) for j, t in submit_times.items()):
        raise RunnerError(f"{path} is damaged: its submit times are not times of the fleet's jobs")
    record["submit_times"] = dict(submit_times)
    try:
        record["repeats"] = read_back.count(record.get("repeats") or 1, "repeats", low=1, high=MAX_REPEATS)
        # The job's time limit, in seconds (Slurm's own bound is a year); None where not recorded.
        record["time_limit"] = read_back.number(record.get("time_limit"), "time_limit", low=1.0, high=366 * 86400.0)
    except read_back.Bad as e:
        raise RunnerError(f"{path} is damaged: {e}") from None
    return record


def comparison_folders(folder, node, repeats):
    return [os.path.join(folder, node if repeats == 1 else f"{node}-{k}") for k in range(1, repeats + 1)]


def latest_job(record, node):
    """The node's last job (its first, or one resubmitted), or None where it was given none."""
    return (record["node_jobs"].get(node) or [None])[-1]


def known_nodes(folder, record):
    """The nodes picked for the fleet, those its jobs were given, and those
    that wrote a note (a job submitted by hand, say) as the fleet's owner: a
    note someone else put there names no node of the fleet."""
    names = set(record.get("node_jobs") or ()) | set(record.get("planned") or ())
    notes = os.path.join(folder, NODES)
    try:
        owner, entries = os.lstat(os.path.join(folder, FLEET)).st_uid, os.listdir(notes)
    except OSError:
        return sorted(names)
    names.update(entry[:-5] for entry in entries if entry.endswith(".json") and NODE_NAME.match(entry[:-5])
                 and _owner_of(os.path.join(notes, entry)) == owner)
    return sorted(names)


def _owner_of(path):
    try:
        return os.lstat(path).st_uid
    except OSError:
        return None


def node_note(folder, name):
    try:
        record = read_json(os.path.join(folder, NODES, name + ".json"), 64 * 1024)
    except (OSError, RunnerError):
        return {}
    return read_back.header(record) if isinstance(record, dict) else {}


def _owner(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def _not_yours(path, st):
    """Why the entry of this lstat is not one this user alone may have written, or None."""
    if stat.S_ISLNK(st.st_mode):
        return f"{path} is a link (owned by {_owner(st.st_uid)}); a fleet's files are its folder's own"
    if st.st_uid != os.geteuid():
        return f"{path} belongs to {_owner(st.st_uid)}, not to you ({_owner(os.geteuid())})"
    if st.st_mode & 0o022:
        return f"{path} (owned by {_owner(st.st_uid)}) may be written by its group or anyone"
    return None


def hold_own(folder, action):
    """Holds the fleet's folder for a command that acts on it (resubmit,
    cancel, a node's step): the folder, its record, its script and its notes
    must be this user's own, which no one else may write; refused in one line
    naming the owner. From here on the folder is reached through its
    descriptor."""
    def refuse(why):
        raise RunnerError(f"fleet {action} refuses {folder}: {why}; a fleet's folder, record and notes must be "
                          "yours alone (chmod go-w, or act on a fleet of your own)")
    try:
        fd = open_folder(folder, writing=False)
    except FileNotFoundError:
        raise RunnerError(f"{folder} does not exist; give a fleet's folder, as 'fleet submit --out DIR' "
                          "made it") from None
    except OSError as e:
        raise RunnerError(f"cannot use {folder}: {plain(e)}") from None
    try:
        why = _not_yours(folder, os.fstat(fd))
        if why:
            refuse(why)
        for name in OWN_FILES + (NODES,):
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                continue
            why = _not_yours(os.path.join(folder, name), st)
            if why:
                refuse(why)
        try:
            notes = os.open(NODES, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        except FileNotFoundError:
            notes = None
        if notes is not None:
            try:
                for name in os.listdir(notes):
                    if NOTE.match(name):
                        why = _not_yours(os.path.join(folder, NODES, name),
                                         os.stat(name, dir_fd=notes, follow_symlinks=False))
                        if why:
                            refuse(why)
            finally:
                os.close(notes)
    finally:
        os.close(fd)
    try:
        hold(folder, others=0o022)  # opened again, and checked again, as it is held
    except RunnerError as e:
        refuse(str(e))
