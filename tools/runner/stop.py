"""How a measuring command is stopped: SIGINT, SIGTERM or SIGHUP end it
between two runs, the runs that finished kept, and its exit status tells
which signal it was. A closed output stream (the reader of a pipe gone, as
after `| head`) stops it the same way, as SIGPIPE."""

import os
import signal

# Signals that end a comparison; none may cut a journal line in half.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(KeyboardInterrupt):
    """A signal that ends the comparison."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# Set by the handler. The handler also raises Stopped at once, but an
# exception raised inside a callback the interpreter protects (one run around
# a fork, say) is dropped: the runner looks at this flag too, between runs and
# while it waits for one.
stop_requested = None


def check_stop():
    if stop_requested is not None:
        raise Stopped(stop_requested)


def output_closed(stream):
    """The stream's reader has gone: what is still written to it goes to
    /dev/null, and the command stops between two runs as if SIGPIPE had
    come (the runs kept, the report marked partial, the exit status 141)."""
    global stop_requested
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
    except (OSError, ValueError, AttributeError):
        pass
    if stop_requested is None:
        stop_requested = signal.SIGPIPE


def closed_output_status():
    """The exit status of a command whose output was closed under it, or None."""
    return 128 + signal.SIGPIPE if stop_requested == signal.SIGPIPE else None


def _on_signal(signum, frame):
    global stop_requested
    stop_requested = signum
    raise Stopped(signum)


class Handlers:
    """The stopping signals turned into Stopped while the command runs (in
    the main thread only, where Python delivers signals), the former
    handlers put back afterwards."""

    def __init__(self, install):
        global stop_requested
        stop_requested = None
        self.previous = {}
        if install:
            for signum in STOPPING_SIGNALS:
                self.previous[signum] = signal.signal(signum, _on_signal)

    def restore(self):
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)


def exit_status_of(stop):
    """128 + the signal, as a shell reports a process ended by it (Ctrl-C: 130)."""
    return 128 + (stop.signum if isinstance(stop, Stopped) else signal.SIGINT)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
