"""What is answered before set-up and any build: --help, bad arguments and
paths, and (when a build is configured) --list and the names --only and
--baseline give."""

import os
import sys

from . import RunnerError
from .args import parse, parse_cpus
from .builds import parse_arches
from .context import Context
from .discover import MANIFEST
from .journal import refuse_taken
from .options import Options
from .scale import parse_steps
from .selection import bin_dirs_of, list_programs, selected
from .session import check_resume

ANSWERED = 3  # the command was answered (help, list); nothing more to do
MEASURING = ("compare", "scale")


def check_out(requested):
    """The checks of --out that need no folder to be made."""
    if not requested:
        return
    refuse_taken(requested)
    # The folder, or the nearest folder above it that exists, must take a new folder.
    probe = requested
    while not os.path.exists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    if not os.path.isdir(probe) or not os.access(probe, os.W_OK | os.X_OK):
        why = "is not a folder" if not os.path.isdir(probe) else "is not writable"
        raise RunnerError(f"cannot make the result folder {requested}: {probe} {why}; choose another --out")


def check_bin(folder):
    if not os.path.isfile(os.path.join(folder, MANIFEST)):
        raise RunnerError(f"--bin {folder}: no build there (no {MANIFEST}); --bin takes the bin folder of a "
                          "build, e.g. build/release/bin")


def check_options(options):
    """Every check of a measuring command's options and paths that needs no build."""
    if options.command == "scale":
        parse_steps(options.cpus_steps, os.sched_getaffinity(0))
    elif options.cpus:
        parse_cpus(options.cpus)
    check_out(options.out)
    if options.import_source:
        if not os.path.exists(options.import_source):
            raise RunnerError(f"--import {options.import_source}: no such folder or zip file")
        if options.resume or options.list:
            raise RunnerError("--import reads a comparison made elsewhere; leave out --resume and --list")
    if options.resume:
        check_resume(options.resume, options.command)
    if options.bin:
        check_bin(options.bin)
    parse_arches(options.arch)


def preflight(argv, context=None, out=sys.stdout):
    """Answers what can be answered before set-up and build: bad arguments
    and paths (RunnerError), --help and, when a build is configured, --list
    and the names --only and --baseline give (ANSWERED, or an error).
    Returns 0 when the command should go ahead."""
    context = context or Context()
    try:
        args = parse(argv)
    except SystemExit as e:  # --help
        return ANSWERED if e.code == 0 else 2
    if args.command not in MEASURING:
        return 0
    options = Options.of(args)
    check_options(options)
    if options.resume or options.import_source:
        return 0
    bin_dirs = bin_dirs_of(options, context.default_bin)
    if all(os.path.isfile(os.path.join(b, MANIFEST)) for b in bin_dirs.values()):
        deliverables = selected(options, bin_dirs, require_built=False)
        if options.list:
            list_programs(deliverables, out)
            return ANSWERED
    return 0
