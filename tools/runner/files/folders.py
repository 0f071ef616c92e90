"""The folders this process works in, each opened once and reached through
its descriptor from then on: the result folders it writes in (held), and
the bin folders it runs programs from (pinned). A folder's path is walked
one component at a time, following no link another user made."""

import contextlib
import errno
import os
import stat

from .. import RunnerError, plain
from ..terminal import visible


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
