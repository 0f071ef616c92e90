"""The comparison runner: discover, run, check, summarise, export, draw."""


class RunnerError(Exception):
    """A problem the user can fix; shown as one line, exit status 2."""
