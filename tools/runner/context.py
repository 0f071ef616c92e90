"""What every command runs with, besides its options: where the programs
and the results are, where its answer and its progress go, and what builds
the programs before they run."""

import os
import sys
from dataclasses import dataclass

from .programs.builds import DEFAULT, REPO, bin_dir_of
from .stop import output_closed
from .terminal import shown


def to_stderr(line):
    """A line on standard error (progress, an error); a closed standard error stops the comparison as a signal would."""
    try:
        print(line, file=sys.stderr, flush=True)
    except BrokenPipeError:
        output_closed(sys.stderr)


@dataclass
class Context:
    bin_dir: str = None            # the default build's bin folder (the others lie beside it); None: the repo's
    results_root: str = os.path.join(REPO, "results")
    out: object = sys.stdout       # the answer
    progress: object = None        # line -> None; None: standard error
    launcher: str = None           # the launcher to run programs through; None: the build's
    builder: object = None         # CMake, or None: the programs are run as they are

    def __post_init__(self):
        # Whatever reports the progress gets its lines with their control characters shown.
        self.progress = shown(self.progress or to_stderr)

    @property
    def default_bin(self):
        return self.bin_dir or bin_dir_of(DEFAULT)
