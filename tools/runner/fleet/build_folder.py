"""Where each node builds: the fleet's folder, or a folder of the fleet's
and the user's own beneath node-local scratch (--build-dir)."""

import hashlib
import os
import re

from .. import RunnerError
from ..files.writing import make_folders, owned_folder
from ..terminal import visible
from .record import BUILDS
from .slurm import UNSCRIPTABLE


# A --build-dir of a variable the job's environment sets on each node ($TMPDIR, $SLURM_TMPDIR), and a folder in it.
SCRATCH_VARIABLE = re.compile(r"^\$[A-Za-z_][A-Za-z0-9_]{0,63}(/[A-Za-z0-9._-]+)*/?$")


def build_folder(given, options):
    """Where each node builds, when not in the fleet's folder: an absolute
    folder each node sees as its own (node-local scratch), or None."""
    if given is None:
        return None
    if options.bin:
        raise RunnerError("--build-dir: the programs are given (--bin), so the nodes build nothing")
    if SCRATCH_VARIABLE.match(given):
        return given  # read on each node, from the job's environment
    if not os.path.isabs(given) or UNSCRIPTABLE.search(given):
        raise RunnerError(f"--build-dir {visible(given)!r}: give an absolute folder that every node has "
                          "(node-local scratch such as /tmp or /scratch), or a variable of the job's environment "
                          "that names one ('$TMPDIR'), without control characters or quotes")
    return os.path.normpath(given)


def build_root(folder, record, name):
    """Where the node builds: the fleet's folder, or a folder of this fleet's
    and this user's own beneath the --build-dir given (node-local scratch,
    which other users write in too)."""
    if not record.get("build_dir"):
        return os.path.join(folder, BUILDS, name)
    given = record["build_dir"]
    if isinstance(given, str) and SCRATCH_VARIABLE.match(given):
        # A variable of the job's environment naming its node-local scratch ($TMPDIR).
        variable, _, rest = given[1:].partition("/")
        named = os.environ.get(variable, "")
        if not os.path.isabs(named):
            raise RunnerError(f"the build folder {given}: the job's environment names no absolute folder in "
                              f"${variable}")
        given = os.path.join(named, rest)
    if not isinstance(given, str) or not os.path.isabs(given):
        raise RunnerError(f"the fleet's build_dir {visible(str(given))!r} is no absolute folder")
    ours = os.path.join(given, "forkbench-fleet-" + hashlib.sha256(folder.encode()).hexdigest()[:12])
    for path in (ours, os.path.join(ours, name)):
        make_folders(path)
        why = owned_folder(path, others=0o022)
        if why:
            raise RunnerError(f"{path} is not a folder of this user's alone ({why})")
    return os.path.join(ours, name)
