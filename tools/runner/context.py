"""What every command runs with, besides its options: where the programs
and the results are, where its answer and its progress go, and what builds
the programs before they run."""

import os
import sys
from dataclasses import dataclass

from .programs.builds import DEFAULT, REPO, bin_dir_of


def _to_stderr(line):
    print(line, file=sys.stderr, flush=True)


@dataclass
class Context:
    bin_dir: str = None            # the default build's bin folder (the others lie beside it); None: the repo's
    results_root: str = os.path.join(REPO, "results")
    out: object = sys.stdout       # the answer
    progress: object = None        # line -> None; None: standard error
    launcher: str = None           # the launcher to run programs through; None: the build's
    builder: object = None         # CMake, or None: the programs are run as they are

    def __post_init__(self):
        self.progress = self.progress or _to_stderr

    @property
    def default_bin(self):
        return self.bin_dir or bin_dir_of(DEFAULT)
