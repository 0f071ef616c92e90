"""A run's standard output as it arrives: through a pseudo-terminal (each line
timed as it arrives) or a pipe, bounded."""

import errno
import os
import pty
import termios


def pseudo_terminal():
    """A pseudo-terminal for a program's standard output: (our end, its end).
    Output processing is off, so that its lines arrive as written ("\\n" is
    not turned into "\\r\\n"); on a terminal the C library flushes each line."""
    ours, theirs = pty.openpty()
    attributes = termios.tcgetattr(theirs)
    attributes[1] &= ~termios.OPOST
    attributes[3] &= ~(termios.ECHO | termios.ICANON)
    termios.tcsetattr(theirs, termios.TCSANOW, attributes)
    return ours, theirs


def read_chunk(fd):
    """What the stream has now: up to 64 KiB, or b"" at its end."""
    try:
        return os.read(fd, 65536)
    except OSError as e:
        if e.errno == errno.EIO:  # a terminal whose other end is closed
            return b""
        raise


class Lines:
    """Standard output as it arrives, with the arrival time of each line, up
    to `limit` bytes; each byte is looked at once."""

    def __init__(self, limit):
        self.chunks, self.arrivals, self._partial = [], [], []
        self.size, self.limit = 0, limit

    def add(self, chunk, at):
        """False once more than the limit has arrived; what is past it is dropped."""
        room = self.limit - self.size
        self.size += len(chunk)
        chunk = chunk[:max(0, room)]
        self.chunks.append(chunk)
        pieces = chunk.split(b"\n")
        for piece in pieces[:-1]:
            self._partial.append(piece)
            self.arrivals.append((at, b"".join(self._partial).decode("utf-8", "replace")))
            self._partial = []
        self._partial.append(pieces[-1])
        return self.size <= self.limit

    def text(self):
        return b"".join(self.chunks).decode("utf-8", "replace")
