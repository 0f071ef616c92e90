"""What the runner writes out, on the terminal and in its files: every text
passes visible() there, whoever made it, so that a name, a reason or an error
holding what a file or a program gave shows its control characters rather
than letting them retitle, clear or overwrite the terminal."""

import re
import sys

from .stop import output_closed

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_CONTROL_IN_LINE = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def visible(value, one_line=False):
    """Text with its control characters (an escape sequence's ESC among them)
    shown as \\xNN rather than obeyed by a terminal; with one_line, its tabs
    and line ends too, for a value that must stay on its line."""
    return (_CONTROL_IN_LINE if one_line else _CONTROL).sub(lambda m: f"\\x{ord(m.group(0)):02x}", str(value))


def csv_cell(value):
    """A value as a CSV file of the runner's holds it: a text on its line,
    its control characters shown."""
    return "" if value is None else visible(value, one_line=True) if isinstance(value, str) else value


def complain(text, err=None):
    """One line of the runner's on standard error ("forkbench: ..."): an
    error or a note, a line end in it shown too; a closed standard error
    stops the command as a signal would."""
    err = err or sys.stderr
    try:
        print("forkbench: " + visible(text, one_line=True), file=err, flush=True)
    except BrokenPipeError:
        output_closed(err)


def shown(report):
    """A function of lines (a progress report) that is given them visible."""
    return lambda line: report(visible(line))


def say(out, text):
    """Prints to standard output, control characters shown; a closed one
    (| head) loses nothing, as every file is written before, ends the answer
    without a traceback, and stops a measuring command between two runs."""
    try:
        print(visible(text), file=out, flush=True)
    except BrokenPipeError:
        output_closed(out)
