"""Files in folders that someone else may have made or touched: a result
folder copied from a colleague, an unpacked zip, a folder on a shared
filesystem. What is read there is a regular file, opened without following
a link, and read only up to a bound; what is written there is made new under
a name no one can guess and moved into place, so a link planted in the
folder is replaced, never written through."""

import errno
import json
import os
import stat
import tempfile

from . import RunnerError, plain
from .output import visible

# The largest file the runner reads from a folder: a comparison's journal of
# 35 programs and 1,000 passes is about 20 MB.
MAX_READ = 64 * 1024 * 1024

_NOFOLLOW = os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)


def read_bytes(path, limit=MAX_READ, whole=True):
    """The bytes of the regular file at path, at most limit of them.
    Raises FileNotFoundError when it is not there, RunnerError when it is a
    link, not a regular file, or (whole) larger than limit."""
    try:
        # Non-blocking, so that a FIFO planted there cannot hang the open.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | _NOFOLLOW)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise RunnerError(f"{visible(path)} is a link; the runner reads only the files themselves") from None
        if e.errno == errno.ENOENT:
            raise
        raise RunnerError(f"cannot read {visible(path)}: {plain(e)}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise RunnerError(f"{visible(path)} is not a regular file; the runner reads only regular files")
        chunks, size = [], 0
        end = limit + 1 if whole else limit
        while size < end:
            chunk = os.read(fd, min(1 << 20, end - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if whole and size > limit:
            size = f"{limit // (1024 * 1024)} MiB" if limit >= 1024 * 1024 else f"{limit // 1024} KiB"
            raise RunnerError(f"{visible(path)} is larger than the {size} a forkbench file of its kind can be")
        return b"".join(chunks)
    except OSError as e:
        raise RunnerError(f"cannot read {visible(path)}: {plain(e)}") from None
    finally:
        os.close(fd)


def read_head(path, limit):
    """The first bytes of the regular file at path, limit + 1 at most (one
    more than limit tells that there were more). Raises as read_bytes."""
    return read_bytes(path, limit + 1, whole=False)


def read_text(path, limit=MAX_READ):
    """read_bytes as UTF-8 text (undecodable bytes replaced)."""
    return read_bytes(path, limit).decode("utf-8", "replace")


def _no_constant(name):
    raise ValueError(f"{name} is not a number JSON allows")


def read_json(path, limit=MAX_READ):
    """The JSON document in the regular file at path. Raises
    FileNotFoundError, or RunnerError naming the file when it is no JSON
    (NaN and Infinity, which the format does not allow, included) or is
    nested too deep to read."""
    text = read_text(path, limit)
    try:
        return json.loads(text, parse_constant=_no_constant)
    except (ValueError, RecursionError) as e:
        why = "it is nested too deep" if isinstance(e, RecursionError) else str(e)[:200]
        raise RunnerError(f"cannot read {visible(path)}: {why}") from None


def place(folder, name, write):
    """write(path) writes the file aside, in a file of its own made new under
    an unguessable name; then it is moved into place (replacing whatever
    entry was there, a link included), so that no half-written file is ever
    presented and nothing planted is written through."""
    fd, aside = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    os.close(fd)
    try:
        write(aside)
        os.chmod(aside, 0o644)
        os.replace(aside, os.path.join(folder, name))
    except BaseException:
        try:
            os.remove(aside)
        except OSError:
            pass
        raise


def _is(path, kind):
    try:
        return kind(os.lstat(path).st_mode)
    except OSError:
        return False


def is_file(path):
    """Whether path is a regular file itself (a link to one is not)."""
    return _is(path, stat.S_ISREG)


def is_folder(path):
    """Whether path is a folder itself (a link to one is not)."""
    return _is(path, stat.S_ISDIR)


def open_append(path):
    """path opened for appending, made if need be, never through a link."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | _NOFOLLOW, 0o644)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", path)
    return fd


def owned_folder(path, root_too=False, others=0o002):
    """Why an existing path is no folder of this user's (or, root_too, of
    root's) that none of `others` (mode bits) may write in, or None."""
    try:
        st = os.lstat(path)
    except OSError as e:
        return plain(e)
    if stat.S_ISLNK(st.st_mode):
        return "it is a link; give the folder itself"
    if not stat.S_ISDIR(st.st_mode):
        return "a file of that name is there"
    if st.st_uid != os.geteuid() and not (root_too and st.st_uid == 0):
        return "it belongs to another user"
    if st.st_mode & others:
        return "anyone may write in it" if others == 0o002 else "others may write in it"
    return None


def check_output_folder(path, outputs=(), marker=None):
    """Refuses an --out folder that is not this user's, or that holds files
    already, unless it is one the same command made (it holds marker, and
    only files of outputs): its files are then made anew."""
    if not os.path.lexists(path):
        return
    why = owned_folder(path)
    if why:
        raise RunnerError(f"cannot write into {visible(path)}: {why}; choose another --out")
    entries = os.listdir(path)
    if not entries:
        return
    ours = marker in entries and all(e in outputs or (e.startswith(".") and e.endswith(".tmp")) for e in entries)
    if not ours:
        raise RunnerError(f"{visible(path)} holds files already; --out makes a folder of its own: give a new or "
                          "empty one")


def make_output_folder(path):
    """Makes path (and what is missing above it), or checks that the one
    there is this user's own."""
    if not os.path.lexists(path):
        os.makedirs(path, mode=0o755, exist_ok=True)
    why = owned_folder(path)
    if why:
        raise RunnerError(f"cannot write into {visible(path)}: {why}; choose another --out")
