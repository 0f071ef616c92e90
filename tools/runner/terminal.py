"""The answer on standard output."""

import re

from .stop import output_closed

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_CONTROL_IN_LINE = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def visible(value, one_line=False):
    """Text with its control characters (an escape sequence's ESC among them)
    shown as \\xNN rather than obeyed by a terminal; with one_line, its tabs
    and line ends too, for a value that must stay on its line."""
    return (_CONTROL_IN_LINE if one_line else _CONTROL).sub(lambda m: f"\\x{ord(m.group(0)):02x}", str(value))


def say(out, text):
    """Prints to standard output; a closed one (| head) loses nothing, as
    every file is written before, ends the answer without a traceback, and
    stops a measuring command between two runs."""
    try:
        print(text, file=out, flush=True)
    except BrokenPipeError:
        output_closed(out)
