"""Files in folders that someone else may have made or touched: a result
folder copied from a colleague, an unpacked zip, a folder on a shared
filesystem. What is read there is a regular file, opened without following
a link, and read only up to a bound; what is written there is written by
writing.py, through folders held here."""

import contextlib
import errno
import fcntl
import json
import os
import stat

from . import RunnerError, plain
from .terminal import visible


# The largest file the runner reads from a folder: a comparison's journal of
# 35 programs and 1,000 passes is about 20 MB.
MAX_READ = 64 * 1024 * 1024
# No file the runner writes nests deeper than a few levels.
MAX_DEPTH = 32
MAX_LINKS = 40   # followed in one path, as the kernel allows
NOFOLLOW = os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
_FOLDER = os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW


# The folders this process writes in, each opened once (absolute path ->
# descriptor): every file made, read or removed in one, or in a folder below
# it, is reached through that descriptor, never by its path again. A folder
# moved away and replaced by a link then goes on getting what the runner
# writes, and nothing reaches the link's target.
_held = {}


def _key(path):
    return os.path.normpath(os.path.abspath(path))


def held(folder):
    """The descriptor this process holds the folder by, or None."""
    return _held.get(_key(folder))


def movable(st):
    """Whether anyone may move what the folder of this stat holds: it is
    writable by all, without the sticky bit."""
    return bool(st.st_mode & 0o002) and not st.st_mode & stat.S_ISVTX


def unmovable_way(path):
    return RunnerError(f"cannot use {visible(path)}: a folder on its way is one that anyone may write in and move "
                       "things out of (not sticky); choose a folder elsewhere")


def open_folder(path, make=False, writing=True):
    """A descriptor of the folder at path, walked one component at a time:
    a link is followed only where this user or root made it, no folder on
    the way may be one that anyone may write in without the sticky bit (who
    could move what is in it) when writing. With make, missing folders are
    made on the way. Raises RunnerError, or FileNotFoundError when the folder
    is not there and not made."""
    parts = [p for p in path.split("/") if p not in ("", ".")]
    fd = os.open("/" if path.startswith("/") else ".", _FOLDER)
    links = 0
    try:
        while parts:
            name = parts.pop(0)
            if writing and movable(os.fstat(fd)):
                raise unmovable_way(path)
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                if not make:
                    raise
                try:
                    os.mkdir(name, 0o755, dir_fd=fd)
                except FileExistsError:
                    pass
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode):
                if st.st_uid not in (os.geteuid(), 0):
                    raise RunnerError(f"cannot use {visible(path)}: {visible(name)} on its way is a link that "
                                      "another user made; give the folder's own path")
                links += 1
                if links > MAX_LINKS:
                    raise OSError(errno.ELOOP, "too many links", path)
                target = os.readlink(name, dir_fd=fd)
                if target.startswith("/"):
                    os.close(fd)
                    fd = os.open("/", _FOLDER)
                parts[:0] = [p for p in target.split("/") if p not in ("", ".")]
                continue
            if name != ".." and not stat.S_ISDIR(st.st_mode):
                raise OSError(errno.ENOTDIR, "not a folder", path)
            inner = os.open(name, _FOLDER, dir_fd=fd)
            os.close(fd)
            fd = inner
        return fd
    except BaseException:
        os.close(fd)
        raise


def check_links(path):
    """Refuses (RunnerError) a folder to read whose path passes a link that
    another user made; a folder that is not there is left to the reader to
    name."""
    try:
        os.close(open_folder(path, writing=False))
    except OSError:
        pass


def hold(path, make=False, others=0o002):
    """Opens the result folder at path once for this process (see
    open_folder), after which everything in it is reached through that
    descriptor; it must be this user's and none of `others` may write in it.
    Returns the descriptor."""
    key = _key(path)
    if key in _held:
        return _held[key]
    try:
        fd = open_folder(path, make)
    except OSError as e:
        raise RunnerError(f"cannot use the folder {visible(path)}: {plain(e)}; choose another") from None
    st = os.fstat(fd)
    why = ("it belongs to another user" if st.st_uid != os.geteuid() else
           "anyone may write in it" if st.st_mode & others else None)
    if why:
        os.close(fd)
        raise RunnerError(f"cannot write into {visible(path)}: {why}; choose another folder")
    _held[key] = fd
    return fd


# The folders whose programs this process runs, each opened once and checked
# (the way to it -> descriptor): its manifest is read and its programs are
# hashed and started through /proc/self/fd/N, which the kernel resolves to
# that very folder, so a link flipped after the check serves nothing else.
# The launcher inherits them, to start a program by the same way.
_pinned = {}


def pin_folder(path, others=0o022):
    """(the way to the folder at path through a descriptor held from now on,
    None), or (None, why it is refused): it must be this user's or root's,
    and none of `others` may write in it. Its path is walked as open_folder
    walks one."""
    try:
        fd = open_folder(path, writing=False)
    except OSError as e:
        return None, plain(e)
    st = os.fstat(fd)
    why = ("it belongs to another user" if st.st_uid not in (os.geteuid(), 0) else
           "others may write in it" if st.st_mode & others else None)
    if why:
        os.close(fd)
        return None, why
    way = f"/proc/self/fd/{fd}"
    _pinned[way] = fd
    return way, None


def pinned(path):
    """Whether path is a way to a pinned folder (pin_folder)."""
    return path in _pinned


def pinned_descriptors():
    """The descriptors of the pinned folders, for a launcher to inherit."""
    return tuple(_pinned.values())


def moved(path):
    """Whether the folder held for path is no longer what path names: it was
    moved (and perhaps something else put in its place) while held."""
    fd = _held.get(_key(path))
    if fd is None:
        return False
    held = os.fstat(fd)
    try:
        now = os.stat(path)  # a link of the user's own, as results/latest, names its folder
    except OSError:
        return True
    return (now.st_dev, now.st_ino) != (held.st_dev, held.st_ino)


def let_go():
    """Closes every folder held or pinned: the command has ended."""
    for folders in (_held, _pinned):
        while folders:
            os.close(folders.popitem()[1])


@contextlib.contextmanager
def at(path):
    """(descriptor, name) that reach path: through the held folder that holds
    it (the folders between walked without following a link), or (None,
    path) for a path in no held folder."""
    key = _key(path)
    parent, name = os.path.split(key)
    between = []
    while parent not in _held and os.path.dirname(parent) != parent:
        parent, part = os.path.split(parent)
        between.insert(0, part)
    if parent not in _held:
        yield None, path
        return
    fd, opened = _held[parent], []
    try:
        for part in between:
            fd = os.open(part, _FOLDER, dir_fd=fd)
            opened.append(fd)
        yield fd, name
    finally:
        for f in opened:
            os.close(f)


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
