"""Files in folders that someone else may have made or touched: a result
folder copied from a colleague, an unpacked zip, a folder on a shared
filesystem. What is read there is a regular file, opened without following
a link, and read only up to a bound; what is written there is written by
writing.py, through the folders held in folders.py."""

import errno
import fcntl
import json
import os
import stat

from .. import RunnerError, plain
from ..terminal import visible
from .folders import NOFOLLOW, at


# The largest file the runner reads from a folder: a comparison's journal of
# 35 programs and 1,000 passes is about 20 MB.
MAX_READ = 64 * 1024 * 1024
# No file the runner writes nests deeper than a few levels.
MAX_DEPTH = 32


def _open(path, flags, mode=0o644):
    """os.open of path, through its held folder if it has one."""
    with at(path) as (fd, name):
        return os.open(name, flags, mode, dir_fd=fd)


def read_bytes(path, limit=MAX_READ, whole=True):
    """The bytes of the regular file at path, at most limit of them.
    Raises FileNotFoundError when it is not there, RunnerError when it is a
    link, not a regular file, or (whole) larger than limit."""
    try:
        # Non-blocking, so that a FIFO planted there cannot hang the open.
        fd = _open(path, os.O_RDONLY | os.O_NONBLOCK | NOFOLLOW)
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


def _depth_within(document, limit):
    """Whether document nests no deeper than limit (walked without recursion)."""
    level = [document]
    for _ in range(limit + 1):
        level = [v for d in level if isinstance(d, (dict, list)) for v in (d.values() if isinstance(d, dict) else d)]
        if not level:
            return True
    return False


def read_json(path, limit=MAX_READ, depth=MAX_DEPTH):
    """The JSON document in the regular file at path. Raises
    FileNotFoundError, or RunnerError naming the file when it is no JSON
    (NaN and Infinity, which the format does not allow, included) or is
    nested deeper than any file of the runner's."""
    text = read_text(path, limit)
    try:
        document = json.loads(text, parse_constant=_no_constant)
    except (ValueError, RecursionError) as e:
        why = "it is nested too deep" if isinstance(e, RecursionError) else str(e)[:200]
        raise RunnerError(f"cannot read {visible(path)}: {why}") from None
    if not _depth_within(document, depth):
        raise RunnerError(f"cannot read {visible(path)}: it is nested too deep")
    return document


def lexists(path):
    """Whether anything is at path (a link counts, and is not followed)."""
    return _is(path, lambda mode: True)


def _is(path, kind):
    try:
        with at(path) as (fd, name):
            return kind(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode)
    except OSError:
        return False


def is_file(path):
    """Whether path is a regular file itself (a link to one is not)."""
    return _is(path, stat.S_ISREG)


def is_folder(path):
    """Whether path is a folder itself (a link to one is not)."""
    return _is(path, stat.S_ISDIR)


def open_regular(path, flags, mode=0o644):
    """path opened with flags (never through a link), made if flags say so:
    non-blocking while it is opened, so that a FIFO planted there cannot hang
    the open, and refused (OSError) unless it is a regular file."""
    fd = _open(path, flags | os.O_NONBLOCK | NOFOLLOW, mode)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "it is not a regular file", path)
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return fd
    except BaseException:
        os.close(fd)
        raise
