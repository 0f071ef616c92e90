"""What the runner writes, and where: an output folder checked before
anything is made and held once made, and each file in it made new under a
name no one can guess and moved into place, so that a link planted in the
folder is replaced, never written through."""

import contextlib
import json
import os
import secrets
import stat

from .. import RunnerError, plain
from ..terminal import visible
from .folders import NOFOLLOW, at, held, hold, movable, open_folder, unmovable_way
from .reading import open_regular


@contextlib.contextmanager
def _folder_fd(folder):
    """The descriptor of a folder to write in: its held one, or one opened
    for this write alone."""
    fd = held(folder)
    if fd is not None:
        yield fd
        return
    fd = open_folder(folder)
    try:
        yield fd
    finally:
        os.close(fd)


def place(folder, name, write, mode=0o644):
    """write(path) writes the file aside, in a file of its own made new under
    an unguessable name (path reaches that file itself, not a name in the
    folder); then it is moved into place (replacing whatever entry was there,
    a link included), so that no half-written file is ever presented and
    nothing planted is written through."""
    with _folder_fd(folder) as folder_fd:
        aside = f".{name}.{secrets.token_hex(6)}.tmp"
        fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW, 0o600, dir_fd=folder_fd)
        try:
            write(f"/proc/self/fd/{fd}")
            os.fchmod(fd, mode)
            os.replace(aside, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        except BaseException:
            try:
                os.unlink(aside, dir_fd=folder_fd)
            except OSError:
                pass
            raise
        finally:
            os.close(fd)


def remove(path):
    """Removes the file at path; nothing when it is not there."""
    try:
        with at(path) as (fd, name):
            os.unlink(name, dir_fd=fd)
    except FileNotFoundError:
        pass


def make_folders(path):
    """Makes the folder at path and what is missing above it, each through
    the held folder it is in."""
    with at(path) as (fd, name):
        if fd is None:
            os.close(open_folder(path, make=True))
            return
        try:
            os.mkdir(name, 0o755, dir_fd=fd)
        except FileExistsError:
            pass


def open_append(path):
    """path opened for appending, made if need be, never through a link."""
    return open_regular(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT)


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


def _check_way(path):
    """Refuses, before anything is made, a folder to be made at path whose way
    there passes another user's link or a folder anyone may move things out
    of (as open_folder, and the folder it would be made in too)."""
    base = os.path.abspath(path)
    while not os.path.lexists(base):
        base = os.path.dirname(base)
    try:
        fd = open_folder(base)
    except OSError:
        return  # left to the making, which names what is wrong
    try:
        st = os.fstat(fd)
    finally:
        os.close(fd)
    if base != os.path.abspath(path) and movable(st):
        raise unmovable_way(path)


def check_output_folder(path, outputs=(), marker=None):
    """Refuses an --out folder that is not this user's, or that holds files
    already, unless it is one the same command made (it holds marker, and
    only files of outputs): its files are then made anew."""
    if not os.path.lexists(path):
        _check_way(path)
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
    there is this user's own; holds it from then on."""
    why = owned_folder(path) if os.path.lexists(path) else None
    if why:
        raise RunnerError(f"cannot write into {visible(path)}: {why}; choose another --out")
    hold(path, make=True)


def write_json(path, document):
    """A JSON file of the runner's, indented to be read."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def write_text(path, text):
    """A text file of the runner's (a report, a page), control characters shown."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(visible(text))
