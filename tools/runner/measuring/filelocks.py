"""Who measures: one process per result folder, and one measuring command at
a time per machine, as each spoils the other's figures.

Both are kernel locks (flock) on a file, so a process that ends in any way,
SIGKILL included, lets go of them; a lock file that stays behind decides
nothing by itself. The holder writes who it is into the file, for the
messages of those it keeps out."""

import datetime
import errno
import fcntl
import json
import os
import pwd
import tempfile
import time

from .. import RunnerError, plain
from ..files.reading import lexists, open_regular, read_json
from ..terminal import visible
from ..units import short

FOLDER_LOCK = ".lock"
MACHINE_LOCK = "forkbench-measuring.lock"
# Machine-wide folders, the first one this user may write in; a test or a
# user who wants a lock of their own names another one.
MACHINE_LOCK_DIRS = ("/run/lock",)
LOCK_DIR_VARIABLE = "FORKBENCH_LOCK_DIR"
# Filesystems that do not lock answer with one of these.
_UNSUPPORTED = (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS)
WAIT_POLL = 0.25       # seconds between looks at a lock being waited for
WAIT_REMINDER = 30.0   # seconds between the waiting lines


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


class Unsupported(Exception):
    """The filesystem refuses locks."""


class Held:
    """A lock held through an open file; closing it lets go."""

    def __init__(self, fd, path, writable):
        self.fd, self.path, self.writable = fd, path, writable
        self.since = _now()

    def sign(self, **info):
        """Writes who holds the lock, for the messages of the others."""
        if not self.writable:
            return
        record = dict(info, pid=os.getpid(), since=self.since.strftime("%H:%M:%S UTC"),
                      date=self.since.strftime("%Y-%m-%d"))
        data = (json.dumps(record) + "\n").encode()
        try:
            os.ftruncate(self.fd, 0)
            os.pwrite(self.fd, data, 0)
        except OSError:
            pass

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _open(path):
    """(fd, writable) of the lock file, made if need be, never through a
    link. Only its owner may write in it; every other user opens it to read,
    which is all a lock needs (what its holder wrote is printed only as
    values of the kinds the runner writes). Anything but a regular file
    there is refused (OSError)."""
    try:
        fd = open_regular(path, os.O_RDWR | os.O_CREAT | os.O_EXCL)
        os.fchmod(fd, 0o644)
        return fd, True
    except FileExistsError:
        pass
    try:
        fd, writable = open_regular(path, os.O_RDWR), True
    except PermissionError:
        fd, writable = open_regular(path, os.O_RDONLY), False
    st = os.fstat(fd)
    if st.st_uid == os.geteuid() and st.st_mode & 0o022:
        os.fchmod(fd, 0o644)  # made writable by all by an older runner
    return fd, writable


def try_lock(path):
    """Held, or None while another process holds it. Raises Unsupported
    where the filesystem refuses locks, OSError where the file cannot be made."""
    fd, writable = _open(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        if e.errno in _UNSUPPORTED:
            raise Unsupported() from None
        raise
    return Held(fd, path, writable)


def holder(path):
    """What the holder of a lock wrote about itself (may be empty), the
    values it is known to write only, each of the kind it writes."""
    try:
        record = read_json(path, 4096)
    except (OSError, RunnerError):
        return {}
    if not isinstance(record, dict):
        return {}
    kept = {}
    if isinstance(record.get("pid"), int) and not isinstance(record.get("pid"), bool):
        kept["pid"] = record["pid"]
    for key in ("since", "date", "command", "folder"):
        if isinstance(record.get(key), str):
            kept[key] = visible(record[key][:300])
    return kept


def lock_folder(folder):
    """Takes the folder's lock for this process, or refuses in one line when
    another process is running it. None where the filesystem refuses locks:
    the comparison then runs without one and its report says so."""
    path = os.path.join(folder, FOLDER_LOCK)
    try:
        held = try_lock(path)
    except Unsupported:
        return None
    except OSError as e:
        raise RunnerError(f"cannot make the lock file {path}: {plain(e)}") from None
    if held is None:
        who = holder(path)
        raise RunnerError(f"{folder} is being run by process {who.get('pid', '?')} since "
                          f"{who.get('since', 'a moment ago')}; wait for it, or stop it")
    held.sign(folder=folder)
    return held


def folder_busy(folder):
    """The refusal for a folder that another process is running, or None."""
    path = os.path.join(folder, FOLDER_LOCK)
    if not lexists(path):
        return None
    try:
        held = try_lock(path)
    except (Unsupported, OSError):
        return None
    if held is not None:
        held.release()
        return None
    who = holder(path)
    return (f"{folder} is being run by process {who.get('pid', '?')} since {who.get('since', 'a moment ago')}; "
            "wait for it, or stop it")


def machine_lock_path():
    """The machine-wide lock file: in the folder the environment names, the
    first machine-wide folder this user may write in, or the temporary one."""
    named = os.environ.get(LOCK_DIR_VARIABLE)
    if named:
        return os.path.join(named, MACHINE_LOCK)
    for folder in MACHINE_LOCK_DIRS:
        if os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK):
            return os.path.join(folder, MACHINE_LOCK)
    return os.path.join(tempfile.gettempdir(), MACHINE_LOCK)


def describe_holder(who):
    what = {"compare": "the comparison", "scale": "the scale run",
            "microbench": "the microbenchmarks"}.get(who.get("command"), "a measurement")
    where = f" in {who['folder']}" if who.get("folder") else ""
    since = f", since {who['since']}" if who.get("since") else ""
    return f"{what}{where} (process {who.get('pid', '?')}{since})"


def hold_machine(command, progress, check_stop=lambda: None, clock=time.monotonic):
    """Waits, saying so, until no other comparison, scale run or
    microbenchmark measures on this machine, and holds the machine-wide lock.
    Returns (Held or None, a note for the header when there is no lock)."""
    path = machine_lock_path()
    started, told = clock(), None
    while True:
        try:
            held = try_lock(path)
        except Unsupported:
            return None, f"none: {os.path.dirname(path)} refuses locks"
        except OSError as e:
            folder = os.path.dirname(path)
            if os.environ.get(LOCK_DIR_VARIABLE) and not os.path.isdir(folder):
                raise RunnerError(f"{LOCK_DIR_VARIABLE} names {visible(folder)}, which is not a folder; make it, "
                                  f"or name one that is") from None
            raise RunnerError(f"cannot take the machine-wide lock {path}: {plain(e)}; remove it if no forkbench "
                              "measures now, name another folder with FORKBENCH_LOCK_DIR, or measure with "
                              "--beside-others") from None
        if held is not None:
            held.sign(command=command)
            if told is not None:
                progress(f"forkbench: the other measurement has finished after {short(clock() - started)}; "
                         "going on")
            return held, None
        now = clock()
        if told is None or now - told >= WAIT_REMINDER:
            who = describe_holder(holder(path))
            owner = _owner(path)
            if owner is not None:
                # Its words are that user's to write: say so, and the ways on, at once.
                who = (f"the machine-wide lock {path}, held by a process of user {owner} (what the file says of "
                       f"it is that user's text, not checked: {who}); --beside-others measures at once, beside "
                       f"it, or {LOCK_DIR_VARIABLE}=DIR takes a lock of your own")
            progress(f"forkbench: waiting for {who} to finish" if told is None else
                     f"forkbench: still waiting for {who}, {short(now - started)} so far"
                     + ("" if owner else " (--beside-others runs at once, beside it)"))
            told = now
        check_stop()
        time.sleep(WAIT_POLL)


def _owner(path):
    """The name of the user whose lock file this is, when it is not this
    user's own (None when it is, or cannot be told)."""
    try:
        uid = os.stat(path, follow_symlinks=False).st_uid
    except OSError:
        return None
    if uid == os.geteuid():
        return None
    try:
        return visible(pwd.getpwuid(uid).pw_name)
    except KeyError:
        return f"id {uid}"

