"""The comparison runner: discover, run, check, summarise, export, draw."""

import errno


class RunnerError(Exception):
    """A problem the user can fix; shown as one line, exit status 2."""


# What an operating system error means to a user, in plain words.
_PLAIN = {errno.ENOENT: "it does not exist", errno.ENOTDIR: "a part of its path is a file, not a folder",
          errno.EEXIST: "a file of that name is already there", errno.EISDIR: "it is a folder",
          errno.EACCES: "there is no permission to write or read there", errno.EPERM: "it is not permitted",
          errno.ENOSPC: "the disk is full", errno.EDQUOT: "the disk quota is used up",
          errno.EROFS: "the filesystem is read-only", errno.ENAMETOOLONG: "the name is too long",
          errno.ELOOP: "it is a symbolic link, which is not followed", errno.EIO: "the disk reported an error"}


def plain(error):
    """An OSError in words for a one-line message."""
    return _PLAIN.get(error.errno) or (error.strerror or str(error)).lower()
