"""The answer on standard output."""

import os


def say(out, text):
    """Prints to standard output; a closed one (| head) loses nothing, as
    every file is written before, and ends the answer without a traceback."""
    try:
        print(text, file=out, flush=True)
    except BrokenPipeError:
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        except (OSError, ValueError, AttributeError):
            pass
